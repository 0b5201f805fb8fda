#include <QCoreApplication>
#include <QUdpSocket>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "support/alloc_counter.h"
#include "base/bytes.h"
#include "base/clock.h"
#include "base/udp_reader.h"
#include "clilog/clilog.h"
#include "proxyrun/proxyrun.h"
#include "rtp_test_util.h"
#include "support/engine_test_util.h"
#include "support/fake_relay_server.h"
#include "support/raw_udp.h"
#include "support/rtp_packet.h"
#include "support/tools.h"

// The allocation counter itself is installed in allocation_test.cpp.

namespace quibo::proxyrun::rtp_wiring_test {
namespace {

using testsupport::BuildFakeEnvelope;
using testsupport::FakeDatagram;
using testsupport::FakeRelayServer;
using testsupport::OfType;

constexpr std::uint32_t kSession = 0x0A0B0C0D;
constexpr std::uint8_t kRequestTunnel = 32;
constexpr std::uint8_t kTunnelData = 48;

constexpr auto openTunnel = testsupport::OpenTunnelPayload;

Bytes u16(std::uint16_t v) { return Bytes{static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}; }

// A UDP port nobody listens on right now.
quint16 freePort() {
  QUdpSocket s;
  if (!s.bind(QHostAddress(QHostAddress::AnyIPv4), 0)) return 0;
  return s.localPort();
}

// A generation with an RTP sink, connected to the fake server; control messages are fed to it
// directly, the camera is a plain socket on 127.0.0.1.
class RTPWiringTest : public ::testing::Test {
 protected:
  RTPWiringTest() : sinkPort_(freePort()) {
    ProxyRTPOptions rtp;
    rtp.RTPSinkPort = sinkPort_;
    rtp.RTPCodec = "h264";
    proxy_ = std::make_unique<Proxy>(session_, server_.Address(), server_.Port(), "relay",
                                     kSession, "k3y", "", "10.0.0.9:14550", "127.0.0.1:8554", "",
                                     false, clock_, Periods{}, "", rtp);
    EXPECT_TRUE(proxy_->Connect());
    EXPECT_TRUE(camera_.bind(QHostAddress(QHostAddress::LocalHost), 0));
  }
  ~RTPWiringTest() override { session_->Cancel(); }

  void control(std::uint8_t type, const Bytes& payload) {
    proxy_->handleDatagram(BuildFakeEnvelope(type, 0x99999999, 0, payload));
  }
  std::vector<FakeDatagram> sent(std::uint8_t type, int tunnel = -1) const {
    return OfType(server_.Datagrams(), type, tunnel);
  }
  bool waitSent(std::uint8_t type, std::size_t n, int tunnel = -1) {
    return server_.WaitFor([&](auto& all) { return OfType(all, type, tunnel).size() >= n; });
  }
  // The local ports of every REQUEST_TUNNEL the server got, in order.
  std::vector<int> requestedPorts() const {
    std::vector<int> ports;
    for (const auto& d : sent(kRequestTunnel)) {
      if (d.header.payload.size() >= 4) ports.push_back(GetU16(d.header.payload.data() + 2));
    }
    return ports;
  }
  // The sink's tunnel opened by the server (kind 5, tunnel 5), the fake no longer recording.
  bool openSinkTunnel() {
    proxy_->startSink();  // alone: the generation's other timers would allocate
    if (!waitSent(kRequestTunnel, 1)) return false;
    control(17, openTunnel(5, 5, 41000, sinkPort_, ""));
    if (!waitSent(2, 1)) return false;
    server_.KeepDatagrams(false);
    return true;
  }
  // Mutes the log but notes the sink's one-off "receiving" line, which its first status tick after
  // the camera's first datagram writes (and allocates for): a steady-state count starts after it.
  void muteLogButSinkReceiving() {
    clilog::SetOutput([this](std::string_view line) {
      if (line.find("[RTP SINK] receiving pushed RTP") != std::string_view::npos) sinkReceiving_ = true;
    });
  }
  bool waitSinkReceiving() {
    return testsupport::WaitUntil([&] {
      QCoreApplication::processEvents(QEventLoop::AllEvents);
      return sinkReceiving_;
    });
  }
  void fromCamera(const Bytes& d) {
    camera_.writeDatagram(reinterpret_cast<const char*>(d.data()), static_cast<qint64>(d.size()),
                          QHostAddress(QHostAddress::LocalHost), sinkPort_);
  }

