/*
 * Runs a client generation with its RTSP listener against a fake relay and checks what becomes of
 * a ground station's TCP connection. With a tunnel open, the client connects to the fake's TCP
 * port, sends a prefix carrying its proof and then passes the bytes on, reading the RTSP requests
 * as they go by. Without one, it asks the server for a tunnel and holds the connection until one
 * opens, a refusal comes or the wait runs out. When either side closes, the other is closed too.
 * The tests wait on both ends through the event loop, which the client and the test's sockets
 * share.
 */
#include <QTcpSocket>
#include <QTest>
#include <gtest/gtest.h>

#include <chrono>

#include "client_fixture.h"
#include "support/descriptor_limit.h"
#include "support/fake_relay_wire.h"

namespace quibo::clientrun::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
namespace wire = testsupport::fakewire;

// An upper limit, not a delay: each wait ends as soon as its condition holds, so only a failing
// test takes this long.
constexpr int kWaitMs = 10000;

// The generation runs its listener on a free port; the fake's TCP listener is the server side.
class RTSPListenerTest : public ClientTest {
 protected:
  // The settings take effect through rebuild(), so they come first; Register and Run follow on the
  // new client. Port 0 lets the system choose, which is why the tests ask the client for the port.
  // The checks are EXPECTs because a constructor cannot hold an ASSERT.
  RTSPListenerTest() {
    server_.SetSessionKey(kSession, kKey);
    cfg_.RTSPListen = "127.0.0.1:0";
    cfg_.periods.rtsp_tunnel_wait = milliseconds(50);
    rebuild();
    EXPECT_TRUE(client_->Register());
    client_->Run();
    EXPECT_NE(client_->rtspListenPort(), 0);
  }
  std::unique_ptr<QTcpSocket> groundStation() {
    auto s = std::make_unique<QTcpSocket>();
    s->connectToHost(QHostAddress::LocalHost, client_->rtspListenPort());
    // Connected means just that the TCP handshake is complete; the listener may not have taken the
    // connection yet. Tests that need it relayed wait for the server's side as well.
    EXPECT_TRUE(QTest::qWaitFor([&] { return s->state() == QAbstractSocket::ConnectedState; },
                                kWaitMs));
    return s;
  }
  void openRTSPTunnel() {
    control(17, openTunnel(60, 4, server_.TcpPort(), 5554, ""));
    ASSERT_TRUE(server_.WaitFor([](auto& all) { return !OfType(all, 2).empty(); }))
        << "TUNNEL_READY once the listener listens";
  }
};

TEST_F(RTSPListenerTest, AConnectionIsRelayedOverTheTunnelAndStampsTheWatchdog) {
  openRTSPTunnel();
  auto gcs = groundStation();
  ASSERT_TRUE(server_.WaitForState([](const auto& s) {
    return !s.tcp.empty() && s.tcp[0].prefix_complete;
  }));
  const auto tcp = server_.TcpConnections();
  EXPECT_TRUE(tcp[0].proof.ok) << tcp[0].proof.text;
  EXPECT_EQ(tcp[0].proof.role, 2);
  EXPECT_EQ(tcp[0].proof.tunnel_id, 60);
  EXPECT_TRUE(sentOfType(32).empty()) << "a tunnel was there: nothing to ask for";

  // Moves the fake clock on after the connection was made, so a stamp equal to Now() can come only
  // from the bytes written next.
  clock_.Advance(seconds(9));
  const std::string options = "OPTIONS rtsp://127.0.0.1/test RTSP/1.0\r\nCSeq: 1\r\n\r\n";
  gcs->write(options.data(), static_cast<qint64>(options.size()));
  ASSERT_TRUE(server_.WaitForState([&](const auto& s) {
    return s.tcp[0].bytes_to_target >= options.size();
  }));
  ASSERT_TRUE(client_->lastTunnelActivity().has_value());
  EXPECT_EQ(*client_->lastTunnelActivity(), clock_.Now())
      << "TCP-only video must keep the watchdog fed";
  EXPECT_TRUE(logged("[RTSP] -> OPTIONS rtsp://127.0.0.1/test"));

  // The ground station quits: its server connection closes as well.
  gcs->disconnectFromHost();
  ASSERT_TRUE(server_.WaitForState([](const auto& s) { return s.tcp[0].closed; }, kWaitMs));
  ASSERT_TRUE(QTest::qWaitFor([&] { return client_->rtspConnections() == 0; }, kWaitMs));
  EXPECT_TRUE(logged("RTSP connection closed"));
}

