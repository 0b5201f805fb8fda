// Video in bridging mode: two plain UDP sockets play a relay with kind-5 tunnels and a client.

#include <QThread>
#include <QUdpSocket>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/scope.h"
#include "base/udp_socket.h"
#include "clientrun/clientrun.h"
#include "clilog/clilog.h"
#include "fakes/fake_relay_test_peer.h"
#include "proxyrun/proxyrun.h"
#include "protocol/envelope.h"
#include "protocol/messages.h"
#include "protocol/nack.h"
#include "rtpnack/generic_nack.h"
#include "support/fake_relay_server.h"
#include "support/fake_relay_wire.h"
#include "support/rtp_packet.h"
#include "support/tools.h"
#include "support/udp_peer.h"

namespace quibo::testsupport::fake_video_test {
namespace {

constexpr std::uint32_t kSid = 0x0D15EA5E;
const std::string kKey = "video-key";
constexpr std::uint32_t kSSRC = 0x0BADCAFE;
constexpr std::uint32_t kClientSSRC = 0x0A0B0C0D;

Bytes rtp(std::uint16_t seq, std::uint32_t timestamp = 0, bool marker = false,
          std::uint32_t ssrc = kSSRC) {
  RTPSpec s;
  s.seq = seq;
  s.ssrc = ssrc;
  s.timestamp = timestamp;
  s.marker = marker;
  s.payload = PatternPayload(160, seq);
  return BuildRTP(s);
}

std::uint16_t seqOf(const Bytes& p) { return GetU16(p.data() + 2); }

Bytes nack(std::vector<std::uint16_t> seqs) {
  auto n = rtpnack::Encode(kClientSSRC, kSSRC, seqs);
  EXPECT_TRUE(n.has_value());
  return n.has_value() ? *n : Bytes{};
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Everything the peer received up to the answer of a keepalive it sends now: the fake answers
// in order, so whatever it meant to send before has arrived by then.
std::vector<PeerMessage> drain(EnginePeer& peer) {
  peer.SendEnvelope(protocol::TypeKeepalive, kSid, 0, {});
  std::vector<PeerMessage> before;
  EXPECT_TRUE(WaitUntil(
      [&] {
        auto all = peer.Pending();
        auto ack = std::find_if(all.begin(), all.end(), [](const PeerMessage& m) {
          return m.type == protocol::TypeKeepaliveACK;
        });
        if (ack == all.end()) return false;
        before.assign(all.begin(), ack);
        return true;
      },
      5000));
  peer.TakeType(protocol::TypeKeepaliveACK, 0);  // what came after the answer stays queued
  return before;
}

std::vector<PeerMessage> ofType(const std::vector<PeerMessage>& all, std::uint8_t type,
                                std::optional<std::uint8_t> tunnel = std::nullopt) {
  std::vector<PeerMessage> out;
  for (const PeerMessage& m : all) {
    if (m.type == type && (!tunnel || m.tunnel_id == *tunnel)) out.push_back(m);
  }
  return out;
}

Bytes openPayload(std::uint16_t id, std::uint16_t server_port, std::uint16_t local_port) {
  Bytes p;
  AppendU16(p, id);
  p.push_back(5);
  AppendU16(p, server_port);
  AppendU16(p, local_port);
  p.push_back(0);
  return p;
}

std::vector<PeerMessage> kind5Opens(const std::vector<PeerMessage>& all) {
  std::vector<PeerMessage> out;
  for (const PeerMessage& m : ofType(all, protocol::TypeOpenTunnel)) {
    auto t = protocol::ParseOpenTunnel(m.payload);
    if (t.has_value() && t->Type == 5) out.push_back(m);
  }
  return out;
}

// A relay and a client of one session against a bridging fake with video.
class VideoRig {
 public:
  explicit VideoRig(FakeVideoConfig cfg) {
    server.SetSessionKey(kSid, kKey);
    server.EnableBridge();
    server.EnableVideo(cfg);
  }

  void RegisterRelay() {
    relay.Register(1, kSid, kKey);
    EXPECT_TRUE(relay.TakeType(protocol::TypeACK).has_value());
  }
  void RegisterClient() {
    client.Register(2, kSid, kKey);
    EXPECT_TRUE(client.TakeType(protocol::TypeACK).has_value());
  }
  void Pair() {
    RegisterRelay();
    RegisterClient();
    drain(relay);
    drain(client);
  }
  void Request(std::uint16_t id, std::uint16_t port) {
    relay.SendEnvelope(protocol::TypeRequestTunnel, kSid, 0,
                       protocol::SerializeRequestTunnel(id, port));
  }
  // Pairs, requests one tunnel and proves both sides of it.
  void OpenOne(std::uint16_t port = 6000) {
    Pair();
    Request(1, port);
    ASSERT_TRUE(server.WaitForVideo([](const FakeVideoStats& s) { return s.tunnels.size() == 1; }));
    const FakeVideoTunnel t = server.VideoStats().tunnels[0];
    relay_tunnel = static_cast<std::uint8_t>(t.relay_tunnel_id);
    client_tunnel = static_cast<std::uint8_t>(t.client_tunnel_id);
    relay.RegisterTunnel(1, kSid, kKey, relay_tunnel);
    client.RegisterTunnel(2, kSid, kKey, client_tunnel);
    ASSERT_TRUE(server.WaitForTunnelRegistered(1, relay_tunnel));
    ASSERT_TRUE(server.WaitForTunnelRegistered(2, client_tunnel));
    drain(relay);
    drain(client);
  }
  void FromRelay(const Bytes& d) {
    relay.SendEnvelope(protocol::TypeTunnelData, kSid, relay_tunnel, d);
  }
  void FromClient(const Bytes& d) {
    client.SendEnvelope(protocol::TypeTunnelData, kSid, client_tunnel, d);
  }
  // Tunnel data the client got on its video tunnel, up to now.
  std::vector<Bytes> ClientGot() {
    std::vector<Bytes> out;
    for (const PeerMessage& m : ofType(drain(client), protocol::TypeTunnelData, client_tunnel)) {
      out.push_back(m.payload);
    }
    return out;
  }
  std::vector<protocol::NACKPayload> RelayNCKs() {
    std::vector<protocol::NACKPayload> out;
    for (const PeerMessage& m : ofType(drain(relay), protocol::TypeTunnelData, relay_tunnel)) {
      auto n = protocol::DecodeNACK(m.payload);
      EXPECT_TRUE(n.has_value()) << "not a NCK! request on the relay's tunnel";
      if (n.has_value()) out.push_back(*n);
    }
    return out;
  }

  FakeRelayServer server;
  EnginePeer relay{server};
  EnginePeer client{server};
  std::uint8_t relay_tunnel = 0;
  std::uint8_t client_tunnel = 0;
};

TEST(FakeLossPatternTest, LosesTheIndicesItsFormulaNames) {
  struct Case {
    double percent;
    std::size_t offset;
    std::size_t n;
    std::vector<std::size_t> lost;
  };
  const Case cases[] = {
      {50, 0, 7, {1, 3, 5}},
      {10, 7, 30, {2, 12, 22}},
      {2.5, 0, 81, {39, 79}},
      {0, 7, 50, {}},
      {100, 0, 3, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.percent << "% offset " << c.offset);
    const auto lose = FakeLossPattern(c.percent, c.offset);
    std::vector<std::size_t> lost;
    for (std::size_t i = 0; i < c.n; ++i) {
      if (lose(i)) lost.push_back(i);
    }
    EXPECT_EQ(lost, c.lost);
  }
}

TEST(FakeVideoTest, RequestsOpenBothSidesHoldUntilPairedAndAreRefusedBeyondTheList) {
  FakeVideoConfig cfg;
  cfg.client_local_ports = {5001, 5002};
  VideoRig rig(cfg);
  const std::uint16_t fake_port = rig.server.Port();

  // Before the client is there the request is held: nothing comes back.
  rig.RegisterRelay();
  rig.Request(7, 6000);
  ASSERT_TRUE(rig.server.WaitForVideo([](const FakeVideoStats& s) { return s.requests == 1; }));
  const auto before = drain(rig.relay);
  EXPECT_TRUE(kind5Opens(before).empty());
  EXPECT_TRUE(ofType(before, protocol::TypeRequestTunnelNACK).empty());
  EXPECT_TRUE(rig.server.VideoStats().tunnels.empty());

  // Pairing answers it: kind 5 on both sides.
  rig.RegisterClient();
  struct Want {
    EnginePeer* side;
    Bytes payload;
  };
  const Want first[] = {{&rig.relay, openPayload(20, fake_port, 6000)},
                        {&rig.client, openPayload(40, fake_port, 5001)}};
  for (const Want& w : first) {
    const auto opens = kind5Opens(drain(*w.side));
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].payload, w.payload);
    EXPECT_EQ(opens[0].session_id, kSid);
  }

