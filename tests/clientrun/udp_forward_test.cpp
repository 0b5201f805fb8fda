#include "clientrun/udp_forward.h"

#include <gtest/gtest.h>

#include <QHostAddress>
#include <QUdpSocket>
#include <QVariant>
#include <algorithm>
#include <map>
#include <cerrno>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "base/bounded_queue.h"
#include "base/clock.h"
#include "base/scope.h"
#include "base/socket_error.h"
#include "clientrun/rtp_splice.h"
#include "clilog/clilog.h"
#include "fec/ulpfec_encoder.h"
#include "rtpmon/rtpmon.h"
#include "support/ffmpeg_peer.h"
#include "support/rtp_packet.h"
#include "support/rtp_stream_file.h"
#include "support/tools.h"

namespace quibo::clientrun {
namespace {

using fec::testing::Cover;
using fec::testing::EncodeFEC;
using testsupport::BuildRTP;
using testsupport::PatternPayload;
using testsupport::RTPSpec;
using testsupport::WaitUntil;

constexpr std::uint32_t kVideoSSRC = 0x0A0B0C0D;
constexpr std::uint32_t kSessionID = 0x51E55104;

Bytes Media(std::uint16_t seq, std::size_t len = 200, std::uint32_t ssrc = kVideoSSRC,
            std::uint8_t pt = 96) {
  RTPSpec s;
  s.seq = seq;
  s.ssrc = ssrc;
  s.payload_type = pt;
  s.timestamp = 90000u + 3000u * seq;
  s.marker = seq % 4 == 3;
  s.payload = PatternPayload(len, seq ^ ssrc);
  return BuildRTP(s);
}

// An FEC packet protecting sources[i] = sn_base + i under mask.
Bytes FEC(const std::vector<Bytes>& sources, std::uint16_t sn_base, std::uint16_t mask,
          std::uint16_t fec_seq, std::uint32_t ssrc = kVideoSSRC) {
  auto spec = Cover(sn_base, mask);
  spec.seq = fec_seq;
  spec.ssrc = ssrc;
  return EncodeFEC(sources, spec);
}

// The ground station: a loopback socket with a large buffer that keeps every datagram.
class GroundStation {
 public:
  explicit GroundStation(quint16 port = 0) {
    sock_.bind(QHostAddress(QHostAddress::LocalHost), port);
    sock_.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, QVariant(8 * 1024 * 1024));
    QObject::connect(&sock_, &QUdpSocket::readyRead, &sock_, [this] {
      while (sock_.hasPendingDatagrams()) {
        Bytes b(static_cast<std::size_t>(std::max<qint64>(sock_.pendingDatagramSize(), 0)));
        const qint64 n =
            sock_.readDatagram(reinterpret_cast<char*>(b.data()), static_cast<qint64>(b.size()));
        if (n < 0) break;
        b.resize(static_cast<std::size_t>(n));
        got.push_back(std::move(b));
      }
    });
  }
  quint16 Port() const { return sock_.localPort(); }
  bool WaitFor(std::size_t n) {
    return WaitUntil([&] { return got.size() >= n; });
  }
  std::vector<Bytes> got;

 private:
  QUdpSocket sock_;
};

struct Tunnel {
  ScopePtr scope;
  std::shared_ptr<BoundedQueue<Bytes>> inbound = std::make_shared<BoundedQueue<Bytes>>(1024);
  std::shared_ptr<std::atomic<bool>> observed = std::make_shared<std::atomic<bool>>(false);
  GroundStation gcs;
  std::vector<Bytes> nacks;
  std::unique_ptr<UDPForward> fwd;

  void Push(const Bytes& b) { ASSERT_TRUE(inbound->TryPush(b)); }
  void PushAll(const std::vector<Bytes>& v) {
    for (const Bytes& b : v) Push(b);
  }
  // Everything queued has been handled (the forward drains from the event loop).
  bool Drained() {
    return WaitUntil([&] { return inbound->Size() == 0; });
  }
};

class UDPForwardTest : public ::testing::Test {
 protected:
  void SetUp() override { clilog::SetOutput([](std::string_view) {}); }
  void TearDown() override {
    session->Cancel();
    clilog::SetOutput(nullptr);
  }

  std::unique_ptr<Tunnel> Open(UDPForwardOptions opts, std::uint16_t id = 7,
                               const Clock* clk = nullptr) {
    auto t = std::make_unique<Tunnel>();
    t->scope = session->NewChild();
    UDPForwardParams p;
    p.scope = t->scope;
    p.tunnelID = id;
    p.localPort = t->gcs.Port();
    p.inbound = t->inbound;
    p.observed = t->observed;
    p.opts = std::move(opts);
    p.monitor = monitor.get();
    Tunnel* raw = t.get();
    p.sendNack = [raw](ByteView b) -> Result<void> {
      raw->nacks.emplace_back(b.begin(), b.end());
      return {};
    };
    p.clock = clk ? clk : &clock;
    p.splices = splices;
    auto f = startUDPForward(std::move(p));
    EXPECT_TRUE(f.has_value());
    if (f) t->fwd = std::move(*f);
    return t;
  }

  static UDPForwardOptions Opts(std::uint8_t fecPT = 124, bool nack = false,
                                std::chrono::nanoseconds buffer = {}) {
    UDPForwardOptions o;
    o.FECPayloadType = fecPT;
    o.EnableNACK = nack;
    o.NACKSenderSSRC = kSessionID;
    o.RTPBuffer = buffer;
    return o;
  }

