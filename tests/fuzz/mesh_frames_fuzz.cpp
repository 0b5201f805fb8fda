// Fuzzes the companion-radio receive path with one input: the serial deframer (in chunks the
// input's first byte picks), every frame's summary and record parsers, the telemetry decoder,
// the node model, and the same input as one BLE payload. Aborts on any inconsistency.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "sensormesh/codec.h"
#include "sensormesh/model.h"
#include "sensormesh/telemetry.h"

using namespace quibo;
using namespace quibo::sensormesh;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void parseAll(const Frame& f) {
  Check(!f.Payload.empty() && f.Type == f.Payload[0]);
  Check(f.Summary == decodeSummary(f.Payload));
  const ByteView p = f.Payload;
  if (auto si = ParseSelfInfo(p)) Check(p.size() >= 58 && si->PubPrefix().size() == 6);
  else Check(p.size() < 58);
  (void)ParseDeviceInfo(p);
  const Contact c = ParseContact(p);
  Check(c.HasKey == (p.size() >= 33));
  if (auto cd = ParseChannelData(p)) Check(cd->Payload.size() + 9 <= p.size());
  (void)DecodeSensorTelemetry(p.subspan(1));
  (void)AdvertLocation(f, [](const std::string& pub) -> std::optional<KnownPosition> {
    Check(pub.size() == 6);
    return KnownPosition{1, 2, 3};
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static FakeClock clock;
  const ByteView in(data, size);
  const std::size_t chunk = size > 0 ? 1 + data[0] % 64 : 1;

  Deframer whole(clock), pieces(clock);
  auto all = whole.Push(in);
  std::vector<Frame> split;
  for (std::size_t i = 0; i < size; i += chunk) {
    for (auto& f : pieces.Push(in.subspan(i, std::min(chunk, size - i)))) split.push_back(std::move(f));
  }
  // Chunking never changes what comes out.
  Check(all.size() == split.size());
  Model m(8);
  for (std::size_t i = 0; i < all.size(); ++i) {
    Check(all[i].Payload == split[i].Payload);
    Check(all[i].Payload.size() <= maxFrameSize);
    parseAll(all[i]);
    m.Ingest(all[i]);
  }
  if (size > 0) {
    const Frame f = DecodeFrame(Bytes(in.begin(), in.end()), 1);
    parseAll(f);
    m.Ingest(f);
  }
  auto s = m.Snapshot();
  Check(s.Log.size() <= 8);
  for (const auto& n : s.Nodes) Check(n.Pub.size() == 6);
  for (const auto& t : m.PollTargets()) Check(prefixHex(t.Key.data()) != s.SelfID);
  (void)hexShort(in, 16);
  (void)cstr(in);
  return 0;
}
