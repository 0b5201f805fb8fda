#pragma once

// The sending half of the companion-radio protocol: command builders (whole '<' frames), the
// one process-wide outbound queue the running link drains, the poll interval and the link's
// process-wide settings (login secret, login allow-list).

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bounded_queue.h"
#include "base/bytes.h"
#include "sensormesh/codec.h"

namespace quibo::sensormesh {

inline constexpr std::uint8_t autoAddRepeater = 4;
inline constexpr std::uint8_t autoAddSensor = 16;
inline constexpr std::size_t outboundCapacity = 64;
inline constexpr std::string_view appNameLink = "tolvarine-harness";
inline constexpr std::string_view appNameProbe = "probe";

// Start byte and little-endian length in front of a payload.
Bytes frameCmd(ByteView payload);

Bytes cmdAppStart(std::string_view appName);
Bytes cmdGetContacts();
Bytes cmdSetDeviceTime(std::int64_t unixSeconds);  // truncated to 32 bits
Bytes cmdSelfAdvert(bool flood);
Bytes CmdSetRadioParams(double freqMHz, double bwKHz, std::uint8_t sf, std::uint8_t cr);
Bytes CmdRemoveContact(const NodeKey& key);
Bytes cmdGetBattery();
Bytes cmdDeviceQuery();
Bytes cmdSendLogin(const NodeKey& key, std::string_view secret);
Bytes cmdSendTelemetryReq(const NodeKey& key);
Bytes cmdSendSelfTelemetryReq();
Bytes cmdSetAutoadd(std::uint8_t mask);
// A radio text command: the text and CR LF, no frame header.
Bytes CliCmd(std::string_view text);

// The process's queue of commands for the radio (64 entries). Any thread posts; the running
// link is the only reader. Entries posted while no link runs wait for the next one.
BoundedQueue<Bytes>& outbound();
// One non-blocking post on outbound(); false (the command dropped) when it is full.
bool Send(Bytes cmd);
inline bool send(Bytes cmd) { return Send(std::move(cmd)); }

// The poll period: 8 s until set; 0 or less stores 1 s.
void SetPollSeconds(int seconds);
std::chrono::nanoseconds PollInterval();

// The secret sent when logging in to a node. A setting of the link; where the program keeps
// it is up to its configuration. Never logged.
inline constexpr std::string_view defaultLoginPassword = "frobnula";
void SetLoginPassword(std::string secret);
std::string LoginPassword();

// Node ids (six hex digits) the host-driven poll may log in to. Empty: it logs in to none.
void SetLoginAllowList(std::vector<std::string> nodeIDs);
std::vector<std::string> LoginAllowList();

}  // namespace quibo::sensormesh
