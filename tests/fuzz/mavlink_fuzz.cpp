// Fuzzes the MAVLink frame parser and the traffic logger at every level with one input, and
// checks the angle wrap on the input's first eight bytes read as a double.
// Aborts on any inconsistency between the parser's result and the bytes it read.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "clilog/clilog.h"
#include "mavlink/mavlink.h"

using namespace quibo;
using namespace quibo::mavlink;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

std::size_t linesWritten = 0;

struct Loggers {
  Loggers() {
    // Every line as logged: an input that repeats must still show its lines.
    clilog::CollapseRepeats(false);
    clilog::SetOutput([](std::string_view line) {
      Check(line.find("[MAV] ") != std::string_view::npos);
      ++linesWritten;
    });
  }
  std::unique_ptr<Logger> gimbal = NewLogger("gimbal");
  std::unique_ptr<Logger> commands = NewLogger("commands");
  std::unique_ptr<Logger> all = NewLogger("all");
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Loggers loggers;
  const ByteView in(data, size);

  auto m = Parse(in);
  if (m) {
    Check(size >= 8);
    const std::size_t header = m->Version == 1 ? 6 : 10;
    Check(in[0] == (m->Version == 1 ? MAV1StartByte : MAV2StartByte));
    Check(m->Len == in[1] && m->Payload.size() == m->Len);
    Check(m->Payload.data() == data + header && header + m->Len + 2 <= size);
    Check(m->Version == 1 ? m->MsgID == in[5] && m->Seq == in[2]
                          : m->MsgID <= 0xFFFFFF && m->Seq == in[4]);
    // Checksum over what the frame covers, to exercise crc16 on any length.
    (void)crc16(in.subspan(1, header - 1 + m->Len), CRCExtra(m->MsgID).value_or(0));
  } else {
    const bool magic = size > 0 && (in[0] == MAV1StartByte || in[0] == MAV2StartByte);
    Check(m.error().Is(size < 8 || magic ? ErrTooShort : ErrInvalidMagic));
  }

  const std::size_t before = linesWritten;
  loggers.gimbal->Log(in, DirDroneToGCS);
  loggers.commands->Log(in, DirGCSToDrone);
  loggers.all->Log(in, DirDroneToGCS);
  // At most one line per call, and a datagram that does not parse writes none; "all" logs
  // every frame, except a version 1 gimbal frame with a short payload.
  const std::size_t lines = linesWritten - before;
  Check(lines <= 3);
  if (!m) Check(lines == 0);
  if (m && !(m->MsgID == MsgDoDigicamCtrl && m->Version == 1 && m->Len < 16)) Check(lines >= 1);

  if (size >= 8) {
    double a;
    std::memcpy(&a, data, sizeof a);
    const double r = NormalizeDeg(a);
    if (std::isfinite(a)) {
      Check(r >= 0 && r < 360);
    } else {
      Check(std::isnan(r));
    }
  }
  return 0;
}
