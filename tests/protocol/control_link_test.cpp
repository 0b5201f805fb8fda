#include "protocol/control_link.h"

#include <QNetworkDatagram>
#include <QTest>
#include <QUdpSocket>
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "base/socket_error.h"
#include "clilog/clilog.h"
#include "support/tools.h"
#include "wire_hex.h"

namespace quibo::protocol::testing {
namespace {

using testsupport::WaitUntil;

constexpr std::uint32_t kSession = 0x0A0B0C0D;

// A plain socket as the server, a link connected to it, and what the link has read.
class ControlLinkTest : public ::testing::Test {
 protected:
  ControlLinkTest() {
    EXPECT_TRUE(server_->bind(QHostAddress(QHostAddress::LocalHost), 0));
    port_ = server_->localPort();
  }

  void dial() {
    ASSERT_TRUE(link_.Connect(QHostAddress(QHostAddress::LocalHost), port_).has_value());
    link_.StartReading(scope_, [this](ByteView d) { got_.emplace_back(d.begin(), d.end()); });
  }
  quint16 linkPort() const { return link_.socket()->localPort(); }

  void serverSend(const Bytes& b) {
    server_->writeDatagram(reinterpret_cast<const char*>(b.data()), static_cast<qint64>(b.size()),
                           QHostAddress(QHostAddress::LocalHost), linkPort());
  }
  bool serverReceive(Bytes& out) {
    if (!WaitUntil([&] { return server_->hasPendingDatagrams(); }, 3000)) return false;
    const QByteArray d = server_->receiveDatagram().data();
    out.assign(d.begin(), d.end());
    return true;
  }
  bool linkRead(const Bytes& want) {
    return WaitUntil([&] { return !got_.empty() && got_.back() == want; }, 3000);
  }

  clilog::CaptureSink log_;
  std::unique_ptr<QUdpSocket> server_ = std::make_unique<QUdpSocket>();
  quint16 port_ = 0;
  ScopePtr scope_ = Scope::NewRoot();
  ControlLink link_{kSession};
  std::vector<Bytes> got_;
};

TEST_F(ControlLinkTest, WritesExactEnvelopes) {
  dial();
  const Bytes payload{0xAA, 0xBB};

  ASSERT_TRUE(link_.sendV2Control(Packet{4, kSession, payload}).has_value());
  Bytes out;
  ASSERT_TRUE(serverReceive(out));
  EXPECT_EQ(Hex(out), "514202040a0b0c0d00aabb");

  // Tunnel data goes out under the id's low byte and is counted with its header.
  auto n = link_.sendV2TunnelData(0x0105, payload);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 11u);
  ASSERT_TRUE(serverReceive(out));
  EXPECT_EQ(Hex(out), "514202300a0b0c0d05aabb");
  ASSERT_TRUE(link_.sendV2TunnelData(7, {}).has_value());
  EXPECT_EQ(link_.tunnelBytesToServer(), 20u);
}

TEST_F(ControlLinkTest, GoodbyeIsTenBytes) {
  dial();
  link_.SendBye();
  Bytes out;
  ASSERT_TRUE(serverReceive(out));
  EXPECT_EQ(Hex(out), "514202070a0b0c0d0000");
}

TEST_F(ControlLinkTest, NothingIsSentUndialedOrClosed) {
  for (bool connectFirst : {false, true}) {
    SCOPED_TRACE(connectFirst ? "closed" : "never dialed");
    ControlLink link(kSession);
    if (connectFirst) {
      ASSERT_TRUE(link.Connect(QHostAddress(QHostAddress::LocalHost), port_).has_value());
      link.Close();
      link.Close();  // repeatable
    }
    auto c = link.sendV2Control(Packet{4, kSession, {}});
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().Is(ErrControlNotDialed));
    auto t = link.sendV2TunnelData(1, Bytes{1});
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().Is(ErrTunnelDataNotDialed));
    link.SendBye();
    EXPECT_FALSE(link.Dialed());
    EXPECT_EQ(link.tunnelBytesToServer(), 0u);
  }
  QTest::qWait(50);
  EXPECT_FALSE(server_->hasPendingDatagrams());
}

TEST_F(ControlLinkTest, ReadsEveryDatagramUntilTheScopeEnds) {
  dial();
  for (std::uint8_t i = 1; i <= 3; ++i) serverSend(Bytes{i, i});
  ASSERT_TRUE(linkRead(Bytes{3, 3}));
  EXPECT_EQ(got_.size(), 3u);

  scope_->Cancel();
  serverSend(Bytes{9});
  QTest::qWait(100);
  EXPECT_EQ(got_.size(), 3u);
}

TEST_F(ControlLinkTest, RepeatedWritesStopWithTheirScope) {
  dial();
  auto drain = [&] {
    std::size_t n = 0;
    while (server_->hasPendingDatagrams()) {
      server_->receiveDatagram();
      ++n;
    }
    return n;
  };
  const Bytes reg{0x51, 0x42, 0x02, 0x31};
  for (bool cancelAtOnce : {false, true}) {
    SCOPED_TRACE(cancelAtOnce ? "cancelled at once" : "runs out");
    auto until = scope_->NewChild();
    link_.WriteRepeated(until, reg, 3, std::chrono::milliseconds(10), nullptr);
    if (cancelAtOnce) until->Cancel();
    QTest::qWait(150);  // many gaps
    EXPECT_EQ(drain(), cancelAtOnce ? 0u : 3u);
  }
}

// A refused control write is reported with the system's text, not Qt's "Unknown error".
TEST_F(ControlLinkTest, ARefusedWriteSaysWhy) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows keeps the refusals to itself";
#endif
  dial();
  server_.reset();
  Result<void> r;
  // No event loop runs here, so the reader does not take the refusal first.
  for (int i = 0; i < 50 && r; ++i) r = link_.sendV2Control(Packet{4, kSession, {}});
  ASSERT_FALSE(r) << "no write was refused";
  EXPECT_EQ(r.error().Message(), "write udp: " + SystemErrorText(ECONNREFUSED));
}

// While the server is away the link's writes come back as ICMP refusals. Each one wakes the
// socket with nothing to read; the link must go on reading, so that the server's first datagram
// after its return on the same port is seen.
TEST_F(ControlLinkTest, KeepsReadingAfterRefusals) {
  dial();
  server_.reset();
  auto refused = [&] {
    for (const auto& m : log_.Messages()) {
      if (m.rfind("Control read error: ", 0) == 0) return true;
    }
    return false;
  };
  for (int i = 0; i < 3; ++i) {
    (void)link_.sendV2Control(Packet{4, kSession, {}});
    QTest::qWait(30);  // lets the refusal reach the socket
  }
#ifdef _WIN32
  // Windows keeps the refusals to itself: the socket's report of them is switched off.
  EXPECT_FALSE(refused()) << "a refusal reached the link as a read error";
#else
  ASSERT_TRUE(WaitUntil(refused, 3000)) << "the writes were not refused";
#endif
  EXPECT_TRUE(link_.Dialed());

  server_ = std::make_unique<QUdpSocket>();
  ASSERT_TRUE(server_->bind(QHostAddress(QHostAddress::LocalHost), port_));
  const Bytes hello{0x51, 0x42, 0x02, 0x16};
  serverSend(hello);
  EXPECT_TRUE(linkRead(hello));
  // And the way back works too.
  ASSERT_TRUE(link_.sendV2Control(Packet{4, kSession, {}}).has_value());
  Bytes out;
  EXPECT_TRUE(serverReceive(out));
}

}  // namespace
}  // namespace quibo::protocol::testing
