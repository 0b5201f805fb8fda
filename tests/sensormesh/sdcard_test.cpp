/*
 * Builds 56-byte capture records by hand, decodes them from an in-memory device and checks the
 * fields, the record counts and the summary made from them. The helpers write little-endian values
 * at fixed offsets, and decode() wraps the bytes in a QBuffer so that DecodeSD reads them as it
 * would a file. SummarizeSD then works on the decoded records plus the byte size and truncation
 * flag, which the caller has to pass on.
 */
#include "sensormesh/sdcard.h"

#include <QBuffer>
#include <gtest/gtest.h>

namespace quibo::sensormesh {
namespace {

void le16(QByteArray& b, int off, std::uint16_t v) {
  b[off] = static_cast<char>(v & 0xFF);
  b[off + 1] = static_cast<char>(v >> 8);
}
// Low half first: 0x11223344 ends up as 44 33 22 11 from off upwards.
void le32(QByteArray& b, int off, std::uint32_t v) {
  le16(b, off, static_cast<std::uint16_t>(v & 0xFFFF));
  le16(b, off + 2, static_cast<std::uint16_t>(v >> 16));
}

// One record as a beacon writes it.
QByteArray record(std::uint32_t epoch, std::uint8_t status = 0x05) {
  // The offsets written below must stay inside these 56 bytes; the twelve colour counts at 32 + 2
  // * i end exactly at byte 55.
  QByteArray r(56, '\0');
  r[0] = 2;
  le32(r, 1, epoch);
  r[5] = static_cast<char>(status);
  le32(r, 6, static_cast<std::uint32_t>(-338688000));  // -33.8688
  le32(r, 10, 1512093000);
  le16(r, 14, static_cast<std::uint16_t>(-1000));
  le16(r, 24, 77);
  le16(r, 26, static_cast<std::uint16_t>(-55));
  le16(r, 28, 10132);
  r[30] = 81;
  // Bits 0 and 3 mark sensors 0 and 3 as present, yet all four get counts, so the mask and the
  // values can be checked apart.
  r[31] = 0b1001;
  for (int i = 0; i < 12; ++i) le16(r, 32 + 2 * i, static_cast<std::uint16_t>(1000 + i));
  return r;
}

SDDecoded decode(const QByteArray& data, int limit = 0) {
  QBuffer buf;
  buf.setData(data);
  buf.open(QIODevice::ReadOnly);
  return DecodeSD(buf, limit);
}

TEST(DecodeSD, RecordCountsAndTruncation) {
  const QByteArray three = record(100) + record(101) + record(102);
  // A limit of 0 or below reads everything, and stopping at a limit is not truncation. The
  // expected count follows the byte size, not the records decoded: 120 bytes are two records and
  // an 8-byte tail, so 3; three records read with limit 1 still expect 3. A cut tail sets
  // Truncated but leaves Err empty.
  const struct {
    QByteArray data;
    int limit;
    std::size_t records;
    bool truncated;
    int expected;
  } cases[] = {
      {record(1) + record(2), 0, 2, false, 2},
      {record(1) + record(2) + QByteArray(8, 'x'), 0, 2, true, 3},
      {QByteArray(), 0, 0, false, 0},
      {QByteArray(30, 'x'), 0, 0, true, 1},
      {three, 1, 1, false, 3},
      {three, -1, 3, false, 3},
  };
  for (const auto& c : cases) {
    auto d = decode(c.data, c.limit);
    EXPECT_EQ(d.Records.size(), c.records) << c.data.size();
    EXPECT_EQ(d.Truncated, c.truncated) << c.data.size();
    EXPECT_FALSE(d.Err.has_value());
    auto p = SummarizeSD(d.Records, "cap.bin", c.data.size(), d.Truncated);
    EXPECT_EQ(p.ExpectedRecords, c.expected) << c.data.size();
  }
}

TEST(DecodeSD, ManyRecordsAcrossChunks) {
  QByteArray data;
  for (int i = 0; i < 3000; ++i) data += record(1000 + static_cast<std::uint32_t>(i));
  data += QByteArray(5, 'x');
  auto d = decode(data);
  ASSERT_EQ(d.Records.size(), 3000u);
  EXPECT_TRUE(d.Truncated);
  EXPECT_EQ(d.Records[2999].Epoch, 3999u);
  EXPECT_EQ(d.Records[1024].Epoch, 2024u);
}

TEST(DecodeSD, Fields) {
  auto d = decode(record(1700000000));
  ASSERT_EQ(d.Records.size(), 1u);
  const SDRecord& r = d.Records[0];
  EXPECT_EQ(r.Version, 2);
  EXPECT_EQ(r.CaptureTime().unix_seconds, 1700000000);
  EXPECT_DOUBLE_EQ(r.Lat(), -33.8688);
  EXPECT_DOUBLE_EQ(r.Lon(), 151.2093);
  EXPECT_EQ(r.Ax, -1000);
  EXPECT_EQ(r.Gz, 77);
  EXPECT_EQ(r.TempC10, -55);
  EXPECT_EQ(r.PressHpa10, 10132);
  EXPECT_EQ(r.HumPct2, 81);
  EXPECT_EQ(r.Rgb[0].R, 1000);
  EXPECT_EQ(r.Rgb[3].B, 1011);
  EXPECT_TRUE(r.RgbPresent(0));
  EXPECT_FALSE(r.RgbPresent(1));
  EXPECT_TRUE(r.RgbPresent(3));
  EXPECT_FALSE(r.RgbPresent(4));
  EXPECT_FALSE(r.RgbPresent(-1));
}

TEST(SDRecord, StatusBits) {
  // Bit 0 is the fix, bits 1 and 2 the time source: 0x05 is 101 in binary, so a fix and source 2,
  // "gps"; 0x06 has no fix and source 3, shown as "?".
  const struct {
    std::uint8_t status;
    bool fix;
    const char* src;
  } cases[] = {{0x05, true, "gps"}, {0x06, false, "?"}, {0x00, false, "uninit"}, {0x03, true, "rtc"}};
  for (const auto& c : cases) {
    SDRecord r;
    r.Status = c.status;
    EXPECT_EQ(r.FixValid(), c.fix);
    EXPECT_EQ(r.TimeSource(), c.src);
  }
}

TEST(SummarizeSD, SpanAndRate) {
  std::vector<SDRecord> recs(10);
  for (int i = 0; i < 10; ++i) recs[i].Epoch = 5000 + static_cast<std::uint32_t>(i);
  auto p = SummarizeSD(recs, "a.bin", 560, false);
  EXPECT_EQ(p.Span, std::chrono::seconds(9));
  EXPECT_NEAR(p.SampleRateHz, 10.0 / 9.0, 1e-12);  // the record count over the span, as shipped
  EXPECT_EQ(p.ChannelsWithRate(), "IMU (accel/gyro) \u00b7 GPS \u00b7 env (temp/press/hum) \u00b7 ~1 Hz");
  EXPECT_EQ(p.Tier, "SD tier \u00b7 full-fidelity");
  EXPECT_EQ(p.File, "a.bin");

  for (auto& r : recs) r.Epoch = 7;
  p = SummarizeSD(recs, "b.bin", 0, false);
  EXPECT_EQ(p.Span.count(), 0);
  EXPECT_EQ(p.SampleRateHz, 0);
  EXPECT_EQ(p.ChannelsWithRate(), p.Channels);
  // With a byte size of 0 the expected count falls back to the number of records.
  EXPECT_EQ(p.ExpectedRecords, 10);

  // File order, not sorted: a clock that stepped back gives a negative span and no rate.
  recs[0].Epoch = 9;
  p = SummarizeSD(recs, "c.bin", 560, false);
  // Last epoch minus first: 7 - 9 = -2.
  EXPECT_EQ(p.Span.count(), -2);
  EXPECT_EQ(p.SampleRateHz, 0);
}

}  // namespace
}  // namespace quibo::sensormesh
