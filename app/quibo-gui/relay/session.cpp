// Starting and stopping a relay session, and the engines' status on its way to the window.
//
// A start is pending while its number is ui.relay->startSeq and the state is "connecting"; an
// engine's callbacks and completion belong to the session whose number is sessionSeq. Whatever
// arrives for another number changes nothing.
#include <QHostAddress>
#include <QHostInfo>
#include <QMetaObject>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <mutex>

#include "base/host_port.h"
#include "cliconfig/tokens.h"
#include "clilog/clilog.h"
#include "quibo-gui/kit/guidrop.h"
#include "quibo-gui/relay/relay.h"
#include "quibo-gui/shell/reasons.h"
#include "quibo-gui/shell/renew.h"
#include "quibo-gui/shell/ui.h"
#include "serverapi/client.h"

namespace quibo::gui {
namespace {

using namespace std::chrono_literals;
// A start whose sign-in could not be renewed for want of the cloud tries again after these
// pauses, doubling, within its deadline.
constexpr std::chrono::milliseconds kRenewalRetryFirst = 250ms;
constexpr std::chrono::milliseconds kRenewalRetryMax = 2s;

void stopMeshForward(Ui& ui) {
  if (ui.hooks.stopMeshForward) ui.hooks.stopMeshForward(ui);
}
void startMeshForward(Ui& ui) {
  if (ui.hooks.startMeshForward) ui.hooks.startMeshForward(ui);
}
void refreshMeshGateway(Ui& ui) {
  if (ui.hooks.refreshMeshGateway) ui.hooks.refreshMeshGateway(ui);
}
std::string meshState(Ui& ui) {
  return ui.hooks.meshConnState ? ui.hooks.meshConnState(ui).state : "idle";
}

bool startPending(const Ui& ui, int seq) {
  return ui.relay && ui.relay->startSeq == seq && ui.relayState == "connecting";
}

// The connection info of a start, under its deadline. When the sign-in is turned down and its
// renewal cannot reach the cloud (a dropped connection, or a renewal that ran meanwhile and could
// not), the start waits and asks again with the stored tokens, which the server probe that the
// failure starts may have renewed by then; only the deadline, a start abandoned (pending ends)
// or an answer of the cloud ends it. tok gets the tokens of the last try.
Result<serverapi::ConnectionInfo> connectionInfo(const serverapi::CallContext& ctx,
                                                 const ScopePtr& pending, const TaskAccount& acct,
                                                 const std::string& depID, cliconfig::Tokens& tok,
                                                 bool& rejected, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  std::chrono::milliseconds pause = kRenewalRetryFirst;
  for (;;) {
    Result<cliconfig::Tokens> tokens = cliconfig::LoadTokens();
    tok = tokens ? *tokens : cliconfig::Tokens{};
    SignInOutcome how;
    Result<serverapi::ConnectionInfo> info =
        withSignIn(ctx.scope, acct, tok.AccessToken, &how, [&](const serverapi::Client& client) {
          return client.GetConnectionInfo(ctx, depID);
        });
    rejected = how.rejected;
    if (info || !how.renewalUnreachable) return info;
    if (std::chrono::steady_clock::now() + pause >= until) return info;
    clilog::Logf("connection-info: the sign-in could not be renewed (%v); trying again in %v",
                 info.error(), pause);
    if (!PauseUnlessCancelled(pending, pause)) return info;
    pause = std::min(pause * 2, kRenewalRetryMax);
  }
}

// The drone's MAVLink host as an address literal: the relay dials literals only.
Result<std::string> resolvedDroneMavlink(const std::string& addr) {
  std::string host, port;
  if (addr.empty() || !SplitHostPort(addr, host, port)) return addr;
  if (!QHostAddress(QString::fromStdString(host)).isNull()) return addr;
  const QHostInfo info = QHostInfo::fromName(QString::fromStdString(host));
  const QList<QHostAddress> all = info.addresses();
  if (info.error() != QHostInfo::NoError || all.isEmpty()) {
    return clilog::Errorf("resolve drone MAVLink host %q: %s", host,
                          info.errorString().toStdString());
  }
  QHostAddress chosen = all.front();
  for (const QHostAddress& a : all) {
    if (a.protocol() == QAbstractSocket::IPv4Protocol) {
      chosen = a;
      break;
    }
  }
  return JoinHostPort(chosen.toString().toStdString(), port);
}

// What a launch copies from the window before its task starts.
struct LaunchCopy {
  std::string role;
  DroneLink link;
  LocalEndpoints endpoints;
  proxyrun::ObservationQueue obs;
  proxyrun::LocationQueue loc;
  std::shared_ptr<OwnSenders> ownSenders;
};

// Why the engine says nothing reaches the far side; empty while it relays.
std::string reconnectReason(bool reconnecting, const std::string& reason) {
  if (!reconnecting) return {};
  return reason.empty() ? std::string("reconnecting") : reason;
}

void onProxyStatus(const std::shared_ptr<RelayState>& st, int session,
                   const proxyrun::ProxyStatus& ps) {
  // A relay server that stopped answering is not "up", registered or not.
  const bool cloud = ps.Server.Connected && !ps.Server.Quiet;
  const std::string why = reconnectReason(ps.Server.Reconnecting, ps.Server.Reason);
  const bool peer = ps.Server.PeerStatus == "up" && why.empty();
  {
    std::lock_guard lock(st->mu);
    if (st->sessionSeq != session) return;
    st->proxyStat = ps;
    st->poster.now([connected = ps.Server.Connected](Ui& ui) { ui.meshCloudUp.store(connected); });
  }
  st->post([session, cloud, peer, why](Ui& ui) {
    applyLinkState(ui, session, cloud, peer, why);
    tickRelayTexts(ui);
    refreshMeshGateway(ui);
  });
}

void onClientStatus(const std::shared_ptr<RelayState>& st, int session,
                    const clientrun::ClientStatus& cs) {
  // The cloud is up once the relay server has answered this generation and while it answers.
  const bool cloud = cs.Server.Connected && !cs.Server.Unanswered && !cs.Server.Quiet;
  const std::string why = reconnectReason(cs.Server.Reconnecting, cs.Server.Reason);
  const bool peer = cs.Server.PeerStatus == "up" && why.empty();
  {
    std::lock_guard lock(st->mu);
    if (st->sessionSeq != session) return;
    st->clientStat = cs;
  }
  st->post([session, cloud, peer, why](Ui& ui) {
    applyLinkState(ui, session, cloud, peer, why);
    tickRelayTexts(ui);
  });
}

void onSinkStatus(const std::shared_ptr<RelayState>& st, int session,
                  const proxyrun::SinkStatus& s) {
  std::lock_guard lock(st->mu);
  if (st->sessionSeq == session) st->sinkStat = s;
}

Result<void> runEngine(const std::shared_ptr<RelayState>& st, const ScopePtr& scope,
                       int session, const SessionValues& s, const LaunchCopy& c) {
  std::weak_ptr<RelayState> weak = st;
  if (c.role == "proxy") {
    proxyrun::Config cfg = proxyConfigFor(s, c.link, c.endpoints, c.obs, c.loc);
    Result<std::string> mav = resolvedDroneMavlink(cfg.DroneMavlink);
    if (!mav) return mav.error();
    cfg.DroneMavlink = *mav;
    cfg.OnStatus = [weak, session](proxyrun::ProxyStatus ps) {
      if (auto p = weak.lock()) onProxyStatus(p, session, ps);
    };
    if (sinkMode(c.link)) {
      cfg.OnSinkStatus = [weak, session](proxyrun::SinkStatus ss) {
        if (auto p = weak.lock()) onSinkStatus(p, session, ss);
      };
    }
    if (st->opts.editProxy) st->opts.editProxy(cfg);
    return st->opts.runners.proxy(scope, std::move(cfg));
  }
  clientrun::Config cfg = clientConfigFor(s, c.endpoints);
  if (c.ownSenders) {
    cfg.ownSender = [own = c.ownSenders](const QHostAddress& host, quint16 port) {
      return own->Has(host, port);
    };
  }
  cfg.OnStatus = [weak, session](clientrun::ClientStatus cs) {
    if (auto p = weak.lock()) onClientStatus(p, session, cs);
  };
  if (st->opts.editClient) st->opts.editClient(cfg);
  return st->opts.runners.client(scope, std::move(cfg));
}

}  // namespace

void setLastError(RelayState& st, const std::string& plain, const std::string& technical,
                  bool unreachable) {
  st.lastError = cardErrorText(plain);
  st.lastErrorDetail = cardErrorText(technical);
  st.lastErrorUnreachable = unreachable;
}

void clearLastError(RelayState& st) {
  st.lastError.clear();
  st.lastErrorDetail.clear();
  st.lastErrorUnreachable = false;
}

void clearUnreachableError(Ui& ui) {
  if (!ui.relay || !ui.relay->lastErrorUnreachable) return;
  clearLastError(*ui.relay);
  refreshStatusPanel(ui);
}

void RelayState::post(std::function<void(Ui&)> fn) { poster.post(std::move(fn)); }

void RelayState::run(std::function<void()> fn) {
  {
    std::lock_guard lock(mu);
    ++running;
  }
  // A thread of its own per task: an engine runs its event loop on it for the whole session.
  QThread* t = QThread::create([keep = shared_from_this(), fn = std::move(fn)]() mutable {
    fn();
    {
      std::lock_guard lock(keep->mu);
      --keep->running;
      keep->idle.notify_all();
    }
    dropOnGuiThread(std::move(keep), std::move(fn));
  });
  QObject::connect(t, &QThread::finished, t, &QObject::deleteLater);
  t->start();
}

void RelayState::stopAll() {
  root->Cancel();
  ScopePtr engine;
  {
    std::lock_guard lock(mu);
    engine = scope;
  }
  if (engine) engine->Cancel();
  std::unique_lock lock(mu);
  idle.wait(lock, [this] { return running == 0; });
}

std::optional<proxyrun::SinkStatus> RelayState::sink() {
  std::lock_guard lock(mu);
  return sinkStat;
}

void stopRelayTasks(Ui& ui) {
  if (ui.relay) ui.relay->stopAll();
}

void onStartRelay(Ui& ui) {
  std::shared_ptr<RelayState> st = ui.relay;
  if (!st) return;
  if (ui.selectedDep < 0 || ui.selectedDep >= static_cast<int>(ui.deployments.size())) {
    clilog::Log("select a deployment first");
    // With nothing listed because the cloud is away, that is the reason to give.
    if (ui.deployments.empty() && ui.connState == connDisconnected) {
      setLastError(*st, "Cannot reach the cloud at " + hostPortOf(ui.server) +
                            " — the deployments did not load",
                   "select a deployment first", true);
    } else {
      setLastError(*st, "Select a deployment first", "select a deployment first");
    }
    refreshStatusPanel(ui);
    return;
  }
  const std::string depID = ui.deployments[static_cast<std::size_t>(ui.selectedDep)].ID;
  const std::string server = ui.server;
  const int seq = ++st->startSeq;
  if (st->startScope) st->startScope->Cancel();
  st->startScope = st->root->NewChild();
  clearLastError(*st);
  // What the start uses is what the card shows: it is kept.
  saveDroneConfig(ui);
  setState(ui, "connecting");
  stopMeshForward(ui);

  st->run([st, seq, depID, server, acct = taskAccount(ui), pending = st->startScope,
           deadline = st->opts.connectionInfoDeadline] {
    // Stop does not end a request under way; a start it abandoned is recognised by its number.
    const auto ctx = serverapi::CallContext::WithTimeout(deadline, st->root->NewChild());
    cliconfig::Tokens tok;
    bool rejected = false;
    Result<serverapi::ConnectionInfo> info =
        connectionInfo(ctx, pending, acct, depID, tok, rejected, deadline);
    const auto failed = [seq](std::string plain, std::string technical, bool unreachable = false) {
      return [seq, plain = std::move(plain), technical = std::move(technical), unreachable](Ui& ui) {
        if (!startPending(ui, seq)) return;
        setLastError(*ui.relay, plain, technical, unreachable);
        setState(ui, "idle");
      };
    };
    if (!info) {
      clilog::Logf("connection-info failed: %v", info.error());
      auto show = failed(plainCloudReason(info.error(), server, CloudCall::connectionInfo),
                         "connection-info failed: " + info.error().Message(),
                         unreachableError(info.error()));
      st->post([show, rejected, acct](Ui& ui) {
        show(ui);
        if (rejected) signInAgain(ui, acct);
      });
      return;
    }
    Result<std::uint32_t> session = parseSessionHex(info->SessionIDHex);
    if (!session) {
      clilog::Logf("%v", session.error());
      st->post(failed("The cloud sent a session id this program cannot read",
                      session.error().Message()));
      return;
    }
    SessionValues s;
    s.relayAddr = info->ServerAddress;
    s.session = *session;
    s.apiKey = decodeAPIKey(info->APIKeyHex);
    s.operatorUserID = tok.UserID;
    s.detectIngestURL = detectIngestURL(server, depID);
    st->post([seq, s](Ui& ui) {
      if (startPending(ui, seq)) launchRelay(ui, s);
    });
  });
}

void launchRelay(Ui& ui, const SessionValues& s) {
  std::shared_ptr<RelayState> st = ui.relay;
  if (!st) return;
  stopMeshForward(ui);
  ScopePtr scope = Scope::NewRoot();
  int session = 0;
  {
    std::lock_guard lock(st->mu);
    session = ++st->sessionSeq;
    st->scope = scope;
    st->sinkStat.reset();
    st->proxyStat.reset();
    st->clientStat.reset();
  }
  ui.relayCancel = [scope] { scope->Cancel(); };
  ui.relayAddr = s.relayAddr;
  ui.relayStart = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(st->clock().WallNanos())));
  ui.cloudUp = false;
  ui.peerUp = false;
  st->linkReason.clear();
  setState(ui, "relaying");

  LaunchCopy c{ui.role, st->link, ui.endpoints, ui.meshObsCh, ui.meshLocCh, ui.ownSenders};
  st->run([st, scope, session, s, c = std::move(c)] {
    Result<void> r = runEngine(st, scope, session, s, c);
    clilog::FlushRepeats();  // the run's collapsed repeats are counted before anything else
    if (!r) clilog::Logf("relay error: %v", r.error());
    const std::string why = r ? std::string() : "relay error: " + r.error().Message();
    st->post([session, why](Ui& ui) {
      std::shared_ptr<RelayState> rs = ui.relay;
      {
        std::lock_guard lock(rs->mu);
        if (rs->sessionSeq != session) return;
        ++rs->sessionSeq;
        rs->scope.reset();
        rs->sinkStat.reset();
        rs->proxyStat.reset();
        rs->clientStat.reset();
        ui.meshCloudUp.store(false);
      }
      if (!why.empty()) setLastError(*rs, plainRelayReason(why), why);
      rs->linkReason.clear();
      ui.relayCancel = nullptr;
      ui.cloudUp = false;
      ui.peerUp = false;
      setState(ui, "idle");
    });
  });
}