  FakeClock clock;
  ScopePtr session = Scope::NewRoot();
  std::shared_ptr<SpliceTable> splices;  // set: forwards splice their port's stream
  std::unique_ptr<rtpmon::Monitor> monitor =
      rtpmon::NewWithOptions("client", rtpmon::Options{}, clock);
};

// Whatever is not an FEC packet of this tunnel reaches the ground station byte for byte and in
// order, with and without the jitter buffer's oversized-packet path.
TEST_F(UDPForwardTest, NonFECDatagramsPassUnchanged) {
  Bytes nonV2 = Media(5);
  nonV2[0] = 0x40;  // version 1
  Bytes oversized = Media(6, 3000);
  Bytes fecWhenOff = Media(9, 80, kVideoSSRC, 124);
  struct Case {
    const char* name;
    std::uint8_t fecPT;
    std::vector<Bytes> in;
  } cases[] = {
      {"plain RTP", 124, {Media(1), Media(2), Media(3)}},
      {"short", 124, {Bytes{0x80, 0x60, 0x00}, Bytes{0x80}, Bytes(11, 0x80)}},
      {"other version", 124, {nonV2}},
      {"oversized", 124, {oversized, Media(7, 1460)}},
      {"RTCP", 124,
       {testsupport::BuildRTCPSenderReport(kVideoSSRC, 0xE1234567'89ABCDEFull, 1, 2, 3),
        testsupport::BuildRTCPReceiverReport(kVideoSSRC)}},
      {"FEC payload type with FEC off", 0, {fecWhenOff}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = Open(Opts(c.fecPT));
    t->PushAll(c.in);
    ASSERT_TRUE(t->gcs.WaitFor(c.in.size()));
    EXPECT_EQ(t->gcs.got, c.in);
    EXPECT_TRUE(t->observed->load());
  }
}

TEST_F(UDPForwardTest, QueuedBeforeStartIsForwarded) {
  auto t = std::make_unique<Tunnel>();
  t->scope = session->NewChild();
  t->Push(Media(1));
  t->Push(Media(2));
  UDPForwardParams p;
  p.scope = t->scope;
  p.localPort = t->gcs.Port();
  p.inbound = t->inbound;
  p.opts = Opts();
  p.clock = &clock;
  auto f = startUDPForward(std::move(p));
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE(t->gcs.WaitFor(2));
  EXPECT_EQ(t->gcs.got, (std::vector<Bytes>{Media(1), Media(2)}));
}

// A lost packet comes back from the FEC packet in its place; FEC packets themselves never reach
// the ground station, and the rebuilt packet withdraws the pending retransmission request.
TEST_F(UDPForwardTest, LostPacketIsRebuiltFromFEC) {
  auto t = Open(Opts(124, /*nack=*/true));
  std::vector<Bytes> src;
  for (std::uint16_t s = 10; s < 14; ++s) src.push_back(Media(s, 100 + s * 7));
  // The first FEC packet makes the decoder; it protects nothing the window holds.
  t->Push(FEC({Media(0), Media(1)}, 0, 0xC000, 500));
  t->Push(src[0]);
  t->Push(src[1]);
  t->Push(src[3]);  // 12 is lost
  ASSERT_TRUE(t->gcs.WaitFor(3));
  ASSERT_EQ(t->fwd->emitter()->Stats().QueueDepth, 1u);  // 12 awaits its NACK

  t->Push(FEC(src, 10, 0xF000, 501));
  ASSERT_TRUE(t->gcs.WaitFor(4));
  EXPECT_EQ(t->gcs.got, (std::vector<Bytes>{src[0], src[1], src[3], src[2]}));

  const UDPForwardStatus s = t->fwd->Status();
  EXPECT_EQ(s.FECPacketsReceived, 2u);
  EXPECT_EQ(s.FECRecoveredOK, 1u);
  EXPECT_EQ(s.FECRecoveredFailed, 1u);  // the first one met an empty window
  EXPECT_EQ(t->fwd->emitter()->Stats().CancelledByReorder, 1u);
  EXPECT_EQ(t->fwd->emitter()->Stats().QueueDepth, 0u);
  EXPECT_EQ(monitor->LateArrivals(), 1u);
}

// The first FEC packet meets an empty window. When it protects a single packet, the decoder
// "rebuilds" it: that packet must go out only if it never arrived, or the ground station gets a
// packet twice in a row (ffmpeg then takes its payload twice and spoils the frames up to the
// next keyframe).
TEST_F(UDPForwardTest, FirstFECPacketRebuildsOnlyWhatNeverArrived) {
  struct Case {
    const char* name;
    bool arrived;  // the protected packet passed before the FEC packet
    std::uint64_t rebuilt;
  };
  for (const Case& c : {Case{"passed", true, 0}, Case{"lost", false, 1}}) {
    SCOPED_TRACE(c.name);
    auto t = Open(Opts());
    const Bytes p40 = Media(40, 180);
    t->Push(Media(39));
    if (c.arrived) t->Push(p40);
    t->Push(FEC({p40}, 40, 0x8000, 700));
    t->Push(Media(41));
    ASSERT_TRUE(WaitUntil([&] { return !t->gcs.got.empty() && t->gcs.got.back() == Media(41); }));
    // Once, in order: received or rebuilt in the FEC packet's place.
    EXPECT_EQ(t->gcs.got, (std::vector<Bytes>{Media(39), p40, Media(41)}));
    EXPECT_EQ(t->fwd->Status().FECRecoveredOK, c.rebuilt);
  }
}

// FEC packets sent in the media's own numbering (GStreamer's rtpulpfecenc): groups of four media
// packets, each followed by the FEC packet protecting it. Their numbers are present, not lost
// (the first ones too, once the numbering is recognised); they never reach the ground station;
// the loss figures count media packets only.
TEST_F(UDPForwardTest, FECInTheMediaNumberingIsNotCountedAsLost) {
  struct Case {
    const char* name;
    std::set<std::uint16_t> lost;  // media numbers lost on the way
    std::uint64_t wantLost;        // the monitor's lost packets in the end
    std::uint64_t wantRebuilt;
  } cases[] = {
      {"no loss", {}, 0, 0},
      {"one loss per group, rebuilt", {1002, 1008}, 0, 2},
      {"two losses in a group", {1006, 1007}, 2, 0},
  };
  constexpr std::uint16_t base = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    monitor = rtpmon::NewWithOptions("client", rtpmon::Options{}, clock);
    auto t = Open(Opts(124, /*nack=*/true));
    // The decoder starts at the first FEC packet, before the stream: it protects two packets
    // never seen.
    t->Push(FEC({Media(base - 3), Media(base - 2)}, base - 3, 0xC000, base - 1));
    std::vector<Bytes> delivered;
    for (std::uint16_t g = 0; g < 4; ++g) {
      const std::uint16_t first = static_cast<std::uint16_t>(base + 5 * g);
      std::vector<Bytes> group;
      for (std::uint16_t i = 0; i < 4; ++i) group.push_back(Media(first + i, 150 + 9 * i));
      for (const Bytes& m : group) {
        if (!c.lost.count(GetU16(m.data() + 2))) t->Push(m);
      }
      t->Push(FEC(group, first, 0xF000, static_cast<std::uint16_t>(first + 4)));
      delivered.insert(delivered.end(), group.begin(), group.end());
    }
    // One more media packet closes the last FEC packet's number.
    t->Push(Media(base + 20));
    ASSERT_TRUE(t->Drained());
    const std::size_t want = delivered.size() + 1 - c.lost.size() + c.wantRebuilt;
    ASSERT_TRUE(t->gcs.WaitFor(want));
    for (const Bytes& got : t->gcs.got) EXPECT_NE(got[1] & 0x7F, 124) << "an FEC packet went out";
    EXPECT_EQ(t->gcs.got.size(), want);
    const auto st = monitor->GetStats();
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(st.at(kVideoSSRC).LostPackets, c.wantLost);
    EXPECT_EQ(st.at(kVideoSSRC).TotalPackets, want);  // media only
    // Gaps not made good: the status' "unrecovered" figure.
    EXPECT_EQ(monitor->GapsDetected() - monitor->LateArrivals(), c.wantLost == 0 ? 0u : 1u);
    EXPECT_TRUE(t->fwd->fec().SharedNumbering());
    EXPECT_EQ(t->fwd->Status().FECRecoveredOK, c.wantRebuilt);
    // No request names an FEC packet's number.
    EXPECT_EQ(t->fwd->emitter()->Stats().QueueDepth, c.wantLost);
    t->scope->Cancel();
  }
}

// A stream the way GStreamer's rtpulpfecenc numbers it: frames one interval (3600) apart, each
// frame's FEC packets right after its last packet (marker), with the frame's timestamp, in the
// media's numbering. frames[i] = {packets, FEC packets (each protects the whole frame)}.
struct SharedFrame {
  int packets;
  int fec;
};
struct SharedPacket {
  Bytes bytes;
  bool fec = false;
};
std::vector<SharedPacket> SharedStream(const std::vector<SharedFrame>& frames,
                                       std::uint16_t first = 2000) {
  std::vector<SharedPacket> out;
  std::uint16_t seq = first;
  for (std::size_t f = 0; f < frames.size(); ++f) {
    const std::uint32_t ts = 90000u + 3600u * static_cast<std::uint32_t>(f);
    const std::uint16_t base = seq;
    std::vector<Bytes> media;
    for (int i = 0; i < frames[f].packets; ++i) {
      RTPSpec m;
      m.seq = seq++;
      m.ssrc = kVideoSSRC;
      m.payload_type = 96;
      m.timestamp = ts;
      m.marker = i + 1 == frames[f].packets;
      m.payload = PatternPayload(120 + 7 * static_cast<std::size_t>(i), m.seq);
      media.push_back(BuildRTP(m));
      out.push_back({media.back(), false});
    }
    const auto mask = static_cast<std::uint16_t>(0xFFFF0000u >> frames[f].packets);
    for (int k = 0; k < frames[f].fec; ++k) {
      Bytes fec = FEC(media, base, mask, seq++);
      PutU32(fec.data() + 4, ts);
      out.push_back({std::move(fec), true});
    }
  }
  return out;
}

// Losses in a numbering shared with FEC: what the monitor (the "lost" and "unrecovered"
// figures) counts against what the ground station misses. A lost FEC packet is no lost video;
// whatever may have held media counts as lost. Every case starts with seven one-packet frames,
// every second one with FEC, so that the numbering is recognised and the frame interval seen;
// the numbers dropped are indexes into the rest.
TEST_F(UDPForwardTest, LostFECPacketsOfTheMediaNumberingAreNoLostVideo) {
  const std::vector<SharedFrame> lead = {{1, 0}, {1, 1}, {1, 0}, {1, 1}, {1, 0}, {1, 1}, {1, 0}};
  struct Case {
    const char* name;
    std::vector<SharedFrame> frames;
    std::set<std::size_t> drop;  // indexes into the packets of frames
    std::uint64_t wantLost;      // media packets the ground station misses, but for the unsure
    std::uint64_t wantRebuilt;
  } cases[] = {
      {"an FEC packet between one-packet frames", {{1, 1}, {1, 0}}, {1}, 0, 0},
      {"a whole one-packet frame", {{1, 0}, {1, 0}, {1, 0}}, {1}, 1, 0},
      {"one of two FEC packets of a frame", {{1, 2}, {1, 0}}, {1}, 0, 0},
      {"a key frame's FEC packet, then a one-packet frame", {{5, 1}, {1, 0}}, {5}, 0, 0},
      {"a one-packet frame rebuilt", {{1, 1}, {1, 0}}, {0}, 0, 1},
      {"a key frame's first packet rebuilt", {{1, 0}, {5, 1}, {1, 0}}, {1}, 0, 1},
      {"the first packet of a two-packet frame, rebuilt after it was taken for FEC",
       {{1, 0}, {2, 1}, {1, 0}}, {1}, 0, 1},
      {"the first two of a three-packet frame, beyond repair after they were taken for FEC",
       {{1, 0}, {3, 1}, {1, 0}}, {1, 2}, 2, 0},
      {"a key frame's first packet and its FEC packet", {{1, 0}, {5, 1}, {1, 0}}, {1, 6}, 1, 0},
      // Unsure: an FEC packet, or the first packet of the key frame after it.
      {"an FEC packet before a key frame counts as lost", {{1, 1}, {5, 0}, {1, 0}}, {1}, 1, 0},
      {"a one-packet frame with its FEC packet counts as two", {{1, 0}, {1, 1}, {1, 0}, {1, 0}}, {1, 2}, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    monitor = rtpmon::NewWithOptions("client", rtpmon::Options{}, clock);
    auto t = Open(Opts(124));
    std::vector<SharedFrame> frames = lead;
    frames.insert(frames.end(), c.frames.begin(), c.frames.end());
    const std::vector<SharedPacket> stream = SharedStream(frames);
    const std::size_t skip = SharedStream(lead).size();
    std::size_t sent = 0;
    for (std::size_t i = 0; i < stream.size(); ++i) {
      if (i >= skip && c.drop.count(i - skip)) continue;
      t->Push(stream[i].bytes);
      sent += stream[i].fec ? 0 : 1;
    }
    ASSERT_TRUE(t->Drained());
    ASSERT_TRUE(t->gcs.WaitFor(sent + c.wantRebuilt));
    EXPECT_TRUE(t->fwd->fec().SharedNumbering());
    EXPECT_EQ(t->fwd->Status().FECRecoveredOK, c.wantRebuilt);
    const auto st = monitor->GetStats();
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(st.at(kVideoSSRC).LostPackets, c.wantLost);
    EXPECT_EQ(st.at(kVideoSSRC).TotalPackets, sent + c.wantRebuilt);
    // The status' "unrecovered" figure: gaps not made good.
    EXPECT_EQ(monitor->GapsDetected() - monitor->LateArrivals(), c.wantLost == 0 ? 0u : 1u);
    t->scope->Cancel();
  }
}

// Two tunnels of one generation: a packet that arrived on the other tunnel must never fill the
// hole of this one, or foreign bytes are XORed into a "repaired" packet.
TEST_F(UDPForwardTest, OtherTunnelNeverRepairsThisOne) {
  auto video = Open(Opts(), 1);
  auto audio = Open(Opts(), 2);
  std::vector<Bytes> src;
  for (std::uint16_t s = 10; s < 14; ++s) src.push_back(Media(s, 120));
  const Bytes foreign13 = Media(13, 60, 0xA0D10000, 111);

  // Each tunnel's first FEC packet protects two packets it never saw, so it rebuilds nothing.
  video->Push(FEC({Media(0), Media(1)}, 0, 0xC000, 900));
  audio->Push(FEC({Media(0, 60, 0xA0D10000), Media(1, 60, 0xA0D10000)}, 0, 0xC000, 901,
                  0xA0D10000));
  ASSERT_TRUE(video->Drained() && audio->Drained());
  audio->Push(foreign13);
  ASSERT_TRUE(audio->gcs.WaitFor(1));
  video->Push(src[0]);
  video->Push(src[1]);  // 12 and 13 lost on the video tunnel
  video->Push(FEC(src, 10, 0xF000, 902));
  ASSERT_TRUE(video->Drained());
  ASSERT_TRUE(video->gcs.WaitFor(2));

  // Two of the protected packets are missing here, so nothing can be rebuilt.
  EXPECT_EQ(video->fwd->Status().FECRecoveredOK, 0u);
  EXPECT_EQ(audio->gcs.got, std::vector<Bytes>{foreign13});
  // A stray rebuilt packet would be on its way; let it arrive before looking.
  video->Push(Media(20));
  ASSERT_TRUE(video->gcs.WaitFor(3));
  EXPECT_EQ(video->gcs.got, (std::vector<Bytes>{src[0], src[1], Media(20)}));
}

// RTCP shares the tunnel: forwarded as it came, never taken for RTP by the FEC stage, the loss
// monitor or the NACK emitter.
TEST_F(UDPForwardTest, RTCPSkipsMonitorFECAndNACK) {
  // With this FEC type, a sender report (second byte 200 = marker + type 72) reads as FEC.
  auto t = Open(Opts(72, /*nack=*/true));
  const Bytes sr = testsupport::BuildRTCPSenderReport(kVideoSSRC, 0xE1234567'89ABCDEFull, 1, 2, 3);
  const Bytes rr = testsupport::BuildRTCPReceiverReport(kVideoSSRC);  // bytes 2-3 read 1
  t->Push(sr);
  ASSERT_TRUE(t->gcs.WaitFor(1));
  EXPECT_FALSE(t->fwd->fec().HasDecoder());
  EXPECT_EQ(t->fwd->Status().FECPacketsReceived, 0u);
  EXPECT_TRUE(monitor->GetStats().empty());  // the NTP seconds make no stream

  t->Push(Media(0));
  t->Push(Media(2));  // 1 is lost and waits for its NACK
  ASSERT_TRUE(t->gcs.WaitFor(3));
  ASSERT_EQ(t->fwd->emitter()->Stats().QueueDepth, 1u);
  t->Push(rr);
  ASSERT_TRUE(t->gcs.WaitFor(4));
  EXPECT_EQ(t->fwd->emitter()->Stats().QueueDepth, 1u);  // not withdrawn by the report
  EXPECT_EQ(t->fwd->emitter()->Stats().CancelledByReorder, 0u);
  EXPECT_EQ(t->gcs.got, (std::vector<Bytes>{sr, Media(0), Media(2), rr}));
  ASSERT_EQ(monitor->GetStats().size(), 1u);
  EXPECT_EQ(monitor->GetStats().begin()->first, kVideoSSRC);
  EXPECT_EQ(t->fwd->Status().RTCP, 2u);
}

// A gap goes back to the server as one Generic NACK naming the media stream and the missing
// numbers, sent through the tunnel's sender once the reorder window has passed.
TEST_F(UDPForwardTest, GapIsRequestedThroughSender) {
  auto o = Opts(124, /*nack=*/true);
  o.NACKReorderWindow = std::chrono::milliseconds(40);
  auto t = Open(o);
  t->PushAll({Media(100), Media(101), Media(104)});
  ASSERT_TRUE(t->gcs.WaitFor(3));
  t->fwd->emitter()->tick(clock.Now());
  EXPECT_TRUE(t->nacks.empty());  // still within the reorder window
  clock.Advance(std::chrono::milliseconds(40));
  t->fwd->emitter()->tick(clock.Now());
  ASSERT_EQ(t->nacks.size(), 1u);
  const Bytes& n = t->nacks[0];
  ASSERT_EQ(n.size(), 16u);
  EXPECT_EQ(n[0], 0x81);  // version 2, FMT 1
  EXPECT_EQ(n[1], 205);
  EXPECT_EQ(GetU32(n.data() + 4), kSessionID);
  EXPECT_EQ(GetU32(n.data() + 8), kVideoSSRC);
  EXPECT_EQ(GetU16(n.data() + 12), 102);     // PID
  EXPECT_EQ(GetU16(n.data() + 14), 0x0001);  // and 103
  const UDPForwardStatus s = t->fwd->Status();
  EXPECT_EQ(s.NacksEmitted, 1u);
  EXPECT_EQ(s.NackSeqsRequested, 2u);
}

TEST_F(UDPForwardTest, NoEmitterWhenNACKIsOff) {
  auto t = Open(Opts(124, /*nack=*/false));
  t->PushAll({Media(1), Media(5)});
  ASSERT_TRUE(t->gcs.WaitFor(2));
  EXPECT_EQ(t->fwd->emitter(), nullptr);
  EXPECT_EQ(t->fwd->Status().NacksEmitted, 0u);
  EXPECT_EQ(monitor->GapsDetected(), 1u);
}

// A loss on every third packet with a server that refuses every NACK: the forward keeps pace,
// every packet reaches the ground station and the queue never backs up to dropping.
TEST_F(UDPForwardTest, NACKFloodNeverStallsTheReader) {
  auto o = Opts(124, /*nack=*/true);
  o.NACKReorderWindow = std::chrono::milliseconds(1);
  auto t = std::make_unique<Tunnel>();
  t->scope = session->NewChild();
  std::uint64_t attempts = 0;
  UDPForwardParams p;
  p.scope = t->scope;
  p.localPort = t->gcs.Port();
  p.inbound = t->inbound;
  p.opts = o;
  p.monitor = monitor.get();
  p.sendNack = [&attempts](ByteView) -> Result<void> {
    ++attempts;
    return Error::New("write: no buffer space available");
  };
  p.clock = &SystemClock();
  auto f = startUDPForward(std::move(p));
  ASSERT_TRUE(f.has_value());

  std::vector<Bytes> sent;
  std::uint16_t seq = 0;
  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < 300; ++i, ++seq) {
      if (seq % 3 == 2) continue;
      sent.push_back(Media(seq, 64));
      t->Push(sent.back());
    }
    ASSERT_TRUE(t->Drained());
  }
  ASSERT_TRUE(t->gcs.WaitFor(sent.size()));
  EXPECT_EQ(t->gcs.got, sent);
  EXPECT_EQ(t->inbound->Dropped(), 0u);
  ASSERT_TRUE(WaitUntil([&] { return attempts > 0; }));
  EXPECT_EQ((*f)->Status().NackSendErrors, attempts);
}

// The jitter writer holds every packet for the delay on the injected clock, then writes it
// whole, however long it is.
TEST_F(UDPForwardTest, JitterWriterReleasesAtDelayAndKeepsLargeDatagramsWhole) {
  auto t = Open(Opts(124, false, std::chrono::milliseconds(100)));
  JitterWriter* jw = t->fwd->jitter();
  ASSERT_NE(jw, nullptr);
  const Bytes big = Media(1, 3000);
  const Bytes normal = Media(2, 1200);
  t->PushAll({big, normal});
  ASSERT_TRUE(t->Drained());
  EXPECT_TRUE(jw->Armed());
  clock.Advance(std::chrono::milliseconds(50));
  const Bytes later = Media(3, 1400);
  t->Push(later);
  ASSERT_TRUE(t->Drained());

  clock.Advance(std::chrono::milliseconds(49));
  jw->runJitterWriter();
  EXPECT_EQ(jw->Buffer().Released(), 0u);
  clock.Advance(std::chrono::milliseconds(1));
  jw->runJitterWriter();
  EXPECT_EQ(jw->Buffer().Released(), 2u);
  ASSERT_TRUE(t->gcs.WaitFor(2));
  EXPECT_EQ(t->gcs.got, (std::vector<Bytes>{big, normal}));
  EXPECT_TRUE(jw->Armed());  // for the third

  clock.Advance(std::chrono::milliseconds(50));
  jw->runJitterWriter();
  ASSERT_TRUE(t->gcs.WaitFor(3));
  EXPECT_EQ(t->gcs.got.back(), later);
  EXPECT_FALSE(jw->Armed());
}

// With nothing listening on the local port, the writes are refused; the log line says so in the
// system's words (Qt's own text for it is "Unknown error").
TEST(JitterWriterErrors, ARefusedWriteIsLoggedWithTheSystemsText) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows reports refusals on reads only";
#endif
  clilog::CaptureSink log;
  FakeClock clock;
  QUdpSocket gone;
  ASSERT_TRUE(gone.bind(QHostAddress(QHostAddress::LocalHost), 0));
  const quint16 port = gone.localPort();
  gone.close();
  QUdpSocket sock;
  sock.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
  ASSERT_EQ(sock.state(), QAbstractSocket::ConnectedState);
  ScopePtr scope = Scope::NewRoot();
  JitterWriter jw(scope, std::chrono::milliseconds(0), sock, "server->local", clock,
                  std::chrono::hours(1));
  // No event loop runs here, so each refusal waits on the socket for the next write.
  for (std::uint16_t seq = 1; seq < 50 && jw.WriteErrors() == 0; ++seq) {
    jw.Enqueue(Media(seq));
    jw.runJitterWriter();
  }
  ASSERT_GT(jw.WriteErrors(), 0u) << "no write was refused";
  const auto lines = log.Messages();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "RTP server->local write error: " + SystemErrorText(ECONNREFUSED)),
            lines.end())
      << (lines.empty() ? "" : lines.back());
  scope->Cancel();
}

