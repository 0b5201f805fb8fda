#include "support/mavlink_frames.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "mavlink/mavlink.h"

namespace quibo::testsupport {

std::uint16_t LE16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// True when the unsigned frame's checksum matches its message's CRC extra.
bool ChecksumValid(ByteView frame) {
  auto m = mavlink::Parse(frame);
  if (!m.has_value()) return false;
  auto extra = mavlink::CRCExtra(m->MsgID);
  if (!extra) return false;
  const std::size_t header = m->Version == 1 ? 6 : 10;
  const std::size_t end = header + m->Len;
  if (frame.size() != end + 2) return false;
  return mavlink::crc16(frame.subspan(1, end - 1), *extra) == LE16(frame.data() + end);
}

// A version 2 frame from system 255, component 0, checksummed with src/mavlink.
Bytes Frame2(std::uint32_t msgid, std::uint8_t seq, const Bytes& payload) {
  // Sized once and filled in place: GCC 12 warns falsely on appending to a braced vector.
  Bytes f(10 + payload.size() + 2);
  const std::uint8_t header[10] = {mavlink::MAV2StartByte, static_cast<std::uint8_t>(payload.size()),
                                   0, 0, seq, 255, 0, static_cast<std::uint8_t>(msgid),
                                   static_cast<std::uint8_t>(msgid >> 8),
                                   static_cast<std::uint8_t>(msgid >> 16)};
  std::copy(std::begin(header), std::end(header), f.begin());
  std::copy(payload.begin(), payload.end(), f.begin() + 10);
  const std::size_t end = 10 + payload.size();
  const std::uint16_t crc =
      mavlink::crc16(ByteView(f).subspan(1, end - 1), *mavlink::CRCExtra(msgid));
  f[end] = static_cast<std::uint8_t>(crc);
  f[end + 1] = static_cast<std::uint8_t>(crc >> 8);
  return f;
}

// COMMAND_LONG: seven float params, command, target system and component, confirmation.
Bytes CommandLong(std::uint16_t command, std::uint8_t seq) {
  Bytes p;
  for (int i = 0; i < 7; ++i) {
    const float param = static_cast<float>(i + 1);
    std::uint32_t u;
    std::memcpy(&u, &param, sizeof u);
    for (int b = 0; b < 4; ++b) p.push_back(static_cast<std::uint8_t>(u >> (8 * b)));
  }
  p.push_back(static_cast<std::uint8_t>(command));
  p.push_back(static_cast<std::uint8_t>(command >> 8));
  p.push_back(1);  // target system: the drone
  p.push_back(1);  // target component
  p.push_back(0);
  return Frame2(mavlink::MsgCommandLong, seq, p);
}

}  // namespace quibo::testsupport
