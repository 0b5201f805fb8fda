#pragma once

// The receiving half of the companion-radio protocol: the serial stream splitter, frame codes
// and names, one-line summaries, and the record layouts we read. Pure: no I/O, no logging.
// Short or malformed input gives zero fields, a false flag or a default summary, never an error.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"

namespace quibo::sensormesh {

inline constexpr std::uint8_t FrameStartIn = '>';
inline constexpr std::uint8_t FrameStartOut = '<';
inline constexpr std::size_t maxFrameSize = 176;

inline constexpr std::uint8_t pktOK = 0;
inline constexpr std::uint8_t pktError = 1;
inline constexpr std::uint8_t pktContactStart = 2;
inline constexpr std::uint8_t pktContact = 3;
inline constexpr std::uint8_t pktContactEnd = 4;
inline constexpr std::uint8_t pktSelfInfo = 5;
inline constexpr std::uint8_t pktMsgSent = 6;
inline constexpr std::uint8_t pktContactMsgRecv = 7;
inline constexpr std::uint8_t pktChannelMsgRecv = 8;
inline constexpr std::uint8_t pktCurrentTime = 9;
inline constexpr std::uint8_t pktNoMoreMsgs = 10;
inline constexpr std::uint8_t pktBattery = 12;
inline constexpr std::uint8_t pktDeviceInfo = 13;
inline constexpr std::uint8_t pktContactMsgRecvV3 = 16;
inline constexpr std::uint8_t pktChannelMsgRecvV3 = 17;
inline constexpr std::uint8_t pktChannelInfo = 18;
inline constexpr std::uint8_t pktChannelDataRecv = 27;
inline constexpr std::uint8_t pktAdvertisement = 0x80;
inline constexpr std::uint8_t pktAck = 0x82;
inline constexpr std::uint8_t pktMessagesWaiting = 0x83;
inline constexpr std::uint8_t pktLoginSuccess = 0x85;
inline constexpr std::uint8_t pktLoginFail = 0x86;
inline constexpr std::uint8_t pktLogData = 0x88;
inline constexpr std::uint8_t pktNewAdvert = 0x8A;
inline constexpr std::uint8_t pktTelemetryResp = 0x8B;

inline constexpr std::uint8_t advTypeChat = 1;
inline constexpr std::uint8_t advTypeRepeater = 2;
inline constexpr std::uint8_t advTypeRoom = 3;
inline constexpr std::uint8_t advTypeSensor = 4;

using NodeKey = std::array<std::uint8_t, 32>;

// One received frame; it owns its payload.
struct Frame {
  std::int64_t At = 0;  // wall nanoseconds: completed (serial) or received (BLE)
  std::uint8_t Type = 0;
  Bytes Payload;  // code byte included
  std::string Summary;
};

// Cuts the radio's serial stream ('>' len16le payload) into frames. One per open port.
class Deframer {
 public:
  explicit Deframer(const Clock& clock) : clock_(&clock) {}
  // Feeds any number of bytes; returns the frames they complete, oldest first.
  std::vector<Frame> Push(ByteView in);
  // Same, appending to out (no allocation for the list once warm).
  void PushInto(ByteView in, std::vector<Frame>& out);
  // Frames without a Summary, for readers that never show one.
  void SetSummaries(bool on) { summaries_ = on; }

 private:
  enum : std::uint8_t { stIdle = 0, stLenLo = 1, stLenHi = 2, stBody = 3 };
  const Clock* clock_;
  std::uint8_t state_ = stIdle;
  std::uint16_t want_ = 0;
  bool summaries_ = true;
  Bytes buf_;
};

// A Deframer on the system clock.
Deframer NewDeframer();

// A frame of one whole payload (BLE notifications); p must not be empty.
Frame DecodeFrame(Bytes p, std::int64_t at);

std::string pktName(std::uint8_t code);
// One-line description of a payload; p must not be empty.
std::string decodeSummary(ByteView p);
// The first min(n, len) bytes as "01 02 03", with "…" when b is longer than n.
std::string hexShort(ByteView b, std::size_t n);
// The bytes before the first zero byte, trimmed.
std::string cstr(ByteView b);
// Six lower-case hex digits of the first three bytes (b holds at least 3).
std::string prefixHex(const std::uint8_t* b);

struct SelfInfo {
  std::uint8_t AdvType = 0;
  NodeKey PubKey{};
  double Lat = 0, Lon = 0;
  double FreqMHz = 0, BWkHz = 0;
  std::uint8_t SF = 0, CR = 0;
  std::int8_t PowerDBM = 0;
  std::string Name;
  std::string PubPrefix() const { return prefixHex(PubKey.data()); }
};

struct DeviceInfo {
  std::uint8_t FwVer = 0;
  int MaxContacts = 0;
  int MaxChannels = 0;
  std::string Build, Model, Ver;
};

struct Contact {
  NodeKey PubKey{};
  bool HasKey = false;  // the payload held the whole key (33 bytes or more)
  std::uint8_t Type = 0;
  std::string Name;
  double Lat = 0, Lon = 0;
  std::string PubPrefix() const { return prefixHex(PubKey.data()); }
};

struct ChannelData {
  double SNR = 0;
  std::uint8_t Channel = 0;
  std::uint16_t DataType = 0;
  Bytes Payload;
};

std::optional<SelfInfo> ParseSelfInfo(ByteView p);   // none below 58 bytes
DeviceInfo ParseDeviceInfo(ByteView p);               // zero below 2 bytes
Contact ParseContact(ByteView p);                     // p must not be empty
std::optional<ChannelData> ParseChannelData(ByteView p);  // none below 9 bytes

struct AdvertFix {
  std::string Pub;
  double Lat = 0, Lon = 0;
  std::uint8_t AdvType = 0;
};
struct KnownPosition {
  double Lat = 0, Lon = 0;
  std::uint8_t AdvType = 0;
};
using PositionLookup = std::function<std::optional<KnownPosition>(const std::string& pub)>;

// A NEW_ADVERT's position, when it has one.
std::optional<AdvertFix> ContactFix(const Frame& f);
// ContactFix, or for an ADVERT the position posOf knows for its node.
std::optional<AdvertFix> AdvertLocation(const Frame& f, const PositionLookup& posOf);

// Little-endian loads; the caller checks the length.
inline std::uint16_t u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}
inline std::int32_t i32(const std::uint8_t* p) { return static_cast<std::int32_t>(u32(p)); }

}  // namespace quibo::sensormesh