// On the real clock the writer's own timer does the releasing.
TEST_F(UDPForwardTest, JitterWriterTimerReleasesOnItsOwn) {
  auto t = Open(Opts(124, false, std::chrono::milliseconds(20)), 7, &SystemClock());
  const std::vector<Bytes> in{Media(1, 2500), Media(2), Media(3)};
  t->PushAll(in);
  ASSERT_TRUE(t->gcs.WaitFor(3));
  EXPECT_EQ(t->gcs.got, in);
}

TEST_F(UDPForwardTest, CancelledTunnelForwardsNothing) {
  auto t = Open(Opts());
  t->Push(Media(1));
  ASSERT_TRUE(t->gcs.WaitFor(1));
  t->scope->Cancel();
  t->Push(Media(2));
  t->fwd->relayUDPForwardFromChan();
  EXPECT_EQ(t->fwd->Status().Datagrams, 1u);
  EXPECT_FALSE(t->fwd->localConn()->isOpen());
}

// A stream protected by GStreamer's rtpulpfecenc (committed capture), with the first media packet
// of every frame that carries FEC dropped: what reaches the ground station is original media only,
// byte for byte, the dropped packets among it as far as FEC could rebuild them.
TEST_F(UDPForwardTest, GStreamerFECStreamIsRepairedWithoutStrayBytes) {
  auto packets =
      testsupport::ReadRTPStreamFile(QString(QUIBO_SOURCE_DIR "/tests/fixtures/fec/p25.rtps"));
  ASSERT_TRUE(packets.has_value()) << packets.error().Message();
  auto isFEC = [](const Bytes& p) { return (p[1] & 0x7F) == 124; };

  std::set<std::size_t> dropped;
  std::size_t frameStart = SIZE_MAX;
  for (std::size_t i = 0; i < packets->size(); ++i) {
    const Bytes& p = (*packets)[i];
    if (isFEC(p)) {
      if (frameStart != SIZE_MAX) dropped.insert(frameStart);
      frameStart = SIZE_MAX;
    } else if (frameStart == SIZE_MAX && (i == 0 || isFEC((*packets)[i - 1]) ||
                                          ((*packets)[i - 1][1] & 0x80))) {
      frameStart = i;
    }
  }
  ASSERT_GT(dropped.size(), 2u);

  auto t = Open(Opts(124, /*nack=*/true));
  std::map<std::uint16_t, Bytes> media;
  std::size_t sent = 0;
  for (std::size_t i = 0; i < packets->size(); ++i) {
    const Bytes& p = (*packets)[i];
    if (!isFEC(p)) media[GetU16(p.data() + 2)] = p;
    if (dropped.count(i)) continue;
    t->Push(p);
    sent += isFEC(p) ? 0 : 1;
    if (t->inbound->Size() > 512) {
      ASSERT_TRUE(t->Drained());
    }
  }
  const std::uint64_t rebuilt = [&] {
    EXPECT_TRUE(t->Drained());
    return t->fwd->Status().FECRecoveredOK;
  }();
  ASSERT_GT(rebuilt, 0u);
  ASSERT_TRUE(t->gcs.WaitFor(sent + rebuilt));

  std::set<std::uint16_t> seen;
  for (const Bytes& got : t->gcs.got) {
    ASSERT_GE(got.size(), 12u);
    const std::uint16_t seq = GetU16(got.data() + 2);
    ASSERT_TRUE(media.count(seq)) << "FEC packet " << seq << " reached the ground station";
    EXPECT_EQ(got, media[seq]) << "packet " << seq << " differs from the original";
    EXPECT_TRUE(seen.insert(seq).second) << "packet " << seq << " forwarded twice";
  }
  EXPECT_EQ(t->gcs.got.size(), sent + rebuilt);
}