  FakeRelayServer server_;
  FakeClock clock_;
  ScopePtr session_ = Scope::NewRoot();
  clilog::CaptureSink log_;
  quint16 sinkPort_;
  bool sinkReceiving_ = false;
  QUdpSocket camera_;
  std::unique_ptr<Proxy> proxy_;
};

TEST_F(RTPWiringTest, SinkCarriesCameraRTPAndAnswersNACKs) {
  ASSERT_NE(sinkPort_, 0);
  EXPECT_EQ(proxy_->rtpSink(), nullptr);
  proxy_->Run();
  // No sink before the server has spoken; then it starts, on any message (a keepalive's answer
  // here: the ACK may be lost), once a generation.
  EXPECT_EQ(proxy_->rtpSink(), nullptr);
  control(21, {});
  EXPECT_NE(proxy_->rtpSink(), nullptr);
  ASSERT_TRUE(waitSent(kRequestTunnel, 1));
  EXPECT_EQ(requestedPorts(), std::vector<int>{sinkPort_});
  control(16, {});  // ACKs start no second sink
  control(16, {});
  ASSERT_TRUE(testsupport::FlushWithPing(server_, [&](const Bytes& d) { proxy_->handleDatagram(d); }));
  EXPECT_EQ(sent(kRequestTunnel).size(), 1u);

  control(17, openTunnel(5, 5, 41000, sinkPort_, ""));
  ASSERT_TRUE(waitSent(2, 1));
  EXPECT_EQ(sent(2).at(0).header.payload, (Bytes{0, 5, static_cast<std::uint8_t>(sinkPort_ >> 8),
                                                 static_cast<std::uint8_t>(sinkPort_)}));
  EXPECT_TRUE(sent(3).empty());

  testsupport::RTPSpec spec;
  spec.seq = 700;
  spec.ssrc = 0xCAFE0001;
  spec.payload = testsupport::PatternPayload(200, 7);
  const Bytes rtp = testsupport::BuildRTP(spec);
  fromCamera(rtp);
  ASSERT_TRUE(waitSent(kTunnelData, 1, 5));
  EXPECT_EQ(sent(kTunnelData, 5).at(0).header.payload, rtp);

  proxy_->handleDatagram(
      BuildFakeEnvelope(kTunnelData, kSession, 5, testing::NACK(spec.ssrc, {700})));
  ASSERT_TRUE(waitSent(kTunnelData, 2, 5));
  EXPECT_EQ(sent(kTunnelData, 5).at(1).header.payload, rtp);

  const ProxyStatus st = proxy_->Status(clock_.Now());
  EXPECT_EQ(st.RTP.TunnelCount, 1);
  ASSERT_NE(st.RTP.NACK, nullptr);
  EXPECT_EQ(st.RTP.NACK->NackReceivedCount, 1u);
  EXPECT_EQ(st.RTP.NACK->RetransmitCount, 1u);
  EXPECT_EQ(st.RTP.NACK->NackEvictedCount, 0u);
  EXPECT_GT(st.RTP.NACK->NackBudgetPPS, 0);
  EXPECT_EQ(st.RTP.FromServer, 1u);
  EXPECT_EQ(st.RTP.ToServer, 1u);

  // A request for a sequence number the cache never held is counted, not answered.
  proxy_->handleDatagram(
      BuildFakeEnvelope(kTunnelData, kSession, 5, testing::NACK(spec.ssrc, {9})));
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return proxy_->Status(clock_.Now()).RTP.NACK->NackEvictedCount == 1; }, 5000));
  const ProxyStatus after = proxy_->Status(clock_.Now());
  EXPECT_EQ(after.RTP.NACK->NackReceivedCount, 2u);
  EXPECT_EQ(after.RTP.NACK->RetransmitCount, 1u);
}