// A ground station that sets up its own RTSP session gets that session's RTP as its server sends
// it: the client ports of its SETUP are never spliced.
TEST_F(RTSPListenerTest, TheGroundStationsSetupPortsAreLeftAsTheyCome) {
  cfg_.splices = NewSpliceTable();
  rebuild();
  ASSERT_TRUE(client_->Register());
  client_->Run();
  ASSERT_NE(client_->rtspListenPort(), 0);
  openRTSPTunnel();
  auto gcs = groundStation();
  ASSERT_TRUE(server_.WaitForState([](const auto& s) {
    return !s.tcp.empty() && s.tcp[0].prefix_complete;
  }));
  // A splice is available before the SETUP, so the null after it must be the work of the request.
  EXPECT_NE(cfg_.splices->For(5600), nullptr);
  const std::string setup =
      "SETUP rtsp://127.0.0.1/test/trackID=0 RTSP/1.0\r\nCSeq: 3\r\n"
      "Transport: RTP/AVP;unicast;client_port=5600-5601\r\n\r\n";
  gcs->write(setup.data(), static_cast<qint64>(setup.size()));
  // Once the server has the bytes, the client has gone over them, so the exemptions are read
  // without a wait of their own.
  ASSERT_TRUE(server_.WaitForState([&](const auto& s) {
    return s.tcp[0].bytes_to_target >= setup.size();
  }));
  EXPECT_TRUE(cfg_.splices->Exempted(5600));
  EXPECT_TRUE(cfg_.splices->Exempted(5601));
  EXPECT_EQ(cfg_.splices->For(5600), nullptr);
  EXPECT_FALSE(cfg_.splices->Exempted(5602));
}

TEST_F(RTSPListenerTest, TheServerSideEndingClosesTheGroundStation) {
  openRTSPTunnel();
  auto gcs = groundStation();
  ASSERT_TRUE(server_.WaitForState([](const auto& s) {
    return !s.tcp.empty() && s.tcp[0].prefix_complete;
  }));
  server_.Down();
  // The ground station does not hang up itself here, so this state shows that the client closed
  // its connection.
  ASSERT_TRUE(QTest::qWaitFor([&] { return gcs->state() == QAbstractSocket::UnconnectedState; },
                              kWaitMs));
  server_.Up();
}