void onStopRelay(Ui& ui) {
  std::shared_ptr<RelayState> st = ui.relay;
  if (!st) return;
  ++st->startSeq;  // a pending start is abandoned
  if (st->startScope) {
    st->startScope->Cancel();
    st->startScope.reset();
  }
  {
    std::lock_guard lock(st->mu);
    ++st->sessionSeq;
    st->scope.reset();
    st->sinkStat.reset();
    st->proxyStat.reset();
    st->clientStat.reset();
    ui.meshCloudUp.store(false);
  }
  if (ui.relayCancel) {
    std::function<void()> cancel = std::move(ui.relayCancel);
    ui.relayCancel = nullptr;
    cancel();
  }
  ui.cloudUp = false;
  ui.peerUp = false;
  st->linkReason.clear();
  setState(ui, "idle");
  if (meshState(ui) == "connected") startMeshForward(ui);
}

void applyLinkState(Ui& ui, int session, bool cloud, bool peer, const std::string& reason) {
  std::shared_ptr<RelayState> st = ui.relay;
  if (!st || ui.relayState != "relaying") return;
  {
    std::lock_guard lock(st->mu);
    if (st->sessionSeq != session) return;
  }
  const bool reasonChanged = reason != st->linkReason;
  if (cloud == ui.cloudUp && peer == ui.peerUp && !reasonChanged) return;
  ui.cloudUp = cloud;
  ui.peerUp = peer;
  st->linkReason = reason;
  refreshPathStrip(ui);
  if (reasonChanged) refreshStatusPanel(ui);
}

}  // namespace quibo::gui