  // The second request gets the second entry; the third is refused with reason 2.
  rig.Request(8, 6002);
  rig.Request(9, 6004);
  ASSERT_TRUE(rig.server.WaitForVideo([](const FakeVideoStats& s) { return s.requests == 3; }));
  const auto relay_got = drain(rig.relay);
  const auto relay_opens = kind5Opens(relay_got);
  ASSERT_EQ(relay_opens.size(), 1u);
  EXPECT_EQ(relay_opens[0].payload, openPayload(21, fake_port, 6002));
  const auto refusals = ofType(relay_got, protocol::TypeRequestTunnelNACK);
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0].payload, Bytes({0, 9, 2}));
  const auto client_opens = kind5Opens(drain(rig.client));
  ASSERT_EQ(client_opens.size(), 1u);
  EXPECT_EQ(client_opens[0].payload, openPayload(41, fake_port, 5002));

  // A repeated request of an open pair gets the relay's side again and takes no entry.
  rig.Request(8, 6002);
  ASSERT_TRUE(rig.server.WaitForVideo([](const FakeVideoStats& s) { return s.requests == 4; }));
  const auto again = drain(rig.relay);
  ASSERT_EQ(kind5Opens(again).size(), 1u);
  EXPECT_EQ(kind5Opens(again)[0].payload, openPayload(21, fake_port, 6002));
  EXPECT_TRUE(ofType(again, protocol::TypeRequestTunnelNACK).empty());
  EXPECT_TRUE(kind5Opens(drain(rig.client)).empty());

  const FakeVideoStats s = rig.server.VideoStats();
  EXPECT_EQ(s.refused, 1u);
  ASSERT_EQ(s.tunnels.size(), 2u);
  EXPECT_EQ(s.tunnels[0].relay_port, 6000);
  EXPECT_EQ(s.tunnels[0].request_id, 7);
  EXPECT_EQ(s.tunnels[0].relay_tunnel_id, 20);
  EXPECT_EQ(s.tunnels[0].client_tunnel_id, 40);
  EXPECT_EQ(s.tunnels[0].client_local_port, 5001);
  EXPECT_EQ(s.tunnels[1].relay_port, 6002);
  EXPECT_EQ(s.tunnels[1].request_id, 8);
  EXPECT_EQ(s.tunnels[1].client_local_port, 5002);
  EXPECT_TRUE(rig.server.ProofFailures().empty());
}

