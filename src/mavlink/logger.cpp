/*
 * Parses each datagram and writes a line when the level covers its message id; levels are compared
 * as ordered numbers. Message 203 takes a longer path: its payload is decoded into floats and its
 * zoom reduced to an integer, which at the gimbal level must differ from the last one for a line
 * to appear. That last zoom, held in an atomic, is the only state that calls change.
 */
#include "mavlink/logger.h"

#include <cmath>
#include <cstring>

#include "clilog/clilog.h"
#include "mavlink/frame.h"

namespace quibo::mavlink {

namespace {

constexpr std::size_t kGimbalPayload = 16;

// Shifts make the result independent of the host's byte order, and memcpy moves the bits without
// an aliasing violation: 00 00 80 3F gives 1.0.
float GetF32LE(const std::uint8_t* p) {
  const std::uint32_t u = std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) |
                          (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

const char* ZoomName(std::int32_t z) {
  switch (z) {
    case ZoomStop: return "STOP";
    case ZoomIn: return "IN";
    case ZoomOut: return "OUT";
    case ZoomNoChange: return "HOLD";
    default: return "?";
  }
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds only a, so b must already be lower case, as the words in NewLogger are.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != b[i]) return false;
  }
  return true;
}

}  // namespace

std::int32_t ZoomValue(float zoomState) {
  // Widened because double holds both bounds exactly, which float does not. A state of 2.9 becomes
  // 2.
  const double z = zoomState;
  // Truncation towards zero is defined only when the result fits (NaN fails both tests).
  if (!(z > -2147483649.0 && z < 2147483648.0)) return ZoomInvalid;
  return static_cast<std::int32_t>(z);
}

std::unique_ptr<Logger> NewLogger(std::string_view level) {
  if (EqualFold(level, "gimbal")) return std::make_unique<Logger>(LogGimbal);
  if (EqualFold(level, "commands")) return std::make_unique<Logger>(LogCommands);
  if (EqualFold(level, "all")) return std::make_unique<Logger>(LogAll);
  return nullptr;
}

void Logger::Log(ByteView datagram, std::string_view direction) {
  auto parsed = Parse(datagram);
  if (!parsed) return;
  const Message& m = *parsed;
  switch (m.MsgID) {
    case MsgHeartbeat:
      if (level_ >= LogCommands) {
        clilog::Logf("[MAV] %s HEARTBEAT sys=%d comp=%d", direction, m.SysID, m.CompID);
      }
      return;
    case MsgAttitude:
      if (level_ >= LogAll) clilog::Logf("[MAV] %s ATTITUDE len=%d", direction, m.Len);
      return;
    case MsgGlobalPosInt:
      if (level_ >= LogAll) clilog::Logf("[MAV] %s GPS len=%d", direction, m.Len);
      return;
    case MsgCommandLong:
      if (level_ >= LogCommands) clilog::Logf("[MAV] %s CMD_LONG len=%d", direction, m.Len);
      return;
    case MsgCommandAck:
      if (level_ >= LogCommands) clilog::Logf("[MAV] %s CMD_ACK len=%d", direction, m.Len);
      return;
    case MsgDoDigicamCtrl:
      if (level_ >= LogGimbal) LogGimbalLine(m, direction);
      return;
    default:
      if (level_ >= LogAll) {
        clilog::Logf("[MAV] %s MSG_%d len=%d", direction, m.MsgID, m.Len);
      }
      return;
  }
}

void Logger::LogGimbalLine(const Message& m, std::string_view direction) {
  // MAVLink 2 senders drop trailing zero bytes of a payload (a zoom STOP is the last field),
  // so a short version 2 payload stands for its zero-extended form.
  std::uint8_t p[kGimbalPayload] = {};
  if (m.Payload.size() >= kGimbalPayload) {
    std::memcpy(p, m.Payload.data(), kGimbalPayload);
  } else if (m.Version == 2) {
    // With 12 bytes present, ZoomState stays zero and reads as STOP. The empty test keeps a
    // possibly null pointer out of memcpy.
    if (!m.Payload.empty()) std::memcpy(p, m.Payload.data(), m.Payload.size());
  } else {
    // A short version 1 payload has no such zero-extended form, so nothing is logged.
    return;
  }
  GimbalCommand g;
  g.OSCmd = GetF32LE(p);
  g.RollRate = GetF32LE(p + 4);
  g.PitchRate = GetF32LE(p + 8);
  g.ZoomState = GetF32LE(p + 12);

  const std::int32_t zoom = ZoomValue(g.ZoomState);
  if (level_ == LogGimbal) {
    // Storing and comparing in one step lets only one of two threads bringing the same new zoom
    // log it. Zooms 1, 1, 0 give two lines; a change of pitch or roll alone gives none.
    if (lastZoom_.exchange(zoom) == zoom) return;
  }
  clilog::Logf("[MAV] %s GIMBAL zoom=%s pitch=%.2f roll=%.2f", direction, ZoomName(zoom),
               g.PitchRate, g.RollRate);
}

}  // namespace quibo::mavlink
