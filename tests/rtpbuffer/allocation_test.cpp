// The ring allocates once, when it is made: putting packets in and taking them out does not.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <new>
#include <vector>

#include "rtpbuffer/jitter_buffer.h"

namespace {
bool counting = false;
std::size_t allocations = 0;
}  // namespace

// Counting replacements of the global allocation functions for this test binary.
void* operator new(std::size_t n) {
  if (counting) ++allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace quibo::rtpbuffer {
namespace {

using namespace std::chrono_literals;

TEST(JitterBufferAllocation, NoneOncePacketsFlow) {
  FakeClock clock;
  JitterBuffer jb = New(20ms, clock);
  std::vector<Bytes> packets;
  for (std::size_t i = 0; i < 64; ++i) {
    packets.emplace_back(200 + i * 20, static_cast<std::uint8_t>(i));
  }
  std::array<std::uint8_t, MaxPacketSize> out{};
  std::size_t released = 0;

  counting = true;
  allocations = 0;
  for (int round = 0; round < 3000; ++round) {
    jb.Enqueue(packets[round % packets.size()]);
    if (round % 3 == 0) clock.Advance(1ms);
    for (;;) {
      auto r = jb.TryRelease(out);
      if (!r.has_value() || !r->has_value()) break;
      ++released;
    }
  }
  for (int i = 0; i < 1000; ++i) jb.Enqueue(packets[0]);  // wraps the full ring, dropping
  counting = false;

  EXPECT_EQ(allocations, 0u);
  EXPECT_GT(released, 0u);
  EXPECT_GT(jb.Dropped(), 0u);
}

}  // namespace
}  // namespace quibo::rtpbuffer