// The demo's camera pulls and ground-station SETUPs each ask for pairs: however many, a new
// pair's ids never name a tunnel its side still has open (the client's RTSP listener is tunnel
// 60, each side's MAVLink tunnel 1), and the one byte the wire carries never repeats.
TEST(FakeVideoTest, NewPairsNeverTakeTheIdOfAnOpenTunnel) {
  FakeVideoConfig cfg;
  cfg.client_local_ports = {5001};
  cfg.rtsp_ports_from_request = true;
  VideoRig rig(cfg);
  rig.server.EnableRTSP();
  rig.Pair();
  constexpr std::uint16_t kRequests = 250;
  for (std::uint16_t i = 0; i < kRequests; ++i) rig.Request(static_cast<std::uint16_t>(i + 1), 6000 + 2 * i);
  ASSERT_TRUE(rig.server.WaitForVideo([](const FakeVideoStats& s) { return s.requests == kRequests; }));
  struct Side {
    const char* name;
    EnginePeer* peer;
    std::set<std::uint16_t> taken;  // ids of the side's other tunnels
  };
  Side sides[] = {{"relay", &rig.relay, {0, 1}}, {"client", &rig.client, {0, 1, 60}}};
  for (Side& side : sides) {
    SCOPED_TRACE(side.name);
    std::set<std::uint16_t> seen;
    std::size_t opens = 0;
    for (const PeerMessage& m : kind5Opens(drain(*side.peer))) {
      auto t = protocol::ParseOpenTunnel(m.payload);
      ASSERT_TRUE(t.has_value());
      ++opens;
      const std::uint16_t low = t->TunnelID & 0xFF;
      EXPECT_EQ(low, t->TunnelID) << "an id the wire's one byte cannot carry";
      EXPECT_EQ(side.taken.count(low), 0u) << "pair " << opens << " took tunnel " << low;
      EXPECT_TRUE(seen.insert(low).second) << "pair " << opens << " repeats tunnel " << low;
    }
    EXPECT_EQ(opens, kRequests);
  }
  EXPECT_EQ(rig.server.VideoStats().refused, 0u);
}

