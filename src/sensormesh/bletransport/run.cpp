#include <QEventLoop>

#include "sensormesh/bletransport/bletransport.h"

namespace quibo::bletransport {
namespace {

// The program's BLE stand: the QtBluetooth central and QTimers on the calling thread.
struct qtStand {
  std::unique_ptr<BleCentral> central = NewQtCentral();
  std::unique_ptr<sensormesh::LinkLoop> loop = sensormesh::NewQtLinkLoop();
  BleEnv env() const {
    BleEnv e;
    e.Central = central.get();
    e.Loop = loop.get();
    return e;
  }
};

}  // namespace

Result<std::vector<GatewayPeer>> ScanBLE(std::chrono::nanoseconds d) {
  qtStand stand;
  QEventLoop ev;
  std::optional<Result<std::vector<GatewayPeer>>> out;
  scanBLE(stand.env(), d, [&](Result<std::vector<GatewayPeer>> r) {
    out = std::move(r);
    ev.quit();
  });
  if (!out) ev.exec();
  return std::move(*out);
}

Result<void> RunBLE(const GatewayPeer& peer, sensormesh::Model& m, FrameCallback onFrame, ScopePtr stop) {
  qtStand stand;
  QEventLoop ev;
  std::optional<Result<void>> out;
  BleSession session(stand.env(), peer, m, std::move(onFrame), [&](Result<void> r) {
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
