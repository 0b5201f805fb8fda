/*
 * Prepares matching settings for the fake server and two engines, then runs each engine's Start on
 * its own thread. Status callbacks store the latest snapshot under a mutex, and the Wait calls
 * poll those copies from the test's thread. Stop cancels, joins and reports; the destructor calls
 * it because the threads and callbacks use this object.
 */
#include "support/engine_pair.h"

#include "support/tools.h"
#include "support/udp_peer.h"

namespace quibo::testsupport {

namespace {

std::string Loopback(quint16 port) { return "127.0.0.1:" + std::to_string(port); }

}  // namespace

EnginePairConfigs BridgedEnginePair(FakeRelayServer& server, std::uint32_t session,
                                    const std::string& key, quint16 server_port) {
  server.SetSessionKey(session, key);
  FakeBridgeConfig bridge;
  bridge.client_local_port = FreeUDPPort();
  bridge.client_target = Loopback(FreeUDPPort());
  server.EnableBridge(bridge);

  EnginePairConfigs cfg;
  const std::string relayAddr = Loopback(server_port != 0 ? server_port : server.Port());
  cfg.relay.RelayAddr = relayAddr;
  cfg.relay.SessionID = session;
  cfg.relay.APIKey = key;
  cfg.relay.MavlinkListen = Loopback(FreeUDPPort());
  cfg.relay.DroneMavlink = Loopback(FreeUDPPort());
  cfg.relay.MavlinkLog = "none";
  cfg.relay.NoRecording = true;

  cfg.client.RelayAddr = relayAddr;
  cfg.client.SessionID = session;
  cfg.client.APIKey = key;
  // Reuses the two ports already given to the bridge, so the fake and the client's config agree on
  // them; fresh ones here would set them apart.
  cfg.client.MavlinkListen = Loopback(bridge.client_local_port);
  cfg.client.GCSMavlink = bridge.client_target;
  cfg.client.MavlinkLog = "none";
  return cfg;
}

EnginePair::~EnginePair() { Stop(); }

void EnginePair::Start(EnginePairConfigs cfg) {
  cfg_ = std::move(cfg);
  // The lock is needed because the engine may report from another thread than the reader's. Each
  // snapshot replaces the last, so a brief state can slip past a waiting test.
  cfg_.relay.OnStatus = [this](proxyrun::ProxyStatus s) {
    std::lock_guard<std::mutex> lock(mu_);
    relay_status_ = std::move(s);
  };
  cfg_.client.OnStatus = [this](clientrun::ClientStatus s) {
    std::lock_guard<std::mutex> lock(mu_);
    client_status_ = std::move(s);
  };
  // The result flag is written on the new thread without a lock, so it may be read only after that
  // thread is joined, as Stop does.
  relay_thread_.reset(QThread::create(
      [this] { relay_ok_ = proxyrun::Start(relay_scope_, cfg_.relay).has_value(); }));
  client_thread_.reset(QThread::create(
      [this] { client_ok_ = clientrun::Start(client_scope_, cfg_.client).has_value(); }));
  relay_thread_->start();
  client_thread_->start();
}

std::optional<proxyrun::ProxyStatus> EnginePair::LastRelayStatus() const {
  std::lock_guard<std::mutex> lock(mu_);
  return relay_status_;
}

std::optional<clientrun::ClientStatus> EnginePair::LastClientStatus() const {
  std::lock_guard<std::mutex> lock(mu_);
  return client_status_;
}

bool EnginePair::WaitForRelayStatus(const std::function<bool(const proxyrun::ProxyStatus&)>& pred,
                                    int timeout_ms) const {
  // pred gets a copy and runs with the mutex released, so a slow one does not hold up the engine's
  // callback.
  return WaitUntil(
      [&] {
        auto s = LastRelayStatus();
        return s && pred(*s);
      },
      timeout_ms);
}

bool EnginePair::WaitForClientStatus(
    const std::function<bool(const clientrun::ClientStatus&)>& pred, int timeout_ms) const {
  return WaitUntil(
      [&] {
        auto s = LastClientStatus();
        return s && pred(*s);
      },
      timeout_ms);
}

bool EnginePair::Stop() {
  if (!stopped_) {
    stopped_ = true;
    // Both scopes are cancelled before either join, so the engines wind down side by side and
    // neither wait depends on a cancel still to come.
    relay_scope_->Cancel();
    client_scope_->Cancel();
    // Before Start (or when it was never called) there is nothing to join.
    if (relay_thread_) relay_thread_->wait();
    if (client_thread_) client_thread_->wait();
  }
  // Later calls skip to here and repeat the same answer; a pair that was never started gives
  // false.
  return relay_ok_ && client_ok_;
}

}  // namespace quibo::testsupport