TEST(FakeVideoTest, ANewRelayRegistrationClosesTheClientsTunnelsAndNumbersAfresh) {
  FakeVideoConfig cfg;
  cfg.client_local_ports = {5001};
  VideoRig rig(cfg);
  rig.OpenOne(6000);

  rig.RegisterRelay();
  const auto closes = ofType(drain(rig.client), protocol::TypeCloseTunnel);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].payload, Bytes({0, 40}));
  EXPECT_TRUE(rig.server.VideoStats().tunnels.empty());

  // Until the client proves the new tunnel 40, nothing passes on it.
  rig.Request(1, 6010);
  ASSERT_TRUE(rig.server.WaitForVideo([](const FakeVideoStats& s) { return s.tunnels.size() == 1; }));
  EXPECT_EQ(rig.server.VideoStats().tunnels[0].client_tunnel_id, 40);
  EXPECT_EQ(rig.server.VideoStats().tunnels[0].relay_port, 6010);
  rig.relay.RegisterTunnel(1, kSid, kKey, 20);
  ASSERT_TRUE(rig.server.WaitForTunnelRegistered(1, 20));
  const std::size_t held = rig.server.State().bridge_held;
  rig.FromRelay(rtp(1));
  ASSERT_TRUE(rig.server.WaitForState([&](const FakeRelayState& s) { return s.bridge_held == held + 1; }));
  EXPECT_TRUE(rig.ClientGot().empty());

  // Down forgets the pairs as well.
  ASSERT_TRUE(rig.server.Restart());
  EXPECT_TRUE(rig.server.VideoStats().tunnels.empty());
}

TEST(FakeVideoTest, RelayDataReachesTheClientByteForByteThroughTheDropPattern) {
  struct Case {
    const char* name;
    std::function<bool(std::size_t)> drop;
    std::vector<std::size_t> lost;  // indices of the 20 RTP packets
  };
  const Case cases[] = {
      {"no pattern", nullptr, {}},
      {"20 percent", FakeLossPattern(20, 0), {4, 9, 14, 19}},
      {"first two", [](std::size_t i) { return i < 2; }, {0, 1}},
  };
  for (const Case& c : cases) {
    for (bool keep : {true, false}) {  // off: the fake's fast path
      SCOPED_TRACE(std::string(c.name) + (keep ? ", recorded" : ", unrecorded"));
      FakeVideoConfig cfg;
      cfg.client_local_ports = {5001};
      cfg.drop = c.drop;
      VideoRig rig(cfg);
      rig.OpenOne();
      rig.server.KeepDatagrams(keep);

      // RTCP (an SR with the second byte 200, then an RR of 201) is neither dropped nor counted
      // in the pattern's index.
      const Bytes sr = BuildRTCPSenderReport(kSSRC, 0x0102030405060708ull, 900, 5, 800);
      const Bytes rr = BuildRTCPReceiverReport(kSSRC);
      std::vector<Bytes> want;
      for (std::size_t i = 0; i < 20; ++i) {
        const Bytes p =
            rtp(static_cast<std::uint16_t>(1000 + i), static_cast<std::uint32_t>(3000 * i));
        rig.FromRelay(p);
        if (std::find(c.lost.begin(), c.lost.end(), i) == c.lost.end()) want.push_back(p);
        if (i == 3 || i == 8) {
          const Bytes& r = i == 3 ? sr : rr;
          rig.FromRelay(r);
          want.push_back(r);
        }
      }
      ASSERT_TRUE(
          rig.server.WaitForVideo([](const FakeVideoStats& s) { return s.from_relay == 22; }));
      EXPECT_EQ(rig.ClientGot(), want);
      const FakeVideoStats s = rig.server.VideoStats();
      EXPECT_EQ(s.rtcp_from_relay, 2u);
      EXPECT_EQ(s.dropped, c.lost.size());
      EXPECT_EQ(s.to_client, want.size());
      EXPECT_EQ(s.retransmits_from_relay, 0u);
      EXPECT_EQ(s.fec_to_client, 0u);
    }
  }
}

