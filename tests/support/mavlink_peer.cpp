/*
 * Supplies MAVLink test data from two sources: frames read from a text fixture, and gimbal frames
 * assembled byte by byte here. The assembled frames use this file's own float encoding and
 * checksum, so an error in the code under test is not repeated in its test data. The remaining
 * functions locate the peer scripts and check that their package is installed.
 */
#include "support/mavlink_peer.h"

#include <QByteArray>
#include <QFileInfo>
#include <cstring>
#include <fstream>
#include <sstream>

#include "support/linux_peer.h"

namespace quibo::testsupport {

namespace {

// Shifting out the low byte first gives the same order on any host: 1.0f is 0x3F800000 and becomes
// 00 00 80 3F.
void AppendF32LE(Bytes& b, float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
}

// X.25 checksum, written out here independently of the package under test.
std::uint16_t X25(const Bytes& b, std::size_t from, std::size_t to, std::uint8_t extra) {
  std::uint16_t crc = 0xFFFF;
  auto step = [&crc](std::uint8_t v) {
    std::uint8_t t = v ^ static_cast<std::uint8_t>(crc);
    t ^= static_cast<std::uint8_t>(t << 4);
    crc = static_cast<std::uint16_t>((crc >> 8) ^ (t << 8) ^ (t << 3) ^ (t >> 4));
  };
  for (std::size_t i = from; i < to; ++i) step(b[i]);
  // The extra byte enters the checksum last, although it is not part of the frame.
  step(extra);
  return crc;
}

}  // namespace

std::vector<MavlinkFixtureFrame> LoadMavlinkFixtures(std::string* error) {
  const std::string path = QUIBO_SOURCE_DIR "/tests/fixtures/mavlink/frames.txt";
  std::ifstream in(path);
  if (!in) {
    *error = "cannot open " + path;
    return {};
  }
  std::vector<MavlinkFixtureFrame> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream s(line);
    MavlinkFixtureFrame f;
    // Read as int because extracting into a std::uint8_t would take a single character, not a
    // number.
    int extra = 0, checksum = 0, isSigned = 0;
    std::string hex;
    if (!(s >> f.name >> f.version >> f.msgid >> f.len >> f.seq >> f.sysid >> f.compid >> extra >>
          checksum >> isSigned >> hex)) {
      *error = "malformed fixture line: " + line;
      // One bad line discards the frames already read, so a test cannot pass on part of the file.
      return {};
    }
    f.crcExtra = static_cast<std::uint8_t>(extra);
    f.checksum = static_cast<std::uint16_t>(checksum);
    f.isSigned = isSigned != 0;
    const QByteArray raw = QByteArray::fromHex(QByteArray::fromStdString(hex));
    f.bytes.assign(raw.begin(), raw.end());
    out.push_back(std::move(f));
  }
  if (out.empty()) *error = "no frames in " + path;
  return out;
}

QString PeerScript(const QString& name) {
  return QStringLiteral(QUIBO_SOURCE_DIR "/tests/peers/") + name;
}

bool HaveNodeMavlink() {
  return QFileInfo::exists(
      PathOfLinuxFile(QStringLiteral(QUIBO_SOURCE_DIR "/tests/peers/node_modules/node-mavlink/package.json")));
}

Bytes GimbalFrame(int version, float roll, float pitch, float zoom, bool dropZeros,
                  std::uint8_t seq) {
  Bytes payload;
  AppendF32LE(payload, 0);
  AppendF32LE(payload, roll);
  AppendF32LE(payload, pitch);
  AppendF32LE(payload, zoom);
  // At least one byte stays, so an all-zero payload shrinks from 16 bytes to 1. With roll 1 and
  // pitch and zoom 0 the last non-zero byte is the 3F of roll, which leaves 8 bytes.
  if (dropZeros) {
    while (payload.size() > 1 && payload.back() == 0) payload.pop_back();
  }
  // Taken after the trimming, since the header must carry the length actually sent.
  const auto n = static_cast<std::uint8_t>(payload.size());
  Bytes f = version == 1 ? Bytes{0xFE, n, seq, 255, 0, 203}
                         : Bytes{0xFD, n, 0, 0, seq, 255, 0, 203, 0, 0};
  AppendBytes(f, payload);
  // Starts at 1 to skip the start byte. The frame does not yet hold its two checksum bytes, so
  // f.size() is the right end. The extra byte for this message is 0.
  const std::uint16_t crc = X25(f, 1, f.size(), 0);
  f.push_back(static_cast<std::uint8_t>(crc));
  f.push_back(static_cast<std::uint8_t>(crc >> 8));
  return f;
}

}  // namespace quibo::testsupport
