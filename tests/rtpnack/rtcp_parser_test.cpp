// Generic NACKs read back by a real RTCP parser (Wireshark's, through tshark).

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "rtpnack/emitter.h"
#include "rtpnack/generic_nack.h"
#include "support/rtcp_check.h"
#include "support/tools.h"

namespace quibo::rtpnack {
namespace {

using namespace std::chrono_literals;
using Seqs = std::vector<std::uint16_t>;

struct Want {
  std::uint32_t sender;
  std::uint32_t media;
  Seqs seqs;  // what was asked for
  Seqs pids;
  Seqs blps;
};

void expectDecoded(const testsupport::RTCPDecoded& got, const Want& w) {
  EXPECT_EQ(got.packet_type, PacketTypeRTPFB);
  EXPECT_EQ(got.fmt, FormatGenericNACK);
  EXPECT_EQ(got.sender_ssrc, w.sender);
  EXPECT_EQ(got.media_ssrc, w.media);
  EXPECT_EQ(got.pids, w.pids);
  EXPECT_EQ(got.blps, w.blps);
  // tshark's own reading of the BLPs gives back every number that was asked for.
  Seqs lost = got.lost;
  std::sort(lost.begin(), lost.end());
  EXPECT_EQ(lost, w.seqs);
  EXPECT_TRUE(got.length_ok);
  EXPECT_FALSE(got.malformed);
}

TEST(GenericNACKInTshark, EncodeTable) {
  QUIBO_REQUIRE_TOOL("tshark");
  Seqs full;
  for (std::uint16_t s = 1000; s <= 1016; ++s) full.push_back(s);
  Seqs many;  // 40 entries
  Seqs manyPids;
  for (std::uint16_t i = 0; i < 40; ++i) {
    many.push_back(static_cast<std::uint16_t>(i * 1000));
    manyPids.push_back(static_cast<std::uint16_t>(i * 1000));
  }
  const std::vector<Want> table = {
      {0x01020304, 0xA0B0C0D0, {100, 101, 105, 200}, {100, 200}, {0x0011, 0}},
      {1, 2, {7}, {7}, {0}},
      {0xFFFFFFFF, 0x80000000, full, {1000}, {0xFFFF}},
      {5, 6, {1000, 1017}, {1000, 1017}, {0, 0}},
      {5, 6, {0, 1, 65534, 65535}, {0, 65534}, {1, 1}},
      {9, 10, {65519, 65535}, {65519}, {0x8000}},
      {9, 10, many, manyPids, Seqs(40, 0)},
  };
  std::vector<Bytes> packets;
  for (const auto& w : table) {
    auto p = Encode(w.sender, w.media, w.seqs);
    ASSERT_TRUE(p.has_value());
    packets.push_back(*p);
  }
  auto r = testsupport::DecodeRTCPWithTshark(packets);
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.packets.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(i);
    expectDecoded(r.packets[i], table[i]);
  }
}

TEST(GenericNACKInTshark, RunningEmitter) {
  QUIBO_REQUIRE_TOOL("tshark");
  constexpr std::uint32_t sender = 0x0BADCAFE;
  constexpr std::uint32_t media = 0xFEEDF00D;
  FakeClock clock;
  std::vector<Bytes> sent;
  auto em = NewEmitter(sender, 0, [&](ByteView p) { sent.emplace_back(p.begin(), p.end()); },
                       {5ms, 200ms, 60, 6}, clock);
  auto scope = Scope::NewRoot();
  em->Run(scope);

  // Round one: a reordered packet, a burst that is left alone, a wrap and spread-out losses.
  em->OnLoss(media, Seqs{65530, 65532, 3, 4, 30, 31, 32, 33, 34, 35, 36, 2000});
  em->OnArrival(4);
  clock.Advance(5ms);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return sent.size() == 1; }));
  // Round two, after the first NACK: a repeat (deduplicated) and new ones.
  em->OnLoss(media, Seqs{3, 2001, 2017, 2018});
  clock.Advance(5ms);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return sent.size() == 2; }));
  scope->Cancel();

  auto r = testsupport::DecodeRTCPWithTshark(sent);
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.packets.size(), 2u);
  expectDecoded(r.packets[0],
                {sender, media, {3, 2000, 65530, 65532}, {3, 2000, 65530}, {0, 0, 0x0002}});
  expectDecoded(r.packets[1], {sender, media, {2001, 2017, 2018}, {2001, 2018}, {0x8000, 0}});
  EXPECT_EQ(em->Stats().SuppressedByDedup, 1u);
}

}  // namespace
}  // namespace quibo::rtpnack