TEST(FakeVideoTest, ClientNacksBecomeNCKRequestsForTheRelaysPackets) {
  struct Case {
    const char* name;
    std::uint16_t sent;            // packets 1000, 1001, ... sent first
    Bytes datagram;                // what the client sends back
    std::vector<std::vector<std::uint16_t>> ncks;  // the requests the relay gets, in order
    std::size_t seqs;              // numbers the NACKs carried
    std::size_t unmapped;
  };
  std::vector<std::uint16_t> forty;
  for (std::uint16_t s = 1000; s < 1040; ++s) forty.push_back(s);
  const std::vector<std::uint16_t> first32(forty.begin(), forty.begin() + 32);
  const std::vector<std::uint16_t> last8(forty.begin() + 32, forty.end());
  const Case cases[] = {
      {"one NACK", 5, nack({1002, 1004}), {{1002, 1004}}, 2, 0},
      {"unknown numbers are left out", 5, nack({1001, 1003, 1100}), {{1001, 1003}}, 3, 1},
      {"only unknown numbers send nothing", 5, nack({1200}), {}, 1, 1},
      {"inside a compound packet", 5, concat(BuildRTCPReceiverReport(kClientSSRC), nack({1003})),
       {{1003}}, 1, 0},
      {"two NACKs in one compound", 5, concat(nack({1000}), nack({1004})), {{1000}, {1004}}, 2, 0},
      {"more than 32 numbers", 40, nack(forty), {first32, last8}, 40, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeVideoConfig cfg;
    cfg.client_local_ports = {5001};
    cfg.drop = [](std::size_t) { return true; };
    VideoRig rig(cfg);
    rig.OpenOne();
    for (std::uint16_t i = 0; i < c.sent; ++i) rig.FromRelay(rtp(static_cast<std::uint16_t>(1000 + i)));
    ASSERT_TRUE(rig.server.WaitForVideo([&](const FakeVideoStats& s) { return s.from_relay == c.sent; }));

    rig.FromClient(c.datagram);
    ASSERT_TRUE(rig.server.WaitForVideo(
        [&](const FakeVideoStats& s) { return s.nack_seqs_from_client == c.seqs; }));
    std::vector<std::vector<std::uint16_t>> got;
    for (const protocol::NACKPayload& n : rig.RelayNCKs()) {
      EXPECT_EQ(n.SSRC, kSSRC);
      got.push_back(n.Seqs);
    }
    EXPECT_EQ(got, c.ncks);
    const FakeVideoStats s = rig.server.VideoStats();
    EXPECT_EQ(s.nack_seqs_unmapped, c.unmapped);
    EXPECT_EQ(s.nack_seqs_fec, 0u);
    EXPECT_EQ(s.nck_to_relay, c.ncks.size());
    EXPECT_EQ(s.other_from_client, 0u);
  }
}

TEST(FakeVideoTest, RetransmissionsPassTheDropPatternAndOtherClientDataGoesToTheRelay) {
  for (bool keep : {true, false}) {  // off: the fake's fast path
    SCOPED_TRACE(keep ? "recorded" : "unrecorded");
    FakeVideoConfig cfg;
    cfg.client_local_ports = {5001};
    cfg.drop = [](std::size_t i) { return i >= 2; };  // every first transmission after two
    VideoRig rig(cfg);
    rig.OpenOne();
    rig.server.KeepDatagrams(keep);
    for (std::uint16_t seq = 1000; seq < 1005; ++seq) rig.FromRelay(rtp(seq));
    ASSERT_TRUE(rig.server.WaitForVideo([](const FakeVideoStats& s) { return s.from_relay == 5; }));
    EXPECT_EQ(rig.ClientGot(), std::vector<Bytes>({rtp(1000), rtp(1001)}));

    rig.FromRelay(rtp(1003));  // asked for again
    rig.FromRelay(rtp(1005));  // new: dropped
    ASSERT_TRUE(rig.server.WaitForVideo([](const FakeVideoStats& s) { return s.from_relay == 7; }));
    EXPECT_EQ(rig.ClientGot(), std::vector<Bytes>({rtp(1003)}));
    FakeVideoStats s = rig.server.VideoStats();
    EXPECT_EQ(s.retransmits_from_relay, 1u);
    EXPECT_EQ(s.retransmits_to_client, 1u);
    EXPECT_EQ(s.dropped, 4u);

    // A receiver report alone is no NACK: it reaches the relay unchanged.
    const Bytes rr = BuildRTCPReceiverReport(kClientSSRC);
    rig.FromClient(rr);
    ASSERT_TRUE(rig.server.WaitForVideo([](const FakeVideoStats& v) { return v.other_from_client == 1; }));
    const auto up = ofType(drain(rig.relay), protocol::TypeTunnelData, rig.relay_tunnel);
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].payload, rr);
  }
}

TEST(FakeVideoTest, WithoutTranslationTheClientsNackPassesUnchanged) {
  FakeVideoConfig cfg;
  cfg.client_local_ports = {5001};
  cfg.translate_nacks = false;
  VideoRig rig(cfg);
  rig.OpenOne();
  rig.FromRelay(rtp(1000));
  ASSERT_TRUE(rig.server.WaitForVideo([](const FakeVideoStats& s) { return s.from_relay == 1; }));
  const Bytes n = nack({1000});
  rig.FromClient(n);
  ASSERT_TRUE(rig.server.WaitForVideo([](const FakeVideoStats& s) { return s.nacks_from_client == 1; }));
  const auto up = ofType(drain(rig.relay), protocol::TypeTunnelData, rig.relay_tunnel);
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].payload, n);
  EXPECT_EQ(rig.server.VideoStats().nck_to_relay, 0u);
}

