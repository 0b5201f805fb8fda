#pragma once

// Companion-radio frames as a radio sends them, for the mesh link's tests, the relay's own
// gateway and the mesh screens. Written from the record layouts with their own code (no use of
// src/sensormesh), so a codec mistake shows up as a test failure.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace quibo::testsupport::meshframes {

using Key = std::array<std::uint8_t, 32>;

// Bytes from a list of small numbers: B({0x3C, 1, 0, 4}).
Bytes B(std::initializer_list<int> v);

// A key whose first bytes are a, b, c, the rest a fixed pattern.
Key KeyOf(std::uint8_t a, std::uint8_t b, std::uint8_t c);

// Serial framing, radio to host: '>' len16le payload.
Bytes Wire(const Bytes& payload);
// Host to radio: '<' len16le payload.
Bytes WireOut(const Bytes& payload);

struct SelfInfoSpec {
  Key key{};
  std::string name = "gw-one";
  double lat = 0, lon = 0;  // degrees
  std::uint8_t advType = 1;
  std::int8_t txPower = 22;
  std::uint32_t freqKHz = 869525;
  std::uint32_t bwHz = 250000;
  std::uint8_t sf = 11, cr = 5;
};
// 58 bytes plus the name (no terminator).
Bytes SelfInfo(const SelfInfoSpec& s);

struct ContactSpec {
  Key key{};
  std::uint8_t type = 2;
  std::string name;
  double lat = 0, lon = 0;
  std::uint8_t code = 3;  // 3 CONTACT, 0x8A NEW_ADVERT
};
// The radio's full 148-byte contact record.
Bytes Contact(const ContactSpec& c);

// 80-byte DEVICE_INFO (fw >= 3), or the 2-byte short form for older firmware.
Bytes DeviceInfo(std::uint8_t fw, const std::string& model, const std::string& build,
                 const std::string& version);
Bytes Battery(std::uint16_t mv);          // code 12, mV, then two bytes of storage figures
Bytes Ok();                               // code 0
Bytes Advert(const Key& key);             // 0x80 and the key
Bytes LoginOK(const Key& key);            // 0x85, a byte, then the key's first 6 bytes
// 0x8B, a reserved byte, the 6-byte key prefix, then the LPP entry list.
Bytes Telemetry(const Key& key, const Bytes& lpp);
// CHANNEL_DATA carrying an LPP list.
Bytes ChannelData(std::uint8_t channel, std::int8_t snrQuarter, std::uint16_t dataType,
                  const Bytes& data);

// LPP entries (channel 1), big-endian as beacons send them.
Bytes LppTemp(double c);          // 103
Bytes LppHum(double pct);         // 104
Bytes LppPress(double hpa);       // 115
Bytes LppVolt(std::uint16_t cV);  // 116, hundredths of a volt
Bytes LppGPSHP(double lat, double lon);  // 137
Bytes LppFix(bool fix, std::uint8_t timeSrc);  // 138
Bytes LppTime(std::uint32_t unix);             // 133
Bytes LppU16(std::uint8_t type, std::uint16_t v);
Bytes Cat(std::initializer_list<Bytes> parts);

}  // namespace quibo::testsupport::meshframes
