/*
 * Builds a capture in memory, record by record, with the stray bytes after the last one. Values
 * are stored byte by byte through put16 and put32, so the result does not depend on the host's
 * byte order.
 */
#include "support/sd_captures.h"

namespace quibo::testsupport {
namespace {

void put16(QByteArray& b, int at, std::uint16_t v) {
  b[at] = static_cast<char>(v & 0xff);
  b[at + 1] = static_cast<char>(v >> 8);
}

void put32(QByteArray& b, int at, std::uint32_t v) {
  put16(b, at, static_cast<std::uint16_t>(v & 0xffff));
  put16(b, at + 2, static_cast<std::uint16_t>(v >> 16));
}

}  // namespace

QByteArray SDCaptureRecord(std::uint32_t epoch, int index) {
  // Fields not set below stay zero: bytes 22 to 25 and 38 to 55.
  QByteArray r(kSDRecordBytes, '\0');
  r[0] = 2;
  put32(r, 1, epoch);
  r[5] = 0x05;  // fix valid, time from GPS
  put32(r, 6, static_cast<std::uint32_t>(-338688000 + index));
  put32(r, 10, static_cast<std::uint32_t>(1512093000 - index));
  // Negative values wrap to two's complement: index 0 gives -1000, stored as 0xFC18, low byte
  // first.
  put16(r, 14, static_cast<std::uint16_t>(index % 2000 - 1000));
  put16(r, 16, static_cast<std::uint16_t>(12));
  put16(r, 18, static_cast<std::uint16_t>(16384));
  put16(r, 20, static_cast<std::uint16_t>(index % 50));
  put16(r, 26, static_cast<std::uint16_t>(215 + index % 10));
  put16(r, 28, static_cast<std::uint16_t>(10132));
  r[30] = static_cast<char>(80 + index % 5);
  r[31] = 0b0001;
  for (int i = 0; i < 3; ++i) put16(r, 32 + 2 * i, static_cast<std::uint16_t>(1000 + index % 100 + i));
  return r;
}

QByteArray SDCaptureBytes(const SDCaptureSpec& spec) {
  QByteArray out;
  out.reserve(spec.records * kSDRecordBytes + spec.strayBytes);
  for (int i = 0; i < spec.records; ++i) {
    out += SDCaptureRecord(spec.firstEpoch + static_cast<std::uint32_t>(i) * spec.stepSeconds, i);
  }
  out += QByteArray(spec.strayBytes, '\x5a');
  return out;
}

}  // namespace quibo::testsupport