TEST(FakeVideoTest, FECFromGStreamerIsMappedBackToTheRelaysNumbers) {
  QUIBO_REQUIRE_TOOL("gst-launch-1.0");
  FakeVideoConfig cfg;
  cfg.client_local_ports = {5001};
  cfg.fec = true;
  VideoRig rig(cfg);
  rig.OpenOne();

  // Four frames of five packets, the marker on each frame's last.
  std::map<Bytes, std::uint16_t> relay_seq_of;  // payload -> relay number
  for (std::uint16_t i = 0; i < 20; ++i) {
    const std::uint16_t seq = static_cast<std::uint16_t>(5000 + i);
    const Bytes p = rtp(seq, 90000u * (i / 5), i % 5 == 4);
    relay_seq_of[Bytes(p.begin() + 12, p.end())] = seq;
    rig.FromRelay(p);
  }
  std::vector<Bytes> media, fec;
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (Bytes& d : rig.ClientGot()) ((d[1] & 0x7F) == 124 ? fec : media).push_back(d);
        return media.size() >= 20 && !fec.empty();
      },
      10000))
      << "media " << media.size() << " fec " << fec.size() << " error "
      << rig.server.VideoStats().fec_error;
  EXPECT_EQ(rig.server.VideoStats().fec_error, "");

  // Every payload arrives unchanged in the media SSRC; FEC shares that SSRC.
  std::map<std::uint16_t, std::uint16_t> out_of_relay;  // relay number -> the client's number
  std::map<std::uint16_t, Bytes> sent_as;               // the client's number -> packet
  for (const Bytes& d : media) {
    ASSERT_GE(d.size(), 12u);
    EXPECT_EQ(GetU32(d.data() + 8), kSSRC);
    auto it = relay_seq_of.find(Bytes(d.begin() + 12, d.end()));
    ASSERT_NE(it, relay_seq_of.end()) << "a payload the relay never sent";
    out_of_relay[it->second] = seqOf(d);
    sent_as[seqOf(d)] = d;
  }
  EXPECT_EQ(out_of_relay.size(), 20u);
  for (const Bytes& d : fec) EXPECT_EQ(GetU32(d.data() + 8), kSSRC);
  EXPECT_EQ(rig.server.VideoStats().fec_to_client, fec.size());

  // A NACK for the client's number of relay packet 5007 and for an FEC number.
  const std::uint16_t out7 = out_of_relay.at(5007);
  const std::uint16_t fec_seq = seqOf(fec[0]);
  ASSERT_NE(out7, fec_seq);
  std::vector<std::uint16_t> asked = {out7, fec_seq};
  std::sort(asked.begin(), asked.end());
  rig.FromClient(nack(asked));
  ASSERT_TRUE(rig.server.WaitForVideo([](const FakeVideoStats& s) { return s.nack_seqs_from_client == 2; }));
  const auto ncks = rig.RelayNCKs();
  ASSERT_EQ(ncks.size(), 1u);
  EXPECT_EQ(ncks[0].SSRC, kSSRC);
  EXPECT_EQ(ncks[0].Seqs, std::vector<std::uint16_t>({5007}));
  FakeVideoStats s = rig.server.VideoStats();
  EXPECT_EQ(s.nack_seqs_unmapped, 1u);
  EXPECT_EQ(s.nack_seqs_fec, 1u);

  // The relay's retransmission reaches the client under the number the client lost.
  rig.FromRelay(rtp(5007, 90000u, false));
  ASSERT_TRUE(rig.server.WaitForVideo([](const FakeVideoStats& v) { return v.retransmits_to_client == 1; }));
  const auto again = rig.ClientGot();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0], sent_as.at(out7));
}

TEST(FakeVideoTest, TheDropPatternCountsTheEncodersOutputFECIncluded) {
  QUIBO_REQUIRE_TOOL("gst-launch-1.0");
  FakeVideoConfig cfg;
  cfg.client_local_ports = {5001};
  cfg.fec = true;
  cfg.drop = [](std::size_t i) { return i % 4 == 3; };
  VideoRig rig(cfg);
  rig.OpenOne();
  for (std::uint16_t i = 0; i < 20; ++i) {
    rig.FromRelay(rtp(static_cast<std::uint16_t>(7000 + i), 90000u * (i / 5), i % 5 == 4));
  }
  // The encoder numbers its output 7000 on without a gap: five media packets, then one FEC.
  ASSERT_TRUE(rig.server.WaitForVideo(
      [](const FakeVideoStats& s) { return s.to_client + s.dropped >= 24; }, 10000))
      << rig.server.VideoStats().fec_error;
  std::vector<std::uint16_t> got;
  std::size_t fec = 0;
  for (const Bytes& d : rig.ClientGot()) {
    got.push_back(seqOf(d));
    if ((d[1] & 0x7F) == 124) ++fec;
  }
  std::vector<std::uint16_t> want;
  for (std::uint16_t i = 0; i < 24; ++i) {
    if (i % 4 != 3) want.push_back(static_cast<std::uint16_t>(7000 + i));
  }
  EXPECT_EQ(got, want);
  // FEC at 7005, 7011, 7017, 7023: the pattern took 7011 and 7023.
  EXPECT_EQ(fec, 2u);
  const FakeVideoStats s = rig.server.VideoStats();
  EXPECT_EQ(s.dropped, 6u);
  EXPECT_EQ(s.fec_to_client, 2u);
}

