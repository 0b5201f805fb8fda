// The decoder's window is a pool allocated once: once warm, feeding packets allocates nothing,
// and a recovery allocates only the buffer it hands back.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <optional>
#include <vector>

#include "support/alloc_counter.h"
#include "fec/fec.h"
#include "ulpfec_encoder.h"

QUIBO_COUNT_ALLOCATIONS()

namespace quibo::fec {
namespace {

TEST(DecoderAllocationTest, FeedingAWarmDecoderDoesNotAllocate) {
  constexpr std::size_t kPackets = 1000;
  std::vector<Bytes> sources;
  for (std::uint16_t s = 0; s < kPackets; ++s) {
    testsupport::RTPSpec spec;
    spec.seq = static_cast<std::uint16_t>(65000 + s);  // crosses the wrap
    spec.payload = testsupport::PatternPayload(1200 + s % 200, s);
    sources.push_back(testsupport::BuildRTP(spec));
  }
  // Every 8 sources one FEC packet over them; the one at 800 protects a packet that is lost.
  std::vector<Bytes> fecs;
  for (std::size_t base = 0; base + 8 <= kPackets; base += 8) {
    std::vector<Bytes> group(sources.begin() + static_cast<std::ptrdiff_t>(base),
                             sources.begin() + static_cast<std::ptrdiff_t>(base + 8));
    fecs.push_back(testing::EncodeFEC(
        group, testing::Cover(static_cast<std::uint16_t>(65000 + base), 0xFF00)));
  }

  Decoder d = NewDecoder(0x11223344, 64);
  for (std::size_t i = 0; i < 64; ++i) d.OnSource(static_cast<std::uint16_t>(65000 + i), sources[i]);

  long recoveryAllocations = -1;
  std::optional<Recovered> r;
  const long before = testsupport::AllocationsTotal();
  for (std::size_t i = 64; i < kPackets; ++i) {
    if (i != 803) d.OnSource(static_cast<std::uint16_t>(65000 + i), sources[i]);
    if (i % 8 != 7) continue;
    if (i == 807) {
      const long at = testsupport::AllocationsTotal();
      r = d.OnFEC(fecs[i / 8]);
      recoveryAllocations = testsupport::AllocationsTotal() - at;
    } else {
      EXPECT_FALSE(d.OnFEC(fecs[i / 8]).has_value());
    }
  }
  EXPECT_EQ(testsupport::AllocationsTotal() - before, recoveryAllocations);
  EXPECT_EQ(recoveryAllocations, 1);  // the returned packet
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Packet, sources[803]);
  EXPECT_EQ(d.Stats().RecoveredSkipped, (kPackets - 64) / 8 - 1);
}

}  // namespace
}  // namespace quibo::fec
