// Fuzzes the simulated drone's reaction to a datagram and its printed line: the gimbal's target
// stays in range, at most one acknowledgement goes out and it is a sound COMMAND_ACK, and the
// printed text is one line.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/stdout_line.h"
#include "mavlink/frame.h"
#include "simulator/drone_internal.h"

using namespace quibo;
using namespace quibo::simulator;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    SetStdoutSink([](std::string_view) {});
    return true;
  }();
  (void)quiet;
  const ByteView d(data, size);
  const DroneConfig cfg = DefaultDroneConfig();
  gimbalState g = newGimbalState(cfg);
  seqCounter seq;
  int acks = 0;
  reactToCommand(d, cfg, g, seq, [&](const Bytes& f) {
    ++acks;
    auto m = mavlink::Parse(f);
    Check(m.has_value() && m->MsgID == msgCommandAck && f.size() == 22);
  });
  Check(acks <= 1);
  Check(std::isfinite(g.tgtAz) && g.tgtAz >= 0 && g.tgtAz < 360);
  Check(std::isfinite(g.tgtEl) && g.tgtEl >= -90 && g.tgtEl <= 30);
  const auto a = g.slew(std::chrono::milliseconds(100));
  Check(std::isfinite(a.az) && std::isfinite(a.el));
  const std::string line = mavlinkFrameLine(d);
  Check(line.find('\n') == std::string::npos);
  Check(line.empty() || line.rfind("[sim/mavlink] ", 0) == 0);
  printMAVLinkFrame(d);
  return 0;
}
