#pragma once

// A plain UDP socket on the test thread that plays an engine towards the fake relay server. It
// speaks through the project's protocol package, so the fake's own codec is checked against it.

#include <QHostAddress>
#include <QNetworkDatagram>
#include <QUdpSocket>
#include <algorithm>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "protocol/envelope.h"
#include "protocol/messages.h"
#include "protocol/proofs.h"
#include "support/fake_relay_server.h"
#include "support/tools.h"

namespace quibo::testsupport {

// One datagram the engine side received, decoded by the project's codec.
struct PeerMessage {
  bool valid = false;  // an envelope; otherwise only raw is set
  Bytes raw;
  std::uint8_t type = 0;
  std::uint32_t session_id = 0;
  std::uint8_t tunnel_id = 0;
  Bytes payload;
};

class EnginePeer {
 public:
  explicit EnginePeer(const FakeRelayServer& server) : server_(server.Address()), port_(server.Port()) {
    EXPECT_TRUE(sock_.bind(QHostAddress(QHostAddress::LocalHost), 0));
  }

  quint16 Port() const { return sock_.localPort(); }

  void Send(const Bytes& b) {
    ASSERT_EQ(sock_.writeDatagram(reinterpret_cast<const char*>(b.data()),
                                  static_cast<qint64>(b.size()), server_, port_),
              static_cast<qint64>(b.size()));
  }
  void SendEnvelope(std::uint8_t type, std::uint32_t sid, std::uint8_t tunnel, const Bytes& p) {
    Send(protocol::EncodeEnvelope({type, sid, tunnel, p}));
  }
  void Register(std::uint8_t role, std::uint32_t sid, const std::string& key) {
    SendEnvelope(protocol::TypeRegister, sid, 0,
                 protocol::SerializeRegister(role, protocol::ProtocolVersion,
                                             protocol::ComputeRegisterAuth(AsBytes(key), sid)));
  }
  void RegisterTunnel(std::uint8_t role, std::uint32_t sid, const std::string& key,
                      std::uint8_t tunnel) {
    Send(protocol::BuildTunnelRegisterEnvelope(AsBytes(key), role, sid, tunnel));
  }

  // Waits until a message matching want has arrived and takes it (and everything before it) off
  // the queue; no value on time-out.
  template <typename Pred>
  std::optional<PeerMessage> Take(Pred want, int timeout_ms = 5000) {
    std::optional<PeerMessage> found;
    WaitUntil(
        [&] {
          pump();
          auto it = std::find_if(got_.begin(), got_.end(), want);
          if (it == got_.end()) return false;
          found = *it;
          got_.erase(got_.begin(), it + 1);
          return true;
        },
        timeout_ms);
    return found;
  }
  std::optional<PeerMessage> TakeType(std::uint8_t type, int timeout_ms = 5000) {
    return Take([type](const PeerMessage& m) { return m.type == type; }, timeout_ms);
  }
  // Everything received so far (after a short pump), left on the queue.
  std::vector<PeerMessage> Pending() {
    pump();
    return got_;
  }
  void Forget() {
    pump();
    got_.clear();
  }

 private:
  void pump() {
    while (sock_.hasPendingDatagrams()) {
      const QByteArray d = sock_.receiveDatagram().data();
      const Bytes bytes(d.begin(), d.end());
      auto env = protocol::DecodeEnvelope(bytes);
      if (!env.has_value()) {
        got_.push_back({false, bytes, 0, 0, 0, {}});
        continue;
      }
      got_.push_back({true, bytes, env->Type, env->SessionID, env->TunnelID,
                      Bytes(env->Payload.begin(), env->Payload.end())});
    }
  }

  QHostAddress server_;
  quint16 port_;
  QUdpSocket sock_;
  std::vector<PeerMessage> got_;
};

}  // namespace quibo::testsupport