// Every socket of the fake gets the engines' large receive buffer. Qt drops the option when it
// is set before bind (no native socket yet), which left the fake the only socket of the video
// path at the kernel's default size, and the one that dropped under load.
TEST(FakeVideoTest, EverySocketHasTheLargeReceiveBuffer) {
  QUdpSocket reference, plain;
  ASSERT_TRUE(reference.bind(QHostAddress(QHostAddress::LocalHost), 0));
  ASSERT_TRUE(plain.bind(QHostAddress(QHostAddress::LocalHost), 0));
  PrepareUDPSocket(reference);
  const int want = reference.socketOption(QAbstractSocket::ReceiveBufferSizeSocketOption).toInt();
  const int kernelDefault =
      plain.socketOption(QAbstractSocket::ReceiveBufferSizeSocketOption).toInt();
  if (want <= kernelDefault) {
    GTEST_SKIP() << "net.core.rmem_max keeps every buffer at " << kernelDefault
                 << " bytes: nothing to tell apart";
  }

  FakeVideoConfig cfg;
  cfg.client_local_ports = {5001};
  cfg.fec = true;
  VideoRig rig(cfg);
  std::vector<int> sizes = rig.server.ReceiveBufferSizes();
  ASSERT_EQ(sizes.size(), 1u);
  EXPECT_EQ(sizes[0], want) << "the control socket";
  // After Down and Up the new control socket gets it too.
  ASSERT_TRUE(rig.server.Restart());
  sizes = rig.server.ReceiveBufferSizes();
  ASSERT_EQ(sizes.size(), 1u);
  EXPECT_EQ(sizes[0], want) << "the control socket after a restart";

  if (!HaveTool(QStringLiteral("gst-launch-1.0"))) return;  // no encoder socket without it
  rig.OpenOne();
  sizes = rig.server.ReceiveBufferSizes();
  ASSERT_EQ(sizes.size(), 2u) << rig.server.VideoStats().fec_error;
  EXPECT_EQ(sizes[1], want) << "the encoder's output socket";
}

TEST(FakeVideoTest, WithoutGStreamerTheVideoPassesWithoutFEC) {
  // No gst-launch-1.0 to be found while the pair opens.
  FakeVideoConfig cfg;
  cfg.gst_launch = QStringLiteral("quibo-no-such-gst-launch");
  cfg.client_local_ports = {5001};
  cfg.fec = true;
  VideoRig rig(cfg);
  rig.OpenOne();
  EXPECT_EQ(rig.server.VideoStats().fec_error, "gst-launch-1.0 not found: video passes without FEC");

  for (std::uint16_t seq = 1; seq <= 3; ++seq) rig.FromRelay(rtp(seq));
  ASSERT_TRUE(rig.server.WaitForVideo([](const FakeVideoStats& s) { return s.from_relay == 3; }));
  EXPECT_EQ(rig.ClientGot(), std::vector<Bytes>({rtp(1), rtp(2), rtp(3)}));
  // The numbers are the relay's own, so a NACK maps one to one.
  rig.FromClient(nack({2}));
  ASSERT_TRUE(rig.server.WaitForVideo([](const FakeVideoStats& s) { return s.nck_to_relay == 1; }));
  const auto ncks = rig.RelayNCKs();
  ASSERT_EQ(ncks.size(), 1u);
  EXPECT_EQ(ncks[0].Seqs, std::vector<std::uint16_t>({2}));
}

std::string loopback(quint16 port) { return "127.0.0.1:" + std::to_string(port); }

