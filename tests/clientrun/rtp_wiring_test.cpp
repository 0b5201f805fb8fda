// A kind-5 tunnel through a whole generation: registration and answer, video to the ground
// station, NACKs and FEC repair, and the figures once the tunnel has gone.

#include <QNetworkDatagram>
#include <QUdpSocket>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "client_fixture.h"
#include "fec/ulpfec_encoder.h"
#include "support/rtp_packet.h"
#include "support/tools.h"

namespace quibo::clientrun::testing::rtp_wiring_test {
namespace {

using fec::testing::Cover;
using fec::testing::EncodeFEC;
using testsupport::BuildRTP;
using testsupport::PatternPayload;
using testsupport::RTPSpec;
using testsupport::WaitUntil;

// Its own stream: the loss monitor is shared by every generation of the process.
constexpr std::uint32_t kSSRC = 0x5EED0705;
constexpr std::uint8_t kTunnel = 7;

Bytes media(std::uint16_t seq) {
  RTPSpec s;
  s.seq = seq;
  s.ssrc = kSSRC;
  s.timestamp = 3000u * seq;
  s.payload = PatternPayload(300, seq);
  return BuildRTP(s);
}

Bytes fecOver(std::uint16_t base, std::uint16_t mask, std::uint16_t fecSeq) {
  std::vector<Bytes> sources;
  for (int i = 0; i < 16; ++i) {
    if (mask & (0x8000 >> i)) sources.push_back(media(static_cast<std::uint16_t>(base + i)));
  }
  auto spec = Cover(base, mask);
  spec.seq = fecSeq;
  spec.ssrc = kSSRC;
  return EncodeFEC(sources, spec);
}

struct GroundStation {
  GroundStation() { EXPECT_TRUE(sock.bind(QHostAddress(QHostAddress::LocalHost), 0)); }
  std::optional<Bytes> next(int ms = 5000) {
    if (!WaitUntil([&] { return sock.hasPendingDatagrams(); }, ms)) return std::nullopt;
    const QByteArray d = sock.receiveDatagram().data();
    return Bytes(d.begin(), d.end());
  }
  QUdpSocket sock;
};

class RTPWiringTest : public ClientTest {
 protected:
  RTPWiringTest() {
    cfg_.EnableNACK = true;
    cfg_.NACKReorderWindow = std::chrono::milliseconds(40);
    rebuild();
    client_->Run();
  }
  void openForward(quint16 port) { control(17, openTunnel(kTunnel, 5, 41000, port, "@rtp")); }
  std::vector<Bytes> upstream() const {
    std::vector<Bytes> out;
    for (const auto& d : sentOfType(48)) {
      if (d.header.tunnel_id == kTunnel) out.push_back(d.header.payload);
    }
    return out;
  }
  // Lets the NACK emitter's window pass.
  void passReorderWindow() {
    clock_.Advance(std::chrono::milliseconds(40));
    client_->tunnels().at(kTunnel)->forward->emitter()->tick(clock_.Now());
  }

  GroundStation gcs_;
};

TEST_F(RTPWiringTest, ForwardRelaysRepairsRequestsAndKeepsItsFiguresWhenClosed) {
  const quint16 port = gcs_.sock.localPort();
  openForward(port);

  // Ready with the announced port, and the tunnel's own registration with its proof.
  ASSERT_TRUE(server_.WaitFor([](auto& all) { return !OfType(all, 2).empty(); }));
  EXPECT_TRUE(sentOfType(3).empty());
  ASSERT_EQ(sentOfType(2).size(), 1u);
  EXPECT_EQ(sentOfType(2)[0].header.payload,
            Bytes({0, kTunnel, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)}));
  const auto regs = sentOfType(49);
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(qbytes(regs[0].bytes), QByteArray("QB\x02\x31\x0A\x0B\x0C\x0D\x07\x02", 10) +
                                       mac(QByteArray("QB\x02\x02\x0A\x0B\x0C\x0D\x07", 9)));
  EXPECT_TRUE(logged("RTP forward started (v2 mux): tunnel 7 -> localhost:" + std::to_string(port)));
  const TunnelPtr t = client_->tunnels().at(kTunnel);
  ASSERT_TRUE(t->forward);
  EXPECT_EQ(t->localConn, nullptr);
  EXPECT_FALSE(t->regObserved->load());

  // The first FEC packet only makes the tunnel's decoder; media passes byte for byte.
  serverTunnelData(kTunnel, fecOver(0, 0xC000, 500));
  for (std::uint16_t seq : {100, 101, 103}) {
    serverTunnelData(kTunnel, media(seq));
    auto got = gcs_.next();
    ASSERT_TRUE(got) << seq;
    EXPECT_EQ(*got, media(seq));
  }
  EXPECT_TRUE(t->regObserved->load());
  // 102 was lost: the FEC packet over 100-103 brings it back in its place.
  serverTunnelData(kTunnel, fecOver(100, 0xF000, 501));
  auto rebuilt = gcs_.next();
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(*rebuilt, media(102));

