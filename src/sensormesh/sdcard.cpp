/*
 * Decodes a capture stream into records and condenses them into a preview. DecodeSD fills one
 * buffer with large reads, has decodeSDRecord decode each whole slice and carries an incomplete
 * tail over to the next read. SummarizeSD works from the decoded records and a byte size given by
 * its caller, without touching the device. The version byte is stored but not compared with
 * SDRecordVersion here.
 */
#include "sensormesh/sdcard.h"

#include <QIODevice>

#include "clilog/format.h"
#include "sensormesh/codec.h"

namespace quibo::sensormesh {
namespace {

inline constexpr ErrorSentinel ErrSDRead{"sensormesh: read SD capture"};

std::int16_t i16le(const std::uint8_t* p) { return static_cast<std::int16_t>(u16(p)); }

// Records per read: large reads, decoded in place.
constexpr std::size_t kChunkRecords = 1024;

}  // namespace

std::string SDRecord::TimeSource() const {
  // Bit 0 is the fix flag, so the source sits in bits 1-2: a status of 0x05 shifts to 2 and gives
  // "gps".
  switch ((Status >> 1) & 3) {
    case 0: return "uninit";
    case 1: return "rtc";
    case 2: return "gps";
    default: return "?";
  }
}

// The caller guarantees SDRecordSize readable bytes. Fields are picked by offset because they are
// packed without padding: the 4-byte Epoch starts at byte 1.
SDRecord decodeSDRecord(const std::uint8_t* b) {
  SDRecord r;
  r.Version = b[0];
  r.Epoch = u32(b + 1);
  r.Status = b[5];
  r.Lat1e7 = i32(b + 6);
  r.Lon1e7 = i32(b + 10);
  r.Ax = i16le(b + 14);
  r.Ay = i16le(b + 16);
  r.Az = i16le(b + 18);
  r.Gx = i16le(b + 20);
  r.Gy = i16le(b + 22);
  r.Gz = i16le(b + 24);
  r.TempC10 = i16le(b + 26);
  r.PressHpa10 = u16(b + 28);
  r.HumPct2 = b[30];
  r.RgbMask = b[31];
  for (int s = 0; s < 4; ++s) {
    // The four triples fill the record to its end: the last starts at 32 + 18 = 50 and stops at
    // 56.
    const std::uint8_t* c = b + 32 + 6 * s;
    r.Rgb[s] = {u16(c), u16(c + 2), u16(c + 4)};
  }
  return r;
}

SDDecoded DecodeSD(QIODevice& in, int limit) {
  SDDecoded out;
  // A whole number of records. After decoding, fewer than 56 bytes stay behind, so the next read
  // has room and a result of 0 means no data, not a full buffer.
  std::vector<std::uint8_t> buf(kChunkRecords * SDRecordSize);
  std::size_t have = 0;  // bytes in buf not yet decoded
  auto full = [&] { return limit > 0 && out.Records.size() >= static_cast<std::size_t>(limit); };
  while (!full()) {
    const qint64 n = in.read(reinterpret_cast<char*>(buf.data() + have),
                             static_cast<qint64>(buf.size() - have));
    // Records decoded before the error are returned with it; Truncated stays false.
    if (n < 0) {
      out.Err = Error::New(std::string(ErrSDRead.text) + ": " + in.errorString().toStdString(),
                           &ErrSDRead);
      return out;
    }
    if (n == 0) {
      // A sequential device may have more later; a file has reached its end.
      if (!in.isSequential() || in.atEnd() || !in.waitForReadyRead(-1)) break;
      continue;
    }
    have += static_cast<std::size_t>(n);
    std::size_t at = 0;
    while (have - at >= SDRecordSize && !full()) {
      out.Records.push_back(decodeSDRecord(buf.data() + at));
      at += SDRecordSize;
    }
    // Returns before Truncated is set, so bytes left beyond the limit do not count as a cut
    // record.
    if (full()) return out;
    // Moves the tail to the front: with have 130 and at 112, 18 bytes move and the next read
    // appends after them.
    std::copy(buf.begin() + static_cast<std::ptrdiff_t>(at),
              buf.begin() + static_cast<std::ptrdiff_t>(have), buf.begin());
    have -= at;
  }
  out.Truncated = have > 0;
  return out;
}

SDPreview SummarizeSD(const std::vector<SDRecord>& records, std::string file, std::int64_t sizeBytes,
                      bool truncated) {
  SDPreview p;
  p.File = std::move(file);
  p.Records = static_cast<int>(records.size());
  p.Truncated = truncated;
  p.SizeBytes = sizeBytes;
  if (!records.empty()) {
    p.SpanStart = records.front().CaptureTime();
    p.SpanEnd = records.back().CaptureTime();
    // Takes the first and last record in file order. One record, or times running backwards, gives
    // no positive span and the rate stays 0.
    p.Span = std::chrono::seconds(p.SpanEnd.unix_seconds - p.SpanStart.unix_seconds);
    if (p.Span.count() > 0) {
      p.SampleRateHz = static_cast<double>(records.size()) / static_cast<double>(p.Span.count());
    }
  }
  const auto rec = static_cast<std::int64_t>(SDRecordSize);
  // Rounds up, so a partial record counts: 57 bytes give (57 + 55) / 56 = 2. Without a size the
  // decoded count stands in.
  p.ExpectedRecords = sizeBytes > 0 ? static_cast<int>((sizeBytes + rec - 1) / rec) : p.Records;
  return p;
}

std::string SDPreview::ChannelsWithRate() const {
  if (SampleRateHz <= 0) return Channels;
  return clilog::Format("%s \u00b7 ~%.0f Hz", Channels, SampleRateHz);
}

}  // namespace quibo::sensormesh