// The relay engine with its RTP sink and the client engine with NACKs on, each on a thread of its
// own: the camera's losses on the way to the client come back through the fake's "NCK!" (and,
// with FEC, through the client's decoder).
void runEngines(bool fec) {
  clilog::CaptureSink log;
  FakeRelayServer server;
  server.SetSessionKey(kSid, kKey);
  FakeBridgeConfig bridge;  // MAVLink to ports nobody uses: only the video matters here
  bridge.client_local_port = FreeUDPPort();
  bridge.client_target = loopback(FreeUDPPort());
  server.EnableBridge(bridge);
  UDPPeer ground;
  UDPPeer camera;
  FakeVideoConfig video;
  video.client_local_ports = {ground.Port()};
  video.drop = [](std::size_t i) { return i == 5 || i == 12; };
  video.fec = fec;
  server.EnableVideo(video);

  const quint16 sink = FreeUDPPort();
  proxyrun::Config relay;
  relay.RelayAddr = loopback(server.Port());
  relay.SessionID = kSid;
  relay.APIKey = kKey;
  relay.MavlinkListen = loopback(FreeUDPPort());
  relay.DroneMavlink = loopback(FreeUDPPort());
  relay.NoRecording = true;
  relay.RTPSinkPort = sink;
  relay.RTPCodec = "h264";
  clientrun::Config client;
  client.RelayAddr = relay.RelayAddr;
  client.SessionID = kSid;
  client.APIKey = kKey;
  client.MavlinkListen = loopback(bridge.client_local_port);
  client.GCSMavlink = bridge.client_target;
  client.RTSPListen = loopback(FreeUDPPort());
  client.EnableNACK = true;
  client.NACKReorderWindow = std::chrono::milliseconds(30);
  client.FECPayloadType = fec ? 124 : 0;

  ScopePtr relay_scope = Scope::NewRoot();
  ScopePtr client_scope = Scope::NewRoot();
  std::unique_ptr<QThread> relay_thread(
      QThread::create([&] { EXPECT_TRUE(proxyrun::Start(relay_scope, relay).has_value()); }));
  std::unique_ptr<QThread> client_thread(
      QThread::create([&] { EXPECT_TRUE(clientrun::Start(client_scope, client).has_value()); }));
  relay_thread->start();
  client_thread->start();
  struct Join {
    ~Join() {
      for (auto& [scope, thread] : parts) {
        scope->Cancel();
        thread->wait();
      }
    }
    std::vector<std::pair<ScopePtr, QThread*>> parts;
  } join{{{relay_scope, relay_thread.get()}, {client_scope, client_thread.get()}}};

  // The sink asks for its tunnel before the client is there: the request waits for the pair.
  ASSERT_TRUE(server.WaitForVideo([](const FakeVideoStats& s) { return !s.tunnels.empty(); }, 15000));
  const FakeVideoTunnel t = server.VideoStats().tunnels[0];
  EXPECT_EQ(t.relay_port, sink);
  EXPECT_EQ(t.client_local_port, ground.Port());
  ASSERT_TRUE(server.WaitForTunnelRegistered(1, static_cast<std::uint8_t>(t.relay_tunnel_id), 15000));
  ASSERT_TRUE(server.WaitForTunnelRegistered(2, static_cast<std::uint8_t>(t.client_tunnel_id), 15000));

  // A stream of its own each run: the client's loss monitor lasts as long as the process.
  static std::uint32_t last_ssrc = 0x5EED0000;
  const std::uint32_t ssrc = ++last_ssrc;
  // With FEC the encoder renumbers the media: the payloads are what must arrive.
  const auto payload = [](const Bytes& p) { return Bytes(p.begin() + 12, p.end()); };
  std::set<Bytes> sent;
  for (std::uint16_t i = 0; i < 30; ++i) {
    const Bytes p = rtp(static_cast<std::uint16_t>(3000 + i), 3000u * (i / 5), i % 5 == 4, ssrc);
    sent.insert(payload(p));
    camera.SendTo(p, sink);
    WaitUntil([] { return false; }, 2);  // a camera's pace, so the relay reads them all
  }
  const auto complete = [&] {
    std::set<Bytes> got;
    for (const Bytes& d : ground.Payloads()) {
      if (d.size() >= 12) got.insert(payload(d));
    }
    return got == sent;
  };
  EXPECT_TRUE(WaitUntil(complete, 15000)) << "ground station has " << ground.Got().size();
  const FakeVideoStats s = server.VideoStats();
  EXPECT_EQ(s.fec_error, "");
  EXPECT_EQ(s.dropped, 2u);
  // Whatever the client asks for is a packet the fake sent: a relay packet or an FEC packet.
  EXPECT_EQ(s.nack_seqs_unmapped, s.nack_seqs_fec);
  if (fec) {
    EXPECT_GT(s.fec_to_client, 0u);
  } else {
    EXPECT_GE(s.retransmits_to_client, 2u);
    EXPECT_GE(s.nck_seqs_to_relay, 2u);
    EXPECT_EQ(s.nack_seqs_unmapped, 0u);
  }
  EXPECT_TRUE(server.ProofFailures().empty());
}

TEST(FakeVideoEngines, PatternLossesAreRepairedFromTheRelaysCache) { runEngines(false); }

TEST(FakeVideoEngines, PatternLossesAreRepairedWithGStreamerFEC) {
  QUIBO_REQUIRE_TOOL("gst-launch-1.0");
  runEngines(true);
}

}  // namespace
}  // namespace quibo::testsupport::fake_video_test