  // 105 and 106 lost: one Generic NACK goes back on this tunnel once the window has passed.
  for (std::uint16_t seq : {104, 107}) {
    serverTunnelData(kTunnel, media(seq));
    ASSERT_TRUE(gcs_.next());
  }
  passReorderWindow();
  ASSERT_TRUE(server_.WaitFor([](auto& all) {
    for (const auto& d : OfType(all, 48)) {
      if (d.header.tunnel_id == kTunnel) return true;
    }
    return false;
  }));
  const auto nacks = upstream();
  ASSERT_EQ(nacks.size(), 1u);
  const Bytes& n = nacks[0];
  ASSERT_EQ(n.size(), 16u);
  EXPECT_EQ(n[0], 0x81);
  EXPECT_EQ(n[1], 205);
  EXPECT_EQ(GetU32(n.data() + 4), kSession);
  EXPECT_EQ(GetU32(n.data() + 8), kSSRC);
  EXPECT_EQ(GetU16(n.data() + 12), 105);
  EXPECT_EQ(GetU16(n.data() + 14), 0x0001);

  // 109 lost and not yet requested: it counts in the queue depth while the tunnel lives.
  for (std::uint16_t seq : {108, 110}) {
    serverTunnelData(kTunnel, media(seq));
    ASSERT_TRUE(gcs_.next());
  }
  const ClientStatus live = client_->Status(clock_.Now());
  EXPECT_EQ(live.RTP.TunnelCount, 1);
  EXPECT_EQ(live.RTP.ToServer, 1u);
  EXPECT_GE(live.RTP.BytesToServer, 9u + 16u);
  ASSERT_TRUE(live.RTP.NACK && live.RTP.FEC);
  EXPECT_EQ(live.RTP.NACK->NackEmittedCount, 1u);
  EXPECT_EQ(live.RTP.NACK->NackSeqsRequestedCount, 2u);
  EXPECT_EQ(live.RTP.NACK->NackQueueDepth, 1);
  EXPECT_EQ(live.RTP.FEC->FECPT, 124);
  EXPECT_EQ(live.RTP.FEC->FECPacketsReceived, 2u);
  EXPECT_EQ(live.RTP.FEC->FECRecoveriesOK, 1u);
  EXPECT_EQ(live.RTP.FEC->FECRecoveriesFailed, 1u);

  // Closed: the socket goes, the figures stay with the generation, nothing is left queued.
  const quint16 forwardPort = t->forward->localConn()->localPort();
  control(18, u16(kTunnel));
  EXPECT_TRUE(client_->tunnels().empty());
  EXPECT_EQ(t->forward, nullptr);
  EXPECT_TRUE(t->scope->Cancelled());
  EXPECT_TRUE(portFree(forwardPort));
  const ClientStatus closed = client_->Status(clock_.Now());
  EXPECT_EQ(closed.RTP.TunnelCount, 0);
  EXPECT_EQ(closed.RTP.ToServer, 1u);
  EXPECT_EQ(closed.RTP.NACK->NackEmittedCount, 1u);
  EXPECT_EQ(closed.RTP.NACK->NackSeqsRequestedCount, 2u);
  EXPECT_EQ(closed.RTP.NACK->NackQueueDepth, 0);
  EXPECT_EQ(closed.RTP.FEC->FECPacketsReceived, 2u);
  EXPECT_EQ(closed.RTP.FEC->FECRecoveriesOK, 1u);
  EXPECT_EQ(closed.RTP.FEC->FECRecoveriesFailed, 1u);

  // Data for the closed tunnel reaches nobody, and the same port can be opened again.
  serverTunnelData(kTunnel, media(111));
  flushWithPing();
  EXPECT_FALSE(gcs_.next(50));
  openForward(port);
  ASSERT_TRUE(server_.WaitFor([](auto& all) { return OfType(all, 2).size() == 2; }));
  serverTunnelData(kTunnel, media(112));
  auto again = gcs_.next();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, media(112));
  // The second tunnel's figures add to the first one's.
  EXPECT_EQ(client_->Status(clock_.Now()).RTP.NACK->NackEmittedCount, 1u);
}

// A new generation starts its NACK and FEC sums from nothing.
TEST_F(RTPWiringTest, NextGenerationStartsItsSumsAtZero) {
  openForward(gcs_.sock.localPort());
  ASSERT_TRUE(server_.WaitFor([](auto& all) { return !OfType(all, 2).empty(); }));
  serverTunnelData(kTunnel, fecOver(0, 0xC000, 900));
  ASSERT_TRUE(WaitUntil([&] {
    return client_->Status(clock_.Now()).RTP.FEC->FECPacketsReceived == 1;
  }, 5000));
  control(18, u16(kTunnel));
  EXPECT_EQ(client_->Status(clock_.Now()).RTP.FEC->FECPacketsReceived, 1u);
  rebuild();
  EXPECT_EQ(client_->Status(clock_.Now()).RTP.FEC->FECPacketsReceived, 0u);
}

}  // namespace
}  // namespace quibo::clientrun::testing::rtp_wiring_test
