#pragma once

// The relay and client engines of one end-to-end session against the fake relay server: the
// fake's pairing (key and bridging mode), both engines' common settings, and each engine's Start
// on a thread of its own with the last snapshot each handed out. The video and RTSP sessions add
// what is theirs to the configs before Start.

#include <QThread>
#include <QtGlobal>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/scope.h"
#include "clientrun/clientrun.h"
#include "proxyrun/proxyrun.h"
#include "support/fake_relay_server.h"

namespace quibo::testsupport {

struct EnginePairConfigs {
  proxyrun::Config relay;
  clientrun::Config client;
};

// Gives the fake the session's key and its bridging mode, whose MAVLink tunnels go to ports
// nobody uses here, and returns both engines' configs registering as that session on
// 127.0.0.1:server_port (0: the fake's port), with their MAVLink on free ports and no logs or
// recording.
EnginePairConfigs BridgedEnginePair(FakeRelayServer& server, std::uint32_t session,
                                    const std::string& key, quint16 server_port = 0);

class EnginePair {
 public:
  EnginePair() = default;
  ~EnginePair();  // Stop
  EnginePair(const EnginePair&) = delete;
  EnginePair& operator=(const EnginePair&) = delete;

  // Keeps both engines' snapshots (their OnStatus is this pair's) and runs each Start on a
  // thread of its own. Once.
  void Start(EnginePairConfigs cfg);

  std::optional<proxyrun::ProxyStatus> LastRelayStatus() const;
  std::optional<clientrun::ClientStatus> LastClientStatus() const;
  // Waits for a relay snapshot (client snapshot) that satisfies pred.
  bool WaitForRelayStatus(const std::function<bool(const proxyrun::ProxyStatus&)>& pred,
                          int timeout_ms = 5000) const;
  bool WaitForClientStatus(const std::function<bool(const clientrun::ClientStatus&)>& pred,
                           int timeout_ms = 5000) const;

  // Ends both sessions and joins their threads; true when both Start calls returned without
  // error. Idempotent.
  bool Stop();

 private:
  EnginePairConfigs cfg_;
  ScopePtr relay_scope_ = Scope::NewRoot();
  ScopePtr client_scope_ = Scope::NewRoot();
  std::unique_ptr<QThread> relay_thread_;
  std::unique_ptr<QThread> client_thread_;
  bool relay_ok_ = false;
  bool client_ok_ = false;
  bool stopped_ = false;

  mutable std::mutex mu_;
  std::optional<proxyrun::ProxyStatus> relay_status_;
  std::optional<clientrun::ClientStatus> client_status_;
};

}  // namespace quibo::testsupport
