#include <QEventLoop>

#include "sensormesh/bletransport/bletransport.h"

namespace quibo::bletransport {

Result<std::vector<GatewayPeer>> ScanBLE(std::chrono::nanoseconds d) {
  auto central = NewQtCentral();
  auto loop = sensormesh::NewQtLinkLoop();
  BleEnv env;
  env.Central = central.get();
  env.Loop = loop.get();
  QEventLoop ev;
  std::optional<Result<std::vector<GatewayPeer>>> out;
  scanBLE(env, d, [&](Result<std::vector<GatewayPeer>> r) {
    out = std::move(r);
    ev.quit();
  });
  if (!out) ev.exec();
  return std::move(*out);
}

Result<void> RunBLE(const GatewayPeer& peer, sensormesh::Model& m, FrameCallback onFrame, ScopePtr stop) {
  auto central = NewQtCentral();
  auto loop = sensormesh::NewQtLinkLoop();
  BleEnv env;
  env.Central = central.get();
  env.Loop = loop.get();
  QEventLoop ev;
  std::optional<Result<void>> out;
  BleSession session(env, peer, m, std::move(onFrame), [&](Result<void> r) {
    out = std::move(r);
    ev.quit();
  });
  session.Start();
  Scope::HookID hook = 0;
  struct flag {
    bool alive = true;
  };
  auto alive = std::make_shared<flag>();
  if (!out && stop) {
    BleSession* s = &session;
    hook = stop->OnCancel([alive, s] {
      if (alive->alive) s->Stop();
    });
  }
  if (!out) ev.exec();
  alive->alive = false;
  if (stop && hook != 0) stop->RemoveHook(hook);
  return std::move(*out);
}

}  // namespace quibo::bletransport
