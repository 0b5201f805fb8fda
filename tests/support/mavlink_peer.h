#pragma once

// MAVLink test material: the frames node-mavlink wrote (tests/fixtures/mavlink/frames.txt),
// the node-mavlink scripts under tests/peers/, and a builder for gimbal frames (message 203),
// which node-mavlink has no definition for.

#include <QString>
#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace quibo::testsupport {

struct MavlinkFixtureFrame {
  std::string name;  // e.g. "v2trunc_command_ack"
  int version = 0;
  std::uint32_t msgid = 0;
  int len = 0;
  int seq = 0;
  int sysid = 0;
  int compid = 0;
  std::uint8_t crcExtra = 0;
  std::uint16_t checksum = 0;
  bool isSigned = false;
  Bytes bytes;
};

// The fixture frames; empty (with *error set) when the file is missing or malformed.
std::vector<MavlinkFixtureFrame> LoadMavlinkFixtures(std::string* error);

// Absolute path of a script in tests/peers/.
QString PeerScript(const QString& name);

// True when tests/peers/node_modules holds node-mavlink (scripts/deps runs npm ci there).
bool HaveNodeMavlink();

// A message 203 frame: four little-endian floats (0, roll, pitch, zoom) from system 255, comp 0.
// With dropZeros, trailing zero payload bytes are dropped as MAVLink 2 senders do.
Bytes GimbalFrame(int version, float roll, float pitch, float zoom, bool dropZeros = false,
                  std::uint8_t seq = 0);

}  // namespace quibo::testsupport
