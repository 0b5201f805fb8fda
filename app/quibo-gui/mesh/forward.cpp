// Mesh-only forwarding: a relay session of its own that carries nothing but the two sensor queues,
// re-minted with fresh connection info whenever the engine returns or its server link stays down.
#include <QThread>
#include <algorithm>
#include <condition_variable>
#include <thread>

#include "clilog/clilog.h"
#include "quibo-gui/kit/guidrop.h"
#include "quibo-gui/mesh/mesh.h"
#include "quibo-gui/mesh/sd_import.h"
#include "quibo-gui/shell/link.h"
#include "quibo-gui/shell/ui.h"
#include "serverapi/client.h"

namespace quibo::gui {
namespace {

constexpr std::chrono::seconds kConnectionInfoLimit{15};

void refreshGateway(Ui& ui) {
  if (ui.hooks.refreshMeshGateway) ui.hooks.refreshMeshGateway(ui);
}

// What a session's loop shares with the window state; the loop never touches Ui directly
// except through the poster and the atomics the frame handler reads.
struct SessionCopy {
  // Keeps the mesh state alive for as long as the session thread runs.
  std::shared_ptr<MeshState> mesh;
  Ui* ui;
  ScopePtr scope;
  // Compared with fwdGen when the thread ends, to tell whether this is still the current session.
  int gen;
  std::string depID;
  std::string server;
  std::shared_ptr<BoundedQueue<protocol::SensorObservation>> obs;
  std::shared_ptr<BoundedQueue<protocol::LocationReport>> loc;
};

void postRefresh(const SessionCopy& s) {
  s.mesh->poster.post([](Ui& ui) { refreshGateway(ui); });
}

// Runs one relay session on the calling thread and returns when it ends. The status callback holds
// lastHealthy and sawConnect by reference, so the caller must keep both alive until then.
Result<void> runAttempt(const SessionCopy& s, const meshForwardConn& conn, const ScopePtr& attempt,
                        std::atomic<std::int64_t>& lastHealthy, std::atomic<bool>& sawConnect) {
  proxyrun::Config cfg;
  cfg.RelayAddr = conn.relayAddr;
  cfg.SessionID = conn.session;
  cfg.APIKey = conn.apiKey;
  cfg.SensorObservations = s.obs;
  cfg.LocationReports = s.loc;
  cfg.MavlinkLog = "none";
  std::shared_ptr<MeshState> mesh = s.mesh;
  Ui* ui = s.ui;
  cfg.OnStatus = [mesh, ui, &lastHealthy, &sawConnect](proxyrun::ProxyStatus st) {
    // Only a connected status moves lastHealthy forward; after a loss it stays put and ages until
    // the watchdog acts.
    if (st.Server.Connected) {
      lastHealthy.store(mesh->clock().Now().time_since_epoch().count());
      sawConnect.store(true);
    }
    ui->meshCloudUp.store(st.Server.Connected);
    mesh->poster.post([](Ui& u) { refreshGateway(u); });
  };
  return mesh->opts.runners.proxy(attempt, std::move(cfg));
}

// Each pass fetches connection info, runs one attempt under a watchdog and waits before the next.
// The wait doubles up to the maximum while no attempt connects: with a base of 1 s and a maximum
// of 5 s it goes 1, 2, 4, 5, 5.
void runMeshForwardLoop(const SessionCopy& s) {
  MeshState& m = *s.mesh;
  const MeshForwardPeriods& p = m.opts.periods;
  std::chrono::milliseconds backoff = p.baseBackoff;
  const auto grow = [&] { backoff = std::min(backoff * 2, p.maxBackoff); };
  while (!s.scope->Cancelled()) {
    // The stored tokens are read at every attempt: a re-minted or refreshed token takes effect.
    const cliconfig::Tokens tok = m.opts.runners.loadTokens();
    Result<meshForwardConn> conn =
        m.opts.runners.connectionInfo(s.scope, s.server, tok.AccessToken, s.depID);
    if (!conn) {
      clilog::Logf("[mesh] cloud connection-info failed (retry in %v): %v", backoff, conn.error());
      if (sleepOrDone(s.scope, backoff)) return;
      grow();
      continue;
    }
    clilog::Logf("[mesh] forwarding sensor observations to cloud · dep %s", s.depID);
    // A scope of its own, so the watchdog can end this attempt while s.scope stays live and the
    // loop mints a new session.
    ScopePtr attempt = s.scope->NewChild();
    // Starts at the current time, not zero; otherwise the watchdog would take the attempt for
    // stale at its first tick.
    std::atomic<std::int64_t> lastHealthy{m.clock().Now().time_since_epoch().count()};
    std::atomic<bool> sawConnect{false};
    std::thread watchdog([&, attempt] {
      meshForwardWatchdog(attempt, lastHealthy, m.clock(), p.staleAfter, p.watchdogTick);
    });
    Result<void> r = runAttempt(s, *conn, attempt, lastHealthy, sawConnect);
    // The watchdog leaves its loop only when the attempt is cancelled, so this must come before
    // the join, which would otherwise wait until the link counts as stale.
    attempt->Cancel();
    watchdog.join();
    // The last status may have said connected, and no later one is certain to correct it.
    s.ui->meshCloudUp.store(false);
    postRefresh(s);
    if (s.scope->Cancelled()) {
      clilog::Logf("[mesh] sensor forwarding stopped · dep %s", s.depID);
      return;
    }
    // An attempt that connected, however briefly, starts the waits over at the base; the matching
    // test after the sleep keeps the next wait from growing.
    if (sawConnect.load()) backoff = p.baseBackoff;
    if (!r) {
      clilog::Logf("[mesh] forwarder exited (%v) — re-minting session, restart in %v · dep %s",
                   r.error(), backoff, s.depID);
    } else {
      clilog::Logf("[mesh] forwarder link lost — re-minting session, restart in %v · dep %s",
                   backoff, s.depID);
    }
    if (sleepOrDone(s.scope, backoff)) return;
    if (!sawConnect.load()) grow();
  }
}

}  // namespace

// Any failure, whether of the request or of the session ID's parsing, comes back as the error, and
// the loop retries it. Trailing slashes go first: "host//" becomes "host".
Result<meshForwardConn> fetchMeshConnection(const ScopePtr& scope, const std::string& server,
                                            const std::string& accessToken,
                                            const std::string& depID) {
  std::string base = server;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const serverapi::Client client = serverapi::New(base, accessToken);
  // A child of the session's scope, so stopping the session also ends a request that is still
  // waiting.
  const auto ctx = serverapi::CallContext::WithTimeout(kConnectionInfoLimit, scope->NewChild());
  Result<serverapi::ConnectionInfo> info = client.GetConnectionInfo(ctx, depID);
  if (!info) return info.error();
  Result<std::uint32_t> session = parseSessionHex(info->SessionIDHex);
  if (!session) return session.error();
  return meshForwardConn{info->ServerAddress, *session, decodeAPIKey(info->APIKeyHex)};
}

// True means cancelled, so callers return on it; false means the whole wait passed.
bool sleepOrDone(const ScopePtr& scope, std::chrono::milliseconds d) {
  return !PauseUnlessCancelled(scope, d);
}

// Looks once per tick, so the cancel comes up to about one tick late: with a limit of 60 s and a
// tick of 5 s, some 60 to 65 s after the last healthy status.
void meshForwardWatchdog(const ScopePtr& attempt, const std::atomic<std::int64_t>& lastHealthy,
                         const Clock& clock, std::chrono::milliseconds staleAfter,
                         std::chrono::milliseconds tick) {
  while (!sleepOrDone(attempt, tick)) {
    // lastHealthy holds the raw count of this clock's steady time; both sides must use the same
    // clock.
    const Clock::Steady last{Clock::Steady::duration(lastHealthy.load())};
    if (clock.Now() - last > staleAfter) {
      clilog::Logf("[mesh] cloud link dead > %v — cancelling to re-mint a fresh session",
                   staleAfter);
      attempt->Cancel();
      return;
    }
  }
}

bool meshForwarding(const Ui& ui) { return ui.mesh && ui.mesh->forwarding.load(); }

void onMeshCloudStatus(Ui& ui, const proxyrun::ProxyStatus& s) {
  ui.meshCloudUp.store(s.Server.Connected);
  ui.mesh->poster.post([](Ui& u) { refreshGateway(u); });
}

// Quietly does nothing while the relay role is live, mesh is paused, no deployment is selected, a
// session runs already or no access token is stored. Callers may therefore ask at any time, as
// each new link does.
void startMeshForward(Ui& ui) {
  std::shared_ptr<MeshState> m = ui.mesh;
  if (!m || roleLive(ui) || m->paused.load()) return;
  if (ui.selectedDep < 0 || ui.selectedDep >= static_cast<int>(ui.deployments.size())) return;
  if (m->forwarding.load()) return;
  // The credential store may take its full time-out: read it before taking the lock.
  const cliconfig::Tokens tok = m->opts.runners.loadTokens();
  if (tok.AccessToken.empty()) return;
  // The scope and generation are filled in under the lock, once it is certain that this session
  // starts.
  SessionCopy s{m, &ui, nullptr, 0, ui.deployments[static_cast<std::size_t>(ui.selectedDep)].ID,
                ui.server, ui.meshObsCh, ui.meshLocCh};
  {
    std::lock_guard lock(m->fwdMu);
    if (m->fwdCancel) return;
    s.scope = Scope::NewRoot();
    s.gen = ++m->fwdGen;
    m->fwdCancel = s.scope;
    m->forwarding.store(true);
  }
  m->fwdDepID = s.depID;
  // Counted before the thread starts, so that stopMeshTasks can't miss a session that has yet to
  // run.
  m->fwdTasks.add();
  // A QThread like the relay tab's engines: the engine runs its event loop on it.
  QThread* t = QThread::create([s]() mutable {
    runMeshForwardLoop(s);
    MeshState& ms = *s.mesh;
    {
      std::lock_guard lock(ms.fwdMu);
      // A stopped session may end after a newer one began. If session 1 is stopped, the count goes
      // to 2 and the next start makes it 3; the old thread finds 3 instead of 1 and leaves the new
      // session's state alone.
      if (ms.fwdGen == s.gen) {
        ms.fwdCancel.reset();
        ms.forwarding.store(false);
      }
    }
    ms.fwdTasks.done();
    // The copy may hold the last reference to the mesh state, which is to be released on the GUI
    // thread.
    dropOnGuiThread(std::move(s));
  });
  t->setObjectName(QStringLiteral("meshForward"));
  QObject::connect(t, &QThread::finished, t, &QObject::deleteLater);
  t->start();
}

// Only asks the session to end; the thread may run on for a while, and stopMeshTasks is what waits
// for it.
void stopMeshForward(Ui& ui) {
  std::shared_ptr<MeshState> m = ui.mesh;
  if (!m) return;
  ScopePtr cancel;
  {
    std::lock_guard lock(m->fwdMu);
    if (m->fwdCancel) {
      cancel = std::move(m->fwdCancel);
      m->fwdCancel.reset();
      // Disowns the running thread, so its clean-up no longer touches fwdCancel or the forwarding
      // flag.
      ++m->fwdGen;
    }
    m->forwarding.store(false);
    ui.meshCloudUp.store(false);
  }
  m->fwdDepID.clear();
  // Done after the lock is released, so a thread woken by the cancel can take fwdMu at once.
  if (cancel) cancel->Cancel();
}

// The order matters: the connect loop ends first, because each link it starts asks for forwarding;
// only then is the forwarding session stopped and waited for. Blocks until both kinds of thread
// have finished.
void stopMeshTasks(Ui& ui) {
  if (!ui.mesh) return;
  ui.mesh->loopScope->Cancel();
  dropMeshLink(ui);
  ui.mesh->loops.waitNone();
  stopMeshForward(ui);
  ui.mesh->fwdTasks.waitNone();
  stopSDImportTasks(ui);
}

}  // namespace quibo::gui