// One packet of a camera session: the header fields given, a payload that depends on seed.
Bytes SessionPacket(std::uint32_t ssrc, std::uint16_t seq, std::uint32_t ts, std::uint32_t seed) {
  RTPSpec s;
  s.seq = seq;
  s.ssrc = ssrc;
  s.timestamp = ts;
  s.payload = PatternPayload(120, seed);
  return BuildRTP(s);
}

// A camera redial in the middle of a tunnel: the second session (other SSRC, numbers and
// timestamps, with a loss that FEC repairs) reaches the ground station as the first one's
// continuation, while FEC, NACK and the loss monitor work on the numbers as they came.
TEST_F(UDPForwardTest, ANewCameraSessionContinuesTheGroundStationsStream) {
  splices = NewSpliceTable();
  auto t = Open(Opts(124, /*nack=*/true));
  constexpr std::uint32_t kSecond = 0xB0B0B0B0;
  std::vector<Bytes> first, second;
  for (std::uint16_t i = 0; i < 4; ++i) first.push_back(SessionPacket(kVideoSSRC, 100 + i, 7000 + 3000u * i, i));
  for (std::uint16_t i = 0; i < 4; ++i) second.push_back(SessionPacket(kSecond, 40000 + i, 555 + 3000u * i, 50 + i));
  t->PushAll(first);
  ASSERT_TRUE(t->gcs.WaitFor(4));
  clock.Advance(std::chrono::seconds(1));  // the redial took a second: 90000 ticks
  t->Push(FEC({Media(0), Media(1)}, 0, 0xC000, 900, kSecond));  // makes the decoder
  t->Push(second[0]);
  t->Push(second[1]);
  t->Push(second[3]);  // 40002 is lost
  ASSERT_TRUE(t->gcs.WaitFor(7));
  ASSERT_EQ(t->fwd->emitter()->Stats().QueueDepth, 1u);  // asked for under its own number
  t->Push(FEC(second, 40000, 0xF000, 901, kSecond));
  ASSERT_TRUE(t->gcs.WaitFor(8));

  const std::uint32_t lastTs = 7000 + 3000u * 3;
  std::vector<Bytes> want = first;
  for (int i : {0, 1, 3, 2}) {
    want.push_back(SessionPacket(kVideoSSRC, static_cast<std::uint16_t>(104 + i),
                                 lastTs + 90000 + 3000u * static_cast<std::uint32_t>(i),
                                 50u + static_cast<std::uint32_t>(i)));
  }
  EXPECT_EQ(t->gcs.got, want);
  EXPECT_EQ(t->fwd->Status().FECRecoveredOK, 1u);
  EXPECT_EQ(t->fwd->emitter()->Stats().CancelledByReorder, 1u);
  EXPECT_EQ(monitor->GetStats().count(kSecond), 1u);  // the monitor saw the camera's SSRC
}

