// The node table's and the link card's text on whatever the radio sends: a frame stream (the
// input's first byte spaces the frames out in time) goes through the node model, and every cell,
// caption and count of the snapshot is worked out at three times. No crash, every text valid
// UTF-8, names at most 18 bytes, the counts adding up.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/clock.h"
#include "fuzz_utf8.h"
#include "quibo-gui/mesh/link_rows.h"
#include "quibo-gui/mesh/node_cells.h"
#include "sensormesh/codec.h"
#include "sensormesh/model.h"

using namespace quibo;
using namespace quibo::gui;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void Valid(const std::string& s) { Check(fuzz::ValidUTF8(s)); }

void CheckRow(const sensormesh::Node& n, bool self, std::int64_t now) {
  const meshRowCells r = meshRow(n, self, now);
  Valid(r.node.name);
  Check(!r.node.name.empty() && r.node.name.size() <= static_cast<std::size_t>(kMeshNameBytes));
  Valid(r.node.id);
  Valid(r.node.status);
  Check(r.cached == isCached(n, now) && r.node.live == !r.cached);
  for (const std::string& l : r.position.lines) Valid(l);
  Valid(r.position.altitude);
  Check(r.position.noFix + r.position.dash + !r.position.lines.empty() == 1);
  Check(r.telemetry.size() >= 3 && r.telemetry.size() <= 5);
  for (const meshChipText& c : r.telemetry) Valid(c.value);
  Valid(r.battery.text);
  Check(r.battery.level >= 0 && r.battery.level <= 1);
  Valid(r.readiness.fix.label);
  Valid(r.readiness.timeSrc.label);
  Valid(r.readiness.capture);
  Valid(r.age.text);
  Valid(r.age.sub);
  Valid(fmtMeshLat(n.Lat));
  Valid(fmtMeshLon(n.Lon));
  Valid(humanAge(static_cast<double>(now - n.LastSeen) / 1e9));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  FakeClock clock(1'700'000'000'000'000'000);
  const std::int64_t step = static_cast<std::int64_t>(data[0]) * 1'000'000'000LL;
  sensormesh::Deframer deframer(clock);
  sensormesh::Model m(8);
  for (std::size_t i = 1; i < size; i += 16) {
    const std::size_t n = std::min<std::size_t>(16, size - i);
    for (const sensormesh::Frame& f : deframer.Push(ByteView(data + i, n))) m.Ingest(f);
    clock.Advance(std::chrono::nanoseconds(step));
  }
  const sensormesh::ModelSnapshot s = m.Snapshot();
  const std::string source = m.SourceStr();
  for (const std::int64_t now : {clock.WallNanos(), clock.WallNanos() + kMeshLiveWindowNs,
                                 clock.WallNanos() + kMeshLiveWindowNs + 1}) {
    const meshPartition p = partitionMesh(s);
    const meshCounts c = countMesh(p, now);
    Check(c.live + c.cached == static_cast<int>(p.drifters.size()));
    Check(p.drifters.size() + (p.self ? 1 : 0) == s.Nodes.size());
    if (p.self) CheckRow(*p.self, true, now);
    for (const sensormesh::Node* n : p.drifters) CheckRow(*n, false, now);
    const int heard = meshHeardSensors(s, now);
    Check(heard == c.live);
    for (const char* state : {"connected", "searching", "idle"}) {
      Valid(meshPathCaption(state, heard, heard % 2 == 0).text);
    }
  }
  const meshEmptyText e = meshEmptyState(source);
  Valid(e.title);
  Valid(e.subtitle);
  // Names straight from the input, whatever their bytes.
  const std::string raw(reinterpret_cast<const char*>(data), size);
  const std::string name = meshCellName(raw, false);
  Valid(name);
  Check(name.size() <= static_cast<std::size_t>(kMeshNameBytes));
  return 0;
}
