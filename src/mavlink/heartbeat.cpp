#include "mavlink/heartbeat.h"

#include "mavlink/crc.h"
#include "mavlink/frame.h"

namespace quibo::mavlink {

Bytes GCSHeartbeat(std::uint8_t seq) {
  Bytes f = {
      MAV2StartByte, HeartbeatPayload, 0, 0, seq, 255, 0,  // start, length, flags, seq, sys, comp
      0, 0, 0,                                              // message id (24-bit)
      0, 0, 0, 0,                                           // custom mode
      TypeGCS, AutopilotInvalid, ModeManual, StateActive, MavlinkVersion,
  };
  const std::uint16_t crc = crc16(ByteView(f).subspan(1), HeartbeatCRCExtra);
  f.push_back(static_cast<std::uint8_t>(crc));
  f.push_back(static_cast<std::uint8_t>(crc >> 8));
  return f;
}

}  // namespace quibo::mavlink
