// Fuzzes the whole per-frame handler: the input's first byte picks the session flags (mesh-only
// session, drone relay live, role proxy, cloud link up, a node model, one ignored node, the frame
// log), its second the queues' capacity (small, so they fill), and the rest is companion-radio
// serial bytes cut into frames. Aborts on a line that is not well-formed UTF-8 and on any line
// count that disagrees with what the queues accepted and dropped.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "clilog/clilog.h"
#include "fuzz_utf8.h"
#include "quibo-gui/mesh/frame.h"
#include "sensormesh/codec.h"
#include "sensormesh/model.h"

using namespace quibo;
using namespace quibo::gui;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool has(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

constexpr std::string_view kVia = "  (via drone relay)";
constexpr std::string_view kDropped = "  (DROPPED — forward queue full)";
constexpr std::string_view kBuffering = "  (link down — buffering)";

struct UploadCounts {
  std::size_t lines = 0;
  std::size_t dropped = 0;
};

// One "↑" line: its suffix and level follow the flags and whether the item was queued.
void checkUpload(const MeshLine& l, bool via, bool cloudUp, UploadCounts& n) {
  ++n.lines;
  Check(l.source == "cloud" && !l.runLog);
  const bool dropped = l.text.ends_with(kDropped);
  const bool buffering = l.text.ends_with(kBuffering);
  Check(!(dropped && buffering));
  if (dropped) ++n.dropped;
  Check(buffering == (!dropped && !cloudUp));
  Check(l.level == ((dropped || !cloudUp) ? "warn" : "info"));
  std::string_view body = l.text;
  if (dropped) body.remove_suffix(kDropped.size());
  if (buffering) body.remove_suffix(kBuffering.size());
  Check(body.ends_with(kVia) == via);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t flags = data[0];
  const std::size_t capacity = 1 + data[1] % 8;
  const ByteView wire(data + 2, size - 2);

  std::atomic<bool> forwarding{(flags & 1) != 0};
  std::atomic<bool> relayLive{(flags & 2) != 0};
  std::atomic<bool> relayProxy{(flags & 4) != 0};
  std::atomic<bool> cloudUp{(flags & 8) != 0};
  const bool withModel = (flags & 16) != 0;
  const bool frameLog = (flags & 64) != 0;
  const bool uploading = forwarding || (relayLive && relayProxy);
  const bool via = relayLive && relayProxy;

  FakeClock clock;
  std::unique_ptr<sensormesh::Model> model;
  if (withModel) {
    model = sensormesh::NewModel(16);
    if (flags & 32) model->Ignore("a1b2c3");
  }
  BoundedQueue<protocol::SensorObservation> obs(capacity);
  BoundedQueue<protocol::LocationReport> loc(capacity);
  std::atomic<std::int64_t> lastFrame{0};
  std::atomic<int> contacts{0};
  std::vector<MeshLine> lines;

  MeshFrameContext c;
  c.model = model.get();
  c.obs = &obs;
  c.loc = &loc;
  c.clock = &clock;
  c.lastFrame = &lastFrame;
  c.contacts = &contacts;
  c.line = [&lines](const MeshLine& l) { lines.push_back(l); };
  c.forwarding = &forwarding;
  c.relayLive = &relayLive;
  c.relayProxy = &relayProxy;
  c.cloudUp = &cloudUp;

  std::vector<std::string> logged;
  // Every line as logged: one frame handed over twice writes its line twice.
  const bool collapse = clilog::CollapseRepeats(false);
  clilog::Output before = clilog::SetOutput([&logged](std::string_view l) { logged.emplace_back(l); });
  if (frameLog) setenv("QUIBO_MESH_FRAMELOG", "1", 1);
  else unsetenv("QUIBO_MESH_FRAMELOG");

  sensormesh::Deframer deframer(clock);
  std::vector<sensormesh::Frame> frames = deframer.Push(wire);
  // The same bytes as one frame, as a Bluetooth notification hands them over.
  if (!wire.empty()) frames.push_back(sensormesh::DecodeFrame(Bytes(wire.begin(), wire.end()), 1));
  for (const sensormesh::Frame& f : frames) {
    meshHandleFrame(c, f);
    Check(lastFrame.load() == clock.WallNanos());
    clock.Advance(std::chrono::milliseconds(7));
  }
  clilog::SetOutput(std::move(before));
  clilog::CollapseRepeats(collapse);
  unsetenv("QUIBO_MESH_FRAMELOG");

  // Contact frames reach the console one by one and the run log as one line per list.
  std::size_t contactFrames = 0, listEnds = 0;
  for (const sensormesh::Frame& f : frames) {
    if (f.Type == sensormesh::pktContactStart || f.Type == sensormesh::pktContact ||
        f.Type == sensormesh::pktContactEnd) {
      ++contactFrames;
    }
    if (f.Type == sensormesh::pktContactEnd) ++listEnds;
  }
  std::size_t frameLines = 0, consoleOnly = 0, listLines = 0, reads = 0;
  UploadCounts obsUp, locUp;
  for (const MeshLine& l : lines) {
    Check(fuzz::ValidUTF8(l.time) && fuzz::ValidUTF8(l.level) && fuzz::ValidUTF8(l.source));
    Check(fuzz::ValidUTF8(l.text));
    Check(fuzz::ValidUTF8(meshRunLogText(l)));
    if (l.source == "frame" && !l.console) {
      Check(l.level == "debug" && l.runLog && starts(l.text, "contacts refreshed: "));
      ++listLines;
    } else if (l.source == "frame") {
      Check(l.level == "debug");
      if (!l.runLog) ++consoleOnly;
      ++frameLines;
    } else if (l.source == "read") {
      Check(l.level == "info" && !l.runLog && starts(l.text, "↓ "));
      ++reads;
    } else if (starts(l.text, "↑ location ")) {
      checkUpload(l, via, cloudUp, locUp);
    } else {
      Check(starts(l.text, "↑ "));
      checkUpload(l, via, cloudUp, obsUp);
    }
  }
  Check(frameLines == frames.size());
  Check(consoleOnly == contactFrames);
  Check(listLines == listEnds);
  // Every read line is one offer to the observation queue; the queues are never drained here.
  const std::size_t obsOffers = obs.Size() + obs.Dropped();
  const std::size_t locOffers = loc.Size() + loc.Dropped();
  Check(obs.Size() <= capacity && loc.Size() <= capacity);
  Check(reads == obsOffers);
  // A cloud line for every offer while a session forwards, none otherwise.
  Check(obsUp.lines == (uploading ? obsOffers : 0));
  Check(locUp.lines == (uploading ? locOffers : 0));
  Check(obsUp.dropped == (uploading ? obs.Dropped() : 0));
  Check(locUp.dropped == (uploading ? loc.Dropped() : 0));
  for (const protocol::SensorObservation& o : obs.Drain()) {
    Check(o.NodeID.size() == 6 && o.ObservationID.empty());
    if (model && (flags & 32)) Check(o.NodeID != "a1b2c3");
  }
  for (const protocol::LocationReport& r : loc.Drain()) {
    Check(r.NodeID.size() == 6 && r.LocationID.empty());
    Check(r.Kind == "gateway" || r.Kind == "repeater" || r.Kind == "beacon");
  }
  std::size_t frameLogLines = 0;
  for (const std::string& l : logged) {
    Check(fuzz::ValidUTF8(l));
    if (has(l, "[meshframe] type=0x")) ++frameLogLines;
  }
  Check(frameLogLines == (frameLog ? frames.size() : 0));
  return 0;
}
