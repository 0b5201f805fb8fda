#pragma once

// A client generation connected to the fake relay server on the test thread; control messages
// are fed to it directly or sent by the fake to its control socket.

#include <QHostAddress>
#include <QMessageAuthenticationCode>
#include <QUdpSocket>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/scope.h"
#include "clientrun/clientrun.h"
#include "clilog/clilog.h"
#include "support/engine_test_util.h"
#include "support/fake_relay_server.h"

namespace quibo::clientrun::testing {

using testsupport::BuildFakeEnvelope;
using testsupport::FakeDatagram;
using testsupport::FakeRelayServer;
using testsupport::OfType;
using testsupport::RegisteringSockets;

inline constexpr std::uint32_t kSession = 0x0A0B0C0D;
inline const std::string kKey = "k3y-bytes";

inline constexpr auto openTunnel = testsupport::OpenTunnelPayload;

inline Bytes u16(std::uint16_t v) {
  return Bytes{static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}
inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A loopback UDP port that was free a moment ago.
inline quint16 freeUDPPort() {
  QUdpSocket s;
  if (!s.bind(QHostAddress(QHostAddress::LocalHost), 0)) return 0;
  return s.localPort();
}

// True when nothing holds the port on loopback.
inline bool portFree(quint16 port) {
  QUdpSocket s;
  return s.bind(QHostAddress(QHostAddress::LocalHost), port, QAbstractSocket::DontShareAddress);
}

// HMAC-SHA-256 of msg with the session key, computed apart from the engine's code.
inline QByteArray mac(const QByteArray& msg) {
  return QMessageAuthenticationCode::hash(msg, QByteArray::fromStdString(kKey),
                                          QCryptographicHash::Sha256);
}

inline QByteArray qbytes(const Bytes& b) {
  return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size()));
}

class ClientTest : public ::testing::Test {
 protected:
  ClientTest() {
    mavPort_ = freeUDPPort();
    cfg_.RelayAddr = "relay.example:7000";
    cfg_.SessionID = kSession;
    cfg_.APIKey = kKey;
    cfg_.MavlinkListen = "127.0.0.1:" + std::to_string(mavPort_);
    cfg_.RTSPListen = "127.0.0.1:0";  // the listener binds: no fixed port
    cfg_.FECPayloadType = 124;
    cfg_.clock = &clock_;
    // One registration write per endpoint, so that tests can count them.
    cfg_.periods.tunnel_registration.interval = std::chrono::hours(1);
    cfg_.periods.tunnel_registration.keepalive_interval = std::chrono::hours(1);
    rebuild();
  }
  ~ClientTest() override {
    session_->Cancel();
    client_.reset();
  }

  // A fresh generation with the current cfg_; connected, not run.
  void rebuild(std::optional<UDPAddr> gcs = std::nullopt) {
    client_.reset();
    client_ = NewClient(session_, UDPAddr{server_.Address(), server_.Port()}, std::move(gcs), cfg_);
    ASSERT_TRUE(client_->Connect());
  }

  void control(std::uint8_t type, const Bytes& payload) {
    client_->handleDatagram(BuildFakeEnvelope(type, 0x99999999, 0, payload));
  }
  std::vector<FakeDatagram> sentOfType(std::uint8_t type) const {
    return OfType(server_.Datagrams(), type);
  }
  bool logged(const std::string& msg) const { return testsupport::Logged(log_, msg); }
  void flushWithPing() {
    ASSERT_TRUE(testsupport::FlushWithPing(server_, [&](const Bytes& d) { client_->handleDatagram(d); }));
  }
  // The fake sends one tunnel-data datagram to the client's control socket.
  void serverTunnelData(std::uint8_t id, const Bytes& payload) {
    ASSERT_TRUE(server_.SendTo(BuildFakeEnvelope(48, kSession, id, payload),
                               QHostAddress(QHostAddress::LocalHost),
                               client_->control()->localPort()));
  }

  FakeRelayServer server_;
  FakeClock clock_;
  ScopePtr session_ = Scope::NewRoot();
  clilog::CaptureSink log_;
  quint16 mavPort_ = 0;
  Config cfg_;
  std::unique_ptr<Client> client_;
};

}  // namespace quibo::clientrun::testing