TEST_F(RTSPListenerTest, WithoutATunnelItAsksAndGivesUp) {
  struct Case {
    const char* name;
    bool nack;
    std::string line;
  };
  const Case cases[] = {
      {"refused", true, "RTSP: tunnel rejected by server: server ports exhausted (reqID=554)"},
      {"no answer", false,
       "RTSP: tunnel not available after request (no NACK received — likely timeout or relay "
       "unreachable)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    server_.Clear();
    // Copied by value because the rule stays installed on the server after this pass of the loop.
    const bool nack = c.nack;
    server_.SetReplyRule([nack](const FakeDatagram& d) {
      std::vector<Bytes> out;
      if (nack && d.header.type == 32) out.push_back(wire::RequestTunnelNACK(kSession, 554, 2));
      return out;
    });
    auto gcs = groundStation();
    ASSERT_TRUE(QTest::qWaitFor([&] { return gcs->state() == QAbstractSocket::UnconnectedState; },
                                kWaitMs));
    auto req = sentOfType(32);
    ASSERT_EQ(req.size(), 1u);
    // 554 twice, high byte first: 0x022A is 2 * 256 + 42. The refusal above carries the same
    // number, which the log line shows as reqID.
    EXPECT_EQ(req[0].header.payload, (Bytes{0x02, 0x2A, 0x02, 0x2A}));
    EXPECT_TRUE(logged("RTSP: no tunnel available, requesting from server"));
    EXPECT_TRUE(logged(c.line));
  }
}

TEST_F(RTSPListenerTest, AWaitingConnectionGoesOnWhenTheTunnelOpens) {
  cfg_.periods.rtsp_tunnel_wait = std::chrono::hours(1);  // only the opening can serve it
  rebuild();
  EXPECT_TRUE(client_->Register());
  client_->Run();
  auto gcs = groundStation();
  // The request proves that the connection was already waiting. Opening the tunnel sooner could
  // serve it directly and leave the wait untested.
  ASSERT_TRUE(server_.WaitFor([](auto& all) { return !OfType(all, 32).empty(); }));
  openRTSPTunnel();
  ASSERT_TRUE(server_.WaitForState([](const auto& s) {
    return !s.tcp.empty() && s.tcp[0].prefix_complete && s.tcp[0].proof.ok;
  }));
  EXPECT_EQ(gcs->state(), QAbstractSocket::ConnectedState);
}

// A machine at its descriptor limit: the accept fails, is logged, and the listener takes the
// queued ground station once a descriptor is free again, and the next one after it.
TEST_F(RTSPListenerTest, AFailedAcceptIsLoggedAndTheListenerKeepsServing) {
  openRTSPTunnel();
  // The connection is made (the kernel queues it) before any descriptor runs out; nothing of
  // the loop runs in between, so the listener has not taken it yet.
  auto first = std::make_unique<QTcpSocket>();
  first->connectToHost(QHostAddress::LocalHost, client_->rtspListenPort());
  testsupport::DescriptorExhaustion full;
  if (!full.Exhaust()) GTEST_SKIP() << full.why();
  auto acceptErrorLogged = [&] {
    for (const auto& m : log_.Messages()) {
      if (m.rfind("RTSP accept error: ", 0) == 0) return true;
    }
    return false;
  };
  const bool sawError = QTest::qWaitFor(acceptErrorLogged, kWaitMs);
  // The results are read into locals and the descriptors given back before the first ASSERT, so
  // neither a failure report nor the later checks run with none left.
  const std::uint64_t errors = client_->rtspAcceptErrors();
  const std::size_t served = client_->rtspConnections();
  full.Release();
  ASSERT_TRUE(sawError) << "no accept error logged";
  EXPECT_GE(errors, 1u);
  EXPECT_EQ(served, 0u) << "a connection that could not be accepted is not served";

  ASSERT_TRUE(server_.WaitForState([](const auto& s) {
    return s.tcp.size() == 1 && s.tcp[0].prefix_complete && s.tcp[0].proof.ok;
  }, kWaitMs)) << "the queued ground station was not served after the error";
  auto second = groundStation();
  ASSERT_TRUE(server_.WaitForState([](const auto& s) {
    return s.tcp.size() == 2 && s.tcp[1].prefix_complete && s.tcp[1].proof.ok;
  }, kWaitMs)) << "the listener went deaf after the error";
  EXPECT_EQ(client_->rtspConnections(), 2u);
  std::size_t errorLines = 0;
  for (const auto& m : log_.Messages()) errorLines += m.rfind("RTSP accept error: ", 0) == 0;
  // The division drops the remainder: up to 99 errors allow one line, 250 allow three.
  EXPECT_LE(errorLines, 1 + client_->rtspAcceptErrors() / 100) << "accept errors are rate-limited";
}

}  // namespace
}  // namespace quibo::clientrun::testing