// RTCP multiplexed on the stream's port follows the splice: the current session's sender report
// speaks for the stream's SSRC with its RTP time moved like the media's; an earlier session's is
// dropped.
TEST_F(UDPForwardTest, SenderReportsFollowTheSplicedStream) {
  splices = NewSpliceTable();
  auto media = Open(Opts(0), 7);
  constexpr std::uint32_t kSecond = 0xC0C0C0C0;
  media->Push(SessionPacket(kVideoSSRC, 10, 1000, 1));
  ASSERT_TRUE(media->gcs.WaitFor(1));
  clock.Advance(std::chrono::milliseconds(10));  // less than a frame: one frame's step
  media->Push(SessionPacket(kSecond, 900, 50000, 2));
  media->Push(testsupport::BuildRTCPSenderReport(kSecond, 0x1111222233334444ull, 50000 + 90, 5, 600));
  media->Push(testsupport::BuildRTCPSenderReport(kVideoSSRC, 0x1111222233334444ull, 1000, 5, 600));
  media->Push(SessionPacket(kSecond, 901, 53000, 3));
  ASSERT_TRUE(media->gcs.WaitFor(4));
  ASSERT_TRUE(media->Drained());
  ASSERT_EQ(media->gcs.got.size(), 4u);  // the first session's late report is dropped
  EXPECT_EQ(media->gcs.got[2],
            testsupport::BuildRTCPSenderReport(kVideoSSRC, 0x1111222233334444ull, 1000 + 3000 + 90, 5, 600));
  EXPECT_EQ(media->gcs.got[3], SessionPacket(kVideoSSRC, 12, 1000 + 3000 + 3000, 3));
}

