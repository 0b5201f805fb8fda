/*
 * Views text as bytes and back without copying, and reads, writes and appends unsigned integers
 * most significant byte first, whatever the host's byte order. The wider writers and appenders are
 * built from the 16-bit ones, so the byte order is settled there and in the shifts of the readers.
 * Readers and Put writers take bare pointers and check no bounds; appenders grow the vector.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace quibo {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The view borrows the storage of s: use it only while those characters stay alive and in place.
inline ByteView AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsText(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Big-endian (network order) readers; the caller checks the length first.
inline std::uint16_t GetU16(const std::uint8_t* p) {
  // The bytes are promoted to int before the shift, so no bits are lost: 0x12, 0x34 gives 0x1234.
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t GetU32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}
inline std::uint64_t GetU64(const std::uint8_t* p) {
  return (std::uint64_t{GetU32(p)} << 32) | GetU32(p + 4);
}

// Big-endian writers into a caller's buffer.
inline void PutU16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void PutU32(std::uint8_t* p, std::uint32_t v) {
  PutU16(p, static_cast<std::uint16_t>(v >> 16));
  PutU16(p + 2, static_cast<std::uint16_t>(v));
}
inline void PutU64(std::uint8_t* p, std::uint64_t v) {
  PutU32(p, static_cast<std::uint32_t>(v >> 32));
  PutU32(p + 4, static_cast<std::uint32_t>(v));
}

// Big-endian appenders.
inline void AppendU8(Bytes& b, std::uint8_t v) { b.push_back(v); }
inline void AppendU16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
inline void AppendU32(Bytes& b, std::uint32_t v) {
  AppendU16(b, static_cast<std::uint16_t>(v >> 16));
  AppendU16(b, static_cast<std::uint16_t>(v));
}
inline void AppendU64(Bytes& b, std::uint64_t v) {
  AppendU32(b, static_cast<std::uint32_t>(v >> 32));
  AppendU32(b, static_cast<std::uint32_t>(v));
}
// v must not view b itself, as insert may move the storage it is reading from.
inline void AppendBytes(Bytes& b, ByteView v) { b.insert(b.end(), v.begin(), v.end()); }

}  // namespace quibo
