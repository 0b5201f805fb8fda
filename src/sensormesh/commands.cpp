/*
 * Builds the byte strings sent to the radio and holds settings shared across the process. Framed
 * commands are a start byte, a little-endian length and a payload that begins with the command
 * code; CliCmd instead gives plain text ending in CR LF. Send offers a finished command to one
 * process-wide queue. The poll period is atomic, while the login settings are guarded by
 * settingsMu.
 */
#include "sensormesh/commands.h"

#include <atomic>
#include <mutex>

namespace quibo::sensormesh {
namespace {

constexpr std::chrono::nanoseconds kDefaultPoll = std::chrono::seconds(8);
std::atomic<std::int64_t> pollNanos{kDefaultPoll.count()};

// Guards the two function-local statics below. Hold it while using the references they return; the
// public getters hand out copies.
std::mutex settingsMu;
std::string& loginPassword() {
  static std::string s(defaultLoginPassword);
  return s;
}
std::vector<std::string>& allowList() {
  static std::vector<std::string> l;
  return l;
}

void putLE16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void putLE32(Bytes& b, std::uint32_t v) {
  putLE16(b, static_cast<std::uint16_t>(v));
  putLE16(b, static_cast<std::uint16_t>(v >> 16));
}

// The length covers the code and the body: frame(0x14) gives 3C 01 00 14.
Bytes frame(std::uint8_t code, ByteView body = {}) {
  Bytes b;
  b.reserve(4 + body.size());
  b.push_back(FrameStartOut);
  putLE16(b, static_cast<std::uint16_t>(1 + body.size()));
  b.push_back(code);
  AppendBytes(b, body);
  return b;
}

// kHz or Hz from the form's MHz or kHz; values outside the field's range are clamped, not
// converted (that would be undefined).
std::uint32_t scaled(double v) {
  // Adding 0.5 makes the truncating cast round to the nearest unit.
  const double x = v * 1000 + 0.5;
  // Written as a negation so that NaN also becomes 0.
  if (!(x >= 0)) return 0;
  if (x >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(x);
}

}  // namespace

// Unlike frame(), this adds no code byte, so the length is just the payload's size.
Bytes frameCmd(ByteView payload) {
  Bytes b;
  b.reserve(3 + payload.size());
  b.push_back(FrameStartOut);
  putLE16(b, static_cast<std::uint16_t>(payload.size()));
  AppendBytes(b, payload);
  return b;
}

Bytes cmdAppStart(std::string_view appName) {
  Bytes body(7, 0);
  AppendBytes(body, AsBytes(appName));
  return frame(0x01, body);
}
Bytes cmdGetContacts() { return frame(0x04); }
Bytes cmdSetDeviceTime(std::int64_t unixSeconds) {
  Bytes body;
  putLE32(body, static_cast<std::uint32_t>(unixSeconds));
  return frame(0x06, body);
}
Bytes cmdSelfAdvert(bool flood) {
  const std::uint8_t b = flood ? 1 : 0;
  return frame(0x07, ByteView(&b, 1));
}
// Both values go out times 1000, the inverse of ParseSelfInfo: 869.525 MHz is sent as 869525.
Bytes CmdSetRadioParams(double freqMHz, double bwKHz, std::uint8_t sf, std::uint8_t cr) {
  Bytes body;
  putLE32(body, scaled(freqMHz));
  putLE32(body, scaled(bwKHz));
  body.push_back(sf);
  body.push_back(cr);
  return frame(0x0B, body);
}
Bytes CmdRemoveContact(const NodeKey& key) { return frame(0x0F, key); }
Bytes cmdGetBattery() { return frame(0x14); }
Bytes cmdDeviceQuery() {
  const std::uint8_t b = 3;
  return frame(0x16, ByteView(&b, 1));
}
// The secret follows the 32 key bytes with no length of its own; the frame length marks its end.
Bytes cmdSendLogin(const NodeKey& key, std::string_view secret) {
  Bytes body(key.begin(), key.end());
  AppendBytes(body, AsBytes(secret));
  return frame(0x1A, body);
}
// Three zero bytes precede the key; the self request below is the same command with the key left
// out.
Bytes cmdSendTelemetryReq(const NodeKey& key) {
  Bytes body(3, 0);
  body.insert(body.end(), key.begin(), key.end());
  return frame(0x27, body);
}
Bytes cmdSendSelfTelemetryReq() { return frame(0x27, Bytes(3, 0)); }
Bytes cmdSetAutoadd(std::uint8_t mask) { return frame(0x3A, ByteView(&mask, 1)); }
Bytes CliCmd(std::string_view text) {
  Bytes b(text.begin(), text.end());
  b.push_back('\r');
  b.push_back('\n');
  return b;
}

BoundedQueue<Bytes>& outbound() {
  static BoundedQueue<Bytes> q(outboundCapacity);
  return q;
}

bool Send(Bytes cmd) { return outbound().TryPush(std::move(cmd)); }

// Zero or less becomes 1 s. The value also drives BLELivenessTimeout: a 10 s poll gives 30 s
// unless the floor there is higher.
void SetPollSeconds(int seconds) {
  if (seconds <= 0) seconds = 1;
  pollNanos.store(std::chrono::nanoseconds(std::chrono::seconds(seconds)).count());
}

std::chrono::nanoseconds PollInterval() {
  const std::int64_t n = pollNanos.load();
  return n > 0 ? std::chrono::nanoseconds(n) : kDefaultPoll;
}

void SetLoginPassword(std::string secret) {
  std::lock_guard lock(settingsMu);
  loginPassword() = std::move(secret);
}
std::string LoginPassword() {
  std::lock_guard lock(settingsMu);
  return loginPassword();
}

void SetLoginAllowList(std::vector<std::string> nodeIDs) {
  std::lock_guard lock(settingsMu);
  allowList() = std::move(nodeIDs);
}
std::vector<std::string> LoginAllowList() {
  std::lock_guard lock(settingsMu);
  return allowList();
}

}  // namespace quibo::sensormesh
