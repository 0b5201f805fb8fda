/*
 * Converts between host values and little-endian bytes, with floats carried as the 32-bit integer
 * that has the same bits.
 */
#pragma once

// Little-endian appends and reads for MAVLink payloads.

#include <QtEndian>
#include <bit>
#include <cstdint>

#include "base/bytes.h"

namespace quibo::simulator::detail {

template <typename T>
void AppendLE(Bytes& b, T v) {
  std::uint8_t tmp[sizeof(T)];
  qToLittleEndian<T>(v, tmp);
  b.insert(b.end(), tmp, tmp + sizeof(T));
}
inline void AppendF32(Bytes& b, float f) { AppendLE<std::uint32_t>(b, std::bit_cast<std::uint32_t>(f)); }

// Checks no length: the caller must ensure that sizeof(T) bytes are readable at p, which needs no
// alignment.
template <typename T>
T ReadLE(const std::uint8_t* p) {
  return qFromLittleEndian<T>(p);
}
inline float ReadF32(const std::uint8_t* p) { return std::bit_cast<float>(ReadLE<std::uint32_t>(p)); }

}  // namespace quibo::simulator::detail