// A relay restart: the next generation's forward on the same port (same splices, as Start keeps
// them for its run) carries the stream on where the last generation's left it.
TEST_F(UDPForwardTest, TheNextGenerationsForwardContinuesTheStream) {
  splices = NewSpliceTable();
  auto t = Open(Opts(0), 7);
  t->Push(SessionPacket(kVideoSSRC, 500, 10, 1));
  t->Push(SessionPacket(kVideoSSRC, 501, 3010, 2));
  ASSERT_TRUE(t->gcs.WaitFor(2));
  t->scope->Cancel();  // the generation ends
  t->fwd.reset();

  clock.Advance(std::chrono::milliseconds(500));
  auto queue = std::make_shared<BoundedQueue<Bytes>>(1024);
  UDPForwardParams p;
  p.scope = session->NewChild();
  p.tunnelID = 41;
  p.localPort = t->gcs.Port();
  p.inbound = queue;
  p.opts = Opts(0);
  p.clock = &clock;
  p.splices = splices;
  auto next = startUDPForward(std::move(p));
  ASSERT_TRUE(next.has_value());
  constexpr std::uint32_t kNextSSRC = 0x0DDBA11;
  ASSERT_TRUE(queue->TryPush(SessionPacket(kNextSSRC, 7, 123456, 3)));
  ASSERT_TRUE(t->gcs.WaitFor(3));
  EXPECT_EQ(t->gcs.got[2], SessionPacket(kVideoSSRC, 502, 3010 + 45000, 3));
}

