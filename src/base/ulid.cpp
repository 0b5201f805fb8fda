#include "base/ulid.h"

#include <QRandomGenerator>

namespace quibo {
namespace {

constexpr char kCrockford[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

}  // namespace

std::string EncodeULID(std::uint64_t unix_ms, const std::array<std::uint8_t, 10>& rand) {
  // 128 bits: 48 of time, 80 of randomness; 26 digits of 5 bits (the first holds 3).
  std::array<std::uint8_t, 16> b{};
  for (int i = 0; i < 6; ++i) b[i] = static_cast<std::uint8_t>(unix_ms >> (8 * (5 - i)));
  for (int i = 0; i < 10; ++i) b[6 + i] = rand[i];
  std::string out(26, '0');
  for (int d = 0; d < 26; ++d) {
    // Digit d covers bits [128 - 5*(26-d), 128 - 5*(25-d)) counted from the most significant.
    const int bit = 5 * d - 2;  // position of the digit's first bit (may be negative for d = 0)
    unsigned v = 0;
    for (int k = 0; k < 5; ++k) {
      const int pos = bit + k;
      v <<= 1;
      if (pos >= 0) v |= (b[pos / 8] >> (7 - pos % 8)) & 1u;
    }
    out[d] = kCrockford[v];
  }
  return out;
}

std::string UlidGenerator::Next(std::int64_t unix_ms) {
  std::lock_guard lock(mu_);
  if (unix_ms < 0) unix_ms = 0;
  if (unix_ms <= last_ms_) {
    // Same millisecond (or a clock step back): count the random part up.
    int i = 9;
    while (i >= 0 && ++last_rand_[i] == 0) --i;
    if (i < 0) ++last_ms_;  // 80 bits ran over: borrow the next millisecond
  } else {
    last_ms_ = unix_ms;
    std::array<quint32, 3> words{};
    QRandomGenerator::system()->fillRange(words.data(), words.size());
    for (int i = 0; i < 10; ++i) last_rand_[i] = static_cast<std::uint8_t>(words[i / 4] >> (8 * (i % 4)));
  }
  return EncodeULID(static_cast<std::uint64_t>(last_ms_) & 0xFFFFFFFFFFFFull, last_rand_);
}

std::string NewULID(std::int64_t wall_nanos) {
  static UlidGenerator gen;
  return gen.Next(wall_nanos / 1'000'000);
}

}  // namespace quibo
