#pragma once

// The MAVLink traffic logger: one line per relayed datagram, by level of detail.

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <string_view>

#include "base/bytes.h"

namespace quibo::mavlink {

struct Message;

enum LogLevel : int { LogNone = 0, LogGimbal = 1, LogCommands = 2, LogAll = 3 };

// Direction labels of the relayed traffic.
inline constexpr std::string_view DirDroneToGCS = "KERV7->ODAN2";
inline constexpr std::string_view DirGCSToDrone = "ODAN2->KERV7";

// Zoom states of message 203.
inline constexpr std::int32_t ZoomStop = 0;
inline constexpr std::int32_t ZoomIn = 1;
inline constexpr std::int32_t ZoomOut = 2;
inline constexpr std::int32_t ZoomNoChange = 3;
// Stored for a zoom state that has no 32-bit integer value (NaN, infinite, out of range).
inline constexpr std::int32_t ZoomInvalid = std::numeric_limits<std::int32_t>::min();

// The payload of message 203: four little-endian floats.
struct GimbalCommand {
  float OSCmd = 0;
  float RollRate = 0;
  float PitchRate = 0;
  float ZoomState = 0;
};

class Logger {
 public:
  explicit Logger(LogLevel level) : level_(level) {}

  LogLevel Level() const { return level_; }

  // Logs at most one line for the datagram; datagrams that do not parse are skipped.
  // Safe to call from several threads at once.
  void Log(ByteView datagram, std::string_view direction);

 private:
  void LogGimbalLine(const Message& m, std::string_view direction);

  const LogLevel level_;
  // Wider than any zoom value, so the first message 203 is always logged, OUT (-1) included.
  static constexpr std::int64_t kNoZoomYet = std::numeric_limits<std::int64_t>::min();
  std::atomic<std::int64_t> lastZoom_{kNoZoomYet};
};

// "gimbal", "commands" or "all" in any case; any other word gives no logger (logging off).
std::unique_ptr<Logger> NewLogger(std::string_view level);

// Logger::Log on a logger that may be absent; does nothing without one.
inline void Log(Logger* logger, ByteView datagram, std::string_view direction) {
  if (logger) logger->Log(datagram, direction);
}

// The zoom state as the integer the logger compares, ZoomInvalid when it has none.
std::int32_t ZoomValue(float zoomState);

}  // namespace quibo::mavlink