// RTCP on the port next to the stream's (RTP on P, RTCP on P + 1) follows the stream on P.
TEST_F(UDPForwardTest, RTCPOnTheNextPortFollowsTheStream) {
  splices = NewSpliceTable();
  const quint16 port = testsupport::FreeUDPPortPair();
  ASSERT_NE(port, 0);
  GroundStation rtpPort(port), rtcpPort(static_cast<quint16>(port + 1));
  std::vector<std::shared_ptr<BoundedQueue<Bytes>>> queues;
  std::vector<std::unique_ptr<UDPForward>> forwards;
  for (quint16 p : {port, static_cast<quint16>(port + 1)}) {
    UDPForwardParams prm;
    prm.scope = session->NewChild();
    prm.tunnelID = p;
    prm.localPort = p;
    prm.inbound = std::make_shared<BoundedQueue<Bytes>>(1024);
    prm.opts = Opts(0);
    prm.clock = &clock;
    prm.splices = splices;
    queues.push_back(prm.inbound);
    auto f = startUDPForward(std::move(prm));
    ASSERT_TRUE(f.has_value());
    forwards.push_back(std::move(*f));
  }
  constexpr std::uint32_t kSecond = 0x5EC0DD;
  ASSERT_TRUE(queues[0]->TryPush(SessionPacket(kVideoSSRC, 10, 1000, 1)));
  ASSERT_TRUE(rtpPort.WaitFor(1));
  clock.Advance(std::chrono::seconds(2));
  ASSERT_TRUE(queues[0]->TryPush(SessionPacket(kSecond, 4000, 50, 2)));
  ASSERT_TRUE(rtpPort.WaitFor(2));
  ASSERT_TRUE(queues[1]->TryPush(testsupport::BuildRTCPSenderReport(kSecond, 7, 50, 2, 240)));
  ASSERT_TRUE(queues[1]->TryPush(testsupport::BuildRTCPSenderReport(kVideoSSRC, 7, 1000, 1, 120)));
  ASSERT_TRUE(rtcpPort.WaitFor(1));
  ASSERT_TRUE(WaitUntil([&] { return queues[1]->Size() == 0; }));
  EXPECT_EQ(rtcpPort.got, (std::vector<Bytes>{testsupport::BuildRTCPSenderReport(
                              kVideoSSRC, 7, 1000 + 180000, 2, 240)}));
}

TEST(ExpandMissingSeqs, CountsOnAcrossTheWrap) {
  struct Case {
    std::uint16_t first;
    int count;
    std::vector<std::uint16_t> want;
  } cases[] = {
      {65535, 3, {65535, 0, 1}},
      {7, 1, {7}},
      {7, 0, {}},
      {7, -2, {}},
  };
  std::vector<std::uint16_t> out{42};
  for (const auto& c : cases) {
    expandMissingSeqs(c.first, c.count, out);
    EXPECT_EQ(out, c.want) << c.first << "+" << c.count;
  }
}

TEST(ParseRTPHeaderClient, AcceptsVersionTwoOfTwelveBytes) {
  Bytes p = Media(0xBEEF, 0, 0xCAFEF00D);
  auto h = parseRTPHeaderClient(p);
  EXPECT_TRUE(h.ok);
  EXPECT_EQ(h.seq, 0xBEEF);
  EXPECT_EQ(h.ssrc, 0xCAFEF00Du);
  EXPECT_FALSE(parseRTPHeaderClient(ByteView(p).first(11)).ok);
  p[0] = 0xC0;  // version 3
  EXPECT_FALSE(parseRTPHeaderClient(p).ok);
}

}  // namespace
}  // namespace quibo::clientrun
