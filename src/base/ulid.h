#pragma once

// ULIDs: 26-character, time-ordered identifiers (48 bits of Unix milliseconds, then 80 random
// bits, in Crockford's base32). Ids made within one millisecond keep rising: the random part of
// the previous id is counted up by one instead of drawn again.

#include <array>
#include <cstdint>
#include <mutex>
#include <string>

namespace quibo {

class UlidGenerator {
 public:
  // unix_ms: the id's time. A time before the previous id's is treated as that time, so ids
  // never fall when the wall clock steps back.
  std::string Next(std::int64_t unix_ms);

 private:
  std::mutex mu_;
  std::int64_t last_ms_ = -1;
  std::array<std::uint8_t, 10> last_rand_{};
};

// From the process's one generator; wall_nanos is "now" (Clock::WallNanos()).
std::string NewULID(std::int64_t wall_nanos);

// The text form of a 48-bit time and 80 random bits (big-endian).
std::string EncodeULID(std::uint64_t unix_ms, const std::array<std::uint8_t, 10>& rand);

}  // namespace quibo
