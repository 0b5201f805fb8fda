/*
 * Builds the payload of two MAVLink messages by appending fields in wire order, then passes it to
 * one shared helper that adds the station's system ID and frames it. MAVLink sorts base fields by
 * size, largest first, so the append order here is the layout itself and must not follow the
 * parameter order. Nothing is range-checked or stored.
 */
#include "simulator/gcs_frames.h"

#include "simulator/drone_internal.h"
#include "simulator/le.h"

namespace quibo::simulator {

using detail::AppendF32;
using detail::AppendLE;

static Bytes gcsFrame(std::uint8_t comp, std::uint8_t seq, std::uint32_t msgid, ByteView payload,
               std::uint8_t crcExtra) {
  return buildV2FrameFrom(gcsSysID, comp, seq, msgid, payload, crcExtra);
}

Bytes BuildCommandLongFromComp(std::uint8_t srcComp, std::uint16_t command, float p1, float p2,
                               float p3, float p4, float p5, float p6, float p7,
                               std::uint8_t targetSys, std::uint8_t targetComp,
                               std::uint8_t confirmation, std::uint8_t seq) {
  Bytes p;
  p.reserve(33);
  // The seven floats fill offsets 0 to 27, which puts the command number at 28, where commandOf
  // reads it back. With two bytes for it and three single bytes, the payload is 33.
  for (float v : {p1, p2, p3, p4, p5, p6, p7}) AppendF32(p, v);
  AppendLE<std::uint16_t>(p, command);
  p.push_back(targetSys);
  p.push_back(targetComp);
  p.push_back(confirmation);
  return gcsFrame(srcComp, seq, commandLongMsgID, p, commandLongCRCExtra);
}

Bytes BuildCommandLong(std::uint16_t command, float p1, float p2, float p3, float p4, float p5,
                       float p6, float p7, std::uint8_t targetSys, std::uint8_t targetComp,
                       std::uint8_t confirmation, std::uint8_t seq) {
  return BuildCommandLongFromComp(gcsCompID, command, p1, p2, p3, p4, p5, p6, p7, targetSys,
                                  targetComp, confirmation, seq);
}

Bytes BuildManualControl(std::int16_t x, std::int16_t y, std::int16_t z, std::int16_t r,
                         std::uint16_t buttons, std::uint8_t target, std::uint8_t seq) {
  Bytes p;
  p.reserve(11);
  // These land at offsets 0, 2, 4 and 6, matching the reads in reactToCommand and
  // mavlinkFrameLine.
  for (std::int16_t v : {x, y, z, r}) AppendLE<std::int16_t>(p, v);
  AppendLE<std::uint16_t>(p, buttons);
  p.push_back(target);
  return gcsFrame(gcsCompID, seq, manualControlMsgID, p, manualControlCRCExtra);
}

}  // namespace quibo::simulator
