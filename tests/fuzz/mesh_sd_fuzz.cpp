// Fuzzes the SD-capture decoder and its summary: every whole record is decoded, a cut tail is
// flagged, and the summary's counts agree with the input's size.

#include <QBuffer>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "sensormesh/sdcard.h"

using namespace quibo::sensormesh;

namespace {
void Check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  QBuffer buf;
  buf.setData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  buf.open(QIODevice::ReadOnly);
  const int limit = size > 0 ? data[0] % 4 : 0;
  auto d = DecodeSD(buf, limit);
  Check(!d.Err.has_value());
  const std::size_t whole = size / SDRecordSize;
  if (limit <= 0) {
    Check(d.Records.size() == whole);
    Check(d.Truncated == (size % SDRecordSize != 0));
  } else {
    Check(d.Records.size() == std::min<std::size_t>(whole, static_cast<std::size_t>(limit)));
  }
  for (std::size_t i = 0; i < d.Records.size(); ++i) {
    Check(d.Records[i].Version == data[i * SDRecordSize]);
    (void)d.Records[i].TimeSource();
  }
  auto p = SummarizeSD(d.Records, "f", static_cast<std::int64_t>(size), d.Truncated);
  Check(p.ExpectedRecords >= p.Records);
  Check(p.SampleRateHz >= 0);
  (void)p.ChannelsWithRate();
  return 0;
}