TEST_F(RTPWiringTest, TimeoutOfTheSinkTunnelRebindsOnlyThatTunnel) {
  proxy_->Run();
  control(16, {});  // the ACK: the sink starts once the server has spoken
  ASSERT_TRUE(waitSent(kRequestTunnel, 1));
  control(17, openTunnel(5, 5, 41000, sinkPort_, ""));
  control(17, openTunnel(6, 1, 41001, 14550, "@mavlink"));
  ASSERT_TRUE(waitSent(2, 2));

  // Timeouts of tunnels that are not the sink's leave the sink alone.
  for (std::uint16_t id : {6, 77}) control(24, u16(id));
  ASSERT_TRUE(testsupport::FlushWithPing(server_, [&](const Bytes& d) { proxy_->handleDatagram(d); }));
  EXPECT_EQ(sent(kRequestTunnel).size(), 1u);

  control(24, u16(5));
  ASSERT_TRUE(waitSent(kRequestTunnel, 2));
  EXPECT_EQ(requestedPorts(), (std::vector<int>{sinkPort_, sinkPort_}));
  const auto reqs = sent(kRequestTunnel);
  EXPECT_NE(GetU16(reqs[0].header.payload.data()), GetU16(reqs[1].header.payload.data()));
  EXPECT_EQ(proxy_->tunnels().count(5), 0u);
  EXPECT_EQ(proxy_->Status(clock_.Now()).RTP.TunnelCount, 1);

  // The server opens the new request: camera RTP flows on the new tunnel.
  control(17, openTunnel(8, 5, 41002, sinkPort_, ""));
  ASSERT_TRUE(waitSent(2, 3));
  testsupport::RTPSpec spec;
  spec.seq = 1;
  const Bytes rtp = testsupport::BuildRTP(spec);
  fromCamera(rtp);
  ASSERT_TRUE(waitSent(kTunnelData, 1, 8));
  EXPECT_EQ(sent(kTunnelData, 8).at(0).header.payload, rtp);
}

TEST_F(RTPWiringTest, ServerRefusalsRemoveOrReject) {
  proxy_->Run();
  control(16, {});  // the ACK: the sink starts once the server has spoken
  ASSERT_TRUE(waitSent(kRequestTunnel, 1));
  const std::uint16_t reqID = GetU16(sent(kRequestTunnel).at(0).header.payload.data());

  // A kind-5 tunnel for a port nobody listens on is refused.
  const std::uint16_t other = sinkPort_ == 65535 ? 65534 : sinkPort_ + 1;
  control(17, openTunnel(9, 5, 41000, other, ""));
  ASSERT_TRUE(waitSent(3, 1));
  const Bytes err = sent(3).at(0).header.payload;
  std::string want = "no RTP listener for port " + std::to_string(other);
  want.resize(32, '\0');  // the error text field is fixed-size
  ASSERT_EQ(err.size(), 34u);
  EXPECT_EQ(std::string(err.begin() + 2, err.end()), want);

  // The server's refusal of the sink's request takes its tunnel out of the table.
  control(33, Bytes{static_cast<std::uint8_t>(reqID >> 8), static_cast<std::uint8_t>(reqID), 1});
  EXPECT_EQ(proxy_->Status(clock_.Now()).RTP.TunnelCount, 0);
  EXPECT_EQ(testing::Matching(log_, "[RTP] Tunnel request rejected: reqID=").size(), 1u);
}

