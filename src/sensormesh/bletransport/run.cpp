/*
 * Turns the callback-driven scan and session into blocking calls. The overloads without a central
 * create a Qt one and own it until the call returns; those given a central start the work and spin
 * a local QEventLoop. The completion callback stores the result in out and quits that loop, and
 * the stored result is then returned.
 */
#include <QEventLoop>

#include "sensormesh/bletransport/bletransport.h"

namespace quibo::bletransport {
namespace {

// What a blocking run stands on: the given central and QTimers on the calling thread.
struct stand {
  BleCentral& central;
  std::unique_ptr<sensormesh::LinkLoop> loop = sensormesh::NewQtLinkLoop();
  BleEnv env() const {
    BleEnv e;
    e.Central = &central;
    e.Loop = loop.get();
    return e;
  }
};

}  // namespace

Result<std::vector<GatewayPeer>> ScanBLE(std::chrono::nanoseconds d) {
  std::unique_ptr<BleCentral> central = NewQtCentral();
  return ScanBLE(*central, d);
}

Result<void> RunBLE(const GatewayPeer& peer, sensormesh::Model& m, FrameCallback onFrame, ScopePtr stop) {
  std::unique_ptr<BleCentral> central = NewQtCentral();
  return RunBLE(*central, peer, m, std::move(onFrame), std::move(stop));
}

Result<std::vector<GatewayPeer>> ScanBLE(BleCentral& central, std::chrono::nanoseconds d) {
  stand st{central};
  QEventLoop ev;
  std::optional<Result<std::vector<GatewayPeer>>> out;
  scanBLE(st.env(), d, [&](Result<std::vector<GatewayPeer>> r) {
    out = std::move(r);
    ev.quit();
  });
  // The callback may already have run, for example when enabling the adapter fails. A quit()
  // before exec() has no effect, so exec() would then never return.
  if (!out) ev.exec();
  return std::move(*out);
}

Result<void> RunBLE(BleCentral& central, const GatewayPeer& peer, sensormesh::Model& m, FrameCallback onFrame,
                    ScopePtr stop) {
  // Declared before session, so the loop outlives the session's destructor, which stops timers on
  // it.
  stand st{central};
  QEventLoop ev;
  std::optional<Result<void>> out;
  BleSession session(st.env(), peer, m, std::move(onFrame), [&](Result<void> r) {
    out = std::move(r);
    ev.quit();
  });
  session.Start();
  Scope::HookID hook = 0;
  struct flag {
    bool alive = true;
  };
  // The hook holds a raw session pointer, so it checks this shared flag, which is cleared once the
  // loop returns.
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
