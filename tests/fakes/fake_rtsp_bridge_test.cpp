// RTSP in bridging mode: the client's REQUEST_TUNNEL gets kind 4, its proven TCP connection makes
// the fake open kind 3 on the relay, and the two TCP connections are paired both ways.

#include <QTcpSocket>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fakes/fake_relay_test_peer.h"
#include "protocol/messages.h"
#include "protocol/proofs.h"
#include "support/fake_relay_server.h"
#include "support/tools.h"

namespace quibo::testsupport::fake_rtsp_bridge_test {
namespace {

// Plays both engines of one session against a bridging fake with RTSP enabled. Control messages go
// over UDP, the RTSP bytes over two TCP connections to the same server port, each opened with its
// own proof. The order matters: the client's request yields its listen tunnel, its proven
// connection triggers the relay's connect tunnel, and the relay's connection completes the pair.
constexpr std::uint32_t kSid = 0x0C0FFEE5;
const std::string kKey = "rtsp-bridge-key";

QByteArray Q(const Bytes& b) {
  return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size()));
}

TEST(FakeRTSPBridge, PairsTheClientsConnectionWithTheRelaysAndClosesBoth) {
  FakeRelayServer server;
  server.SetSessionKey(kSid, kKey);
  server.EnableBridge();
  server.EnableRTSP();
  EnginePeer relay(server), client(server);
  relay.Register(1, kSid, kKey);
  client.Register(2, kSid, kKey);
  // Take these first, or the later waits for the same message type would return the MAVLink
  // tunnels instead of the RTSP ones.
  ASSERT_TRUE(client.TakeType(protocol::TypeOpenTunnel).has_value());  // the MAVLink pair
  ASSERT_TRUE(relay.TakeType(protocol::TypeOpenTunnel).has_value());

  client.SendEnvelope(protocol::TypeRequestTunnel, kSid, 0, protocol::SerializeRequestTunnel(554, 554));
  auto listen = client.TakeType(protocol::TypeOpenTunnel);
  ASSERT_TRUE(listen.has_value());
  auto l = protocol::ParseOpenTunnel(listen->payload);
  EXPECT_EQ(l->Type, protocol::TunnelTCPListen);
  EXPECT_EQ(l->ServerPort, server.TcpPort());

  auto dial = [&](std::uint8_t role, std::uint16_t id) {
    auto s = std::make_unique<QTcpSocket>();
    s->connectToHost(QHostAddress(QHostAddress::LocalHost), server.TcpPort());
    EXPECT_TRUE(WaitUntil([&] { return s->state() == QAbstractSocket::ConnectedState; }));
    // The prefix has one byte for the tunnel id, so the 16-bit id from the payload is narrowed
    // here.
    s->write(Q(protocol::BuildTCPTunnelConnectEnvelope(AsBytes(kKey), role, kSid,
                                                       static_cast<std::uint8_t>(id))));
    return s;
  };
  auto gcs = dial(2, l->TunnelID);
  gcs->write("OPTIONS rtsp://x RTSP/1.0\r\n\r\n");  // held until the relay's side is there
  auto open = relay.TakeType(protocol::TypeOpenTunnel);
  ASSERT_TRUE(open.has_value());
  auto t = protocol::ParseOpenTunnel(open->payload);
  EXPECT_EQ(t->Type, protocol::TunnelTCPConnect);
  EXPECT_EQ(t->TargetAddr, "@rtsp");
  EXPECT_EQ(t->ServerPort, server.TcpPort());

  auto cam = dial(1, t->TunnelID);
  QByteArray got;
  ASSERT_TRUE(WaitUntil([&] {
    // TCP may deliver the request in pieces, so chunks are collected until the text is complete.
    got += cam->readAll();
    return got.contains("OPTIONS rtsp://x");
  }));
  cam->write("RTSP/1.0 200 OK\r\n\r\n");
  QByteArray back;
  ASSERT_TRUE(WaitUntil([&] {
    back += gcs->readAll();
    return back.contains("200 OK");
  }));

  // Closing the client's end alone must bring down the relay's connection and count the pair as
  // closed.
  gcs->disconnectFromHost();
  EXPECT_TRUE(WaitUntil([&] { return cam->state() == QAbstractSocket::UnconnectedState; }));
  const FakeRTSPStats st = server.RTSPStats();
  EXPECT_EQ(st.requests, 1u);
  EXPECT_EQ(st.relay_tunnels, 1u);
  EXPECT_EQ(st.pairs, 1u);
  EXPECT_EQ(st.pairs_closed, 1u);
  EXPECT_TRUE(server.ProofFailures().empty());
}

}  // namespace
}  // namespace quibo::testsupport::fake_rtsp_bridge_test