// Once warm, camera packets on a ready tunnel cost no allocation on their way to the server
// (read with their sender, sent, cached, counted): Qt's readDatagram would build a QHostAddress
// for the sender of each.
TEST_F(RTPWiringTest, SteadyCameraStreamDoesNotAllocate) {
  muteLogButSinkReceiving();
  ASSERT_TRUE(openSinkTunnel());

  // The camera: a plain socket, written without Qt.
  testsupport::RawUDP cam;
  ASSERT_TRUE(cam.Bound());
  std::vector<Bytes> packets;
  for (std::uint16_t s = 0; s < 1800; ++s) {
    testsupport::RTPSpec spec;
    spec.seq = static_cast<std::uint16_t>(65000 + s);
    spec.ssrc = 0xCA4E0A11;
    spec.payload = testsupport::PatternPayload(900 + s % 300, s);
    packets.push_back(testsupport::BuildRTP(spec));
  }
  long engineAllocations = 0;
  auto carry = [&](std::size_t from, std::size_t upto) {
    std::size_t got = 0;
    for (std::size_t i = from; i < upto; ++i) {
      const std::size_t before = server_.State().received_count;
      cam.SendTo(sinkPort_, packets[i].data(), packets[i].size());
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (std::chrono::steady_clock::now() < until) {
        const long a = testsupport::AllocationsOnThisThread();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        engineAllocations += testsupport::AllocationsOnThisThread() - a;
        if (server_.State().received_count > before) {
          ++got;
          break;
        }
      }
    }
    return got;
  };
  // Warm-up: more than one lap of the stream's cache ring.
  ASSERT_EQ(carry(0, 1300), 1300u);
  ASSERT_TRUE(waitSinkReceiving());
  engineAllocations = 0;
  const std::size_t got = carry(1300, packets.size());
  EXPECT_EQ(got, packets.size() - 1300);
  EXPECT_EQ(engineAllocations, 0) << "over " << got << " datagrams";
  clilog::SetOutput(nullptr);
}

// The way back: the server's datagrams on the sink's tunnel are served as the control reader
// pushes them (no queued call per wake-up) and written to the camera without an allocation.
TEST_F(RTPWiringTest, SteadyServerToCameraPathDoesNotAllocate) {
  muteLogButSinkReceiving();
  ASSERT_TRUE(openSinkTunnel());

  // The camera: a plain socket; its first datagram tells the tunnel where the camera is.
  testsupport::RawUDP cam;
  ASSERT_TRUE(cam.Bound());
  testsupport::RTPSpec first;
  first.ssrc = 0xCA4E0A12;
  const Bytes hello = testsupport::BuildRTP(first);
  cam.SendTo(sinkPort_, hello.data(), hello.size());
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    return proxy_->Status(clock_.Now()).RTP.ToServer == 1;
  }));
  ASSERT_TRUE(waitSinkReceiving());

  std::vector<Bytes> envelopes;
  for (std::uint16_t s = 0; s < 1000; ++s) {
    // RTCP receiver reports from the ground side, as the server passes them back.
    Bytes rr = testsupport::PatternPayload(32 + s % 16, s);
    rr[0] = 0x81;
    rr[1] = 201;
    envelopes.push_back(BuildFakeEnvelope(kTunnelData, kSession, 5, rr));
  }
  // The control reader's part: a UDP reader handing each datagram to the generation.
  QUdpSocket control;
  ASSERT_TRUE(control.bind(QHostAddress(QHostAddress::LocalHost), 0));
  UDPReader reader(control, [&](ByteView d, const DatagramPeer&) {
    proxy_->handleDatagram(d);
    return true;
  });
  reader.Start();
  std::vector<std::uint8_t> buf(65536);
  long engineAllocations = 0;
  auto carry = [&](std::size_t from, std::size_t upto) {
    std::size_t got = 0;
    for (std::size_t i = from; i < upto; ++i) {
      cam.SendTo(control.localPort(), envelopes[i].data(), envelopes[i].size());
      bool arrived = false;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (!arrived && std::chrono::steady_clock::now() < until) {
        const long b = testsupport::AllocationsOnThisThread();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        engineAllocations += testsupport::AllocationsOnThisThread() - b;
        arrived = cam.TryRecv(buf.data(), buf.size()) > 0;
      }
      if (!arrived) break;
      ++got;
    }
    return got;
  };
  ASSERT_EQ(carry(0, 300), 300u);  // warm-up: the queue's ring and spares
  engineAllocations = 0;
  const std::size_t got = carry(300, envelopes.size());
  EXPECT_EQ(got, envelopes.size() - 300);
  EXPECT_EQ(engineAllocations, 0) << "over " << got << " datagrams";
  clilog::SetOutput(nullptr);
}

}  // namespace
}  // namespace quibo::proxyrun::rtp_wiring_test
