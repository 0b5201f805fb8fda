/*
 * Builds radio frames field by field as byte vectors. The small helpers append integers,
 * coordinates and padded text, and the public builders string them together in wire order. Payload
 * builders such as SelfInfo and Contact return the bare payload, and Wire or WireOut adds the
 * serial framing around it. Frame integers are little-endian while the Lpp entries are big-endian,
 * so the two sets of helpers must not be mixed.
 */
#include "support/mesh_frames.h"

#include <cmath>
#include <cstring>

namespace quibo::testsupport::meshframes {
namespace {

void le16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v & 0xFF));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void le32(Bytes& b, std::uint32_t v) {
  le16(b, static_cast<std::uint16_t>(v & 0xFFFF));
  le16(b, static_cast<std::uint16_t>(v >> 16));
}
// Rounds to millionths of a degree and keeps the sign as two's complement: -1.5 becomes -1500000,
// sent as A0 1C E9 FF.
void microdeg(Bytes& b, double deg) {
  le32(b, static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(deg * 1e6))));
}
// Writes exactly n bytes, which keeps later fields at fixed offsets. Longer text is cut, shorter
// text is padded with zeros, and text of n bytes or more gets no terminator.
void fixedText(Bytes& b, const std::string& s, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) b.push_back(i < s.size() ? static_cast<std::uint8_t>(s[i]) : 0);
}
// A frame's first bytes with room for the rest: one allocation per frame (and GCC 12 misreads the
// growth of a vector built from a short list as an out-of-bounds copy).
Bytes head(std::initializer_list<std::uint8_t> first) {
  Bytes b;
  b.reserve(256);
  b.insert(b.end(), first);
  return b;
}
// The length counts the payload alone, so three bytes after '>' are announced as 03 00.
Bytes wire(std::uint8_t start, const Bytes& p) {
  Bytes b{start};
  le16(b, static_cast<std::uint16_t>(p.size()));
  b.insert(b.end(), p.begin(), p.end());
  return b;
}

}  // namespace

Bytes B(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
  return b;
}

Key KeyOf(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  Key k{};
  k[0] = a;
  k[1] = b;
  k[2] = c;
  // Fills k[3] to k[31] with 0x43 to 0x5F, so keys differ in their first three bytes alone. Those
  // lie inside the 6-byte prefix that LoginOK and Telemetry send.
  for (std::size_t i = 3; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0x40 + i);
  return k;
}

Bytes Wire(const Bytes& payload) { return wire('>', payload); }
Bytes WireOut(const Bytes& payload) { return wire('<', payload); }

Bytes SelfInfo(const SelfInfoSpec& s) {
  Bytes b = head({5, s.advType, static_cast<std::uint8_t>(s.txPower), 30});
  b.insert(b.end(), s.key.begin(), s.key.end());
  microdeg(b, s.lat);
  microdeg(b, s.lon);
  b.insert(b.end(), {0, 0, 0, 0});  // ack and advert-location policies
  le32(b, s.freqKHz);
  le32(b, s.bwHz);
  b.push_back(s.sf);
  b.push_back(s.cr);
  // The name has no length field and runs to the end of the frame, so it has to stay last.
  b.insert(b.end(), s.name.begin(), s.name.end());
  return b;
}

// The sizes add up to 148: code 1, key 32, three single bytes, path 64, name 32 and four 4-byte
// fields.
Bytes Contact(const ContactSpec& c) {
  Bytes b = head({c.code});
  b.insert(b.end(), c.key.begin(), c.key.end());
  b.push_back(c.type);
  b.push_back(0);     // flags
  b.push_back(0xFF);  // out path length: flood
  fixedText(b, "", 64);
  fixedText(b, c.name, 32);
  le32(b, 1700000000);  // last advert
  microdeg(b, c.lat);
  microdeg(b, c.lon);
  le32(b, 1700000100);  // last modified
  return b;
}

Bytes DeviceInfo(std::uint8_t fw, const std::string& model, const std::string& build,
                 const std::string& version) {
  Bytes b{13, fw};
  // Firmware below 3 gets just the code and version bytes.
  if (fw < 3) return b;
  b.push_back(175);  // contacts / 2
  b.push_back(8);    // channels
  le32(b, 123456);   // BLE pin
  // The build text precedes the model on the wire, the reverse of the parameter order.
  fixedText(b, build, 12);
  fixedText(b, model, 40);
  fixedText(b, version, 20);
  return b;
}

// Comes to 11 bytes: the code, two for the voltage and two 4-byte figures.
Bytes Battery(std::uint16_t mv) {
  Bytes b{12};
  le16(b, mv);
  le32(b, 1024);
  le32(b, 4096);
  return b;
}

Bytes Ok() { return {0}; }

Bytes Advert(const Key& key) {
  Bytes b = head({0x80});
  b.insert(b.end(), key.begin(), key.end());
  return b;
}

Bytes LoginOK(const Key& key) {
  Bytes b = head({0x85, 0});
  b.insert(b.end(), key.begin(), key.begin() + 6);
  return b;
}

Bytes Telemetry(const Key& key, const Bytes& lpp) {
  Bytes b = head({0x8B, 0});
  b.insert(b.end(), key.begin(), key.begin() + 6);
  b.insert(b.end(), lpp.begin(), lpp.end());
  return b;
}

// Nine bytes precede the data. The last of them is its length in a single byte, so data must not
// exceed 255 bytes. A negative snrQuarter keeps its bit pattern: -10 is sent as F6.
Bytes ChannelData(std::uint8_t channel, std::int8_t snrQuarter, std::uint16_t dataType,
                  const Bytes& data) {
  Bytes b{27, static_cast<std::uint8_t>(snrQuarter), 0, 0, channel, 0};
  le16(b, dataType);
  b.push_back(static_cast<std::uint8_t>(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

Bytes LppU16(std::uint8_t type, std::uint16_t v) {
  return {1, type, static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v & 0xFF)};
}
Bytes LppTemp(double c) {
  // Tenths of a degree, signed: -5.5 becomes -55 and goes out as FF C9.
  return LppU16(103, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(c * 10))));
}
// Half-percent steps fit one byte: 45.5 is sent as 91.
Bytes LppHum(double pct) { return {1, 104, static_cast<std::uint8_t>(std::lround(pct * 2))}; }
Bytes LppPress(double hpa) { return LppU16(115, static_cast<std::uint16_t>(std::lround(hpa * 10))); }
Bytes LppVolt(std::uint16_t cV) { return LppU16(116, cV); }
Bytes LppGPSHP(double lat, double lon) {
  Bytes b{1, 137};
  for (double d : {lat, lon}) {
    // At this scale 180 degrees is 1800000000, which still fits a signed 32-bit value.
    const auto v = static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(d * 1e7)));
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>((v >> s) & 0xFF));
  }
  return b;
}
Bytes LppFix(bool fix, std::uint8_t timeSrc) {
  // Bit 0 is the fix flag and the time source starts at bit 1: a fix with source 2 gives 5.
  return {1, 138, static_cast<std::uint8_t>((fix ? 1 : 0) | (timeSrc << 1))};
}
Bytes LppTime(std::uint32_t unix) {
  return {1, 133, static_cast<std::uint8_t>(unix >> 24), static_cast<std::uint8_t>((unix >> 16) & 0xFF),
          static_cast<std::uint8_t>((unix >> 8) & 0xFF), static_cast<std::uint8_t>(unix & 0xFF)};
}
// Joins entries back to back with no count or separator, giving the list that Telemetry and
// ChannelData carry.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

}  // namespace quibo::testsupport::meshframes
