#pragma once

// The video pull: a minimal RTSP client standing in for a ground station's player. It asks for
// the stream with RTP over UDP, receives and drops the RTP on a loopback port, keeps the session
// alive, and reconnects with back-off when the session ends. Progress goes to standard output.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/result.h"
#include "base/scope.h"
#include "rtsp/message_reader.h"

namespace quibo::videofeed {

// The fixed periods; only tests change them.
struct PullPeriods {
  std::chrono::milliseconds keepalive{20000};
  std::chrono::milliseconds dialTimeout{5000};
  std::chrono::milliseconds writeTimeout{5000};
  std::chrono::milliseconds firstBackoff{1000};
  std::chrono::milliseconds maxBackoff{15000};
  // Each back-off wait is the printed back-off divided by this (the lines stay 1s, 2s, ...).
  int backoffDivisor = 1;
};

struct PullStatus {
  std::uint64_t sessions = 0;     // sessions that reached PLAY
  std::uint64_t rtpPackets = 0;   // datagrams drained, all sessions
  std::uint64_t rtpBytes = 0;
  std::uint64_t keepalives = 0;   // keep-alive answers
  std::uint16_t rtpPort = 0;      // of the current session; 0 between sessions
  // Why the last session ended, while the pull waits to try again or tries; empty once a
  // session plays (and before any failed).
  std::string lastError;
};

struct PullOptions {
  PullPeriods periods;
  // Called on the pull's thread whenever a figure changes; must return at once.
  std::function<void(const PullStatus&)> onStatus;
};

// Runs until scope is cancelled, then returns no error; it never fails.
Result<void> Pull(const ScopePtr& scope, const std::string& rtspAddr, PullOptions opts = {});

// One response's headers (lower-case names, trimmed values).
using Headers = std::map<std::string, std::string>;

// The next response from the reader, none while more bytes are needed. Fails unless the status
// code is 200 ("non-200 RTSP response: %q" with the line), or when the reader's bounds are hit
// ("read status: %w", "read header: %w"). The body is skipped by the reader.
Result<std::optional<Headers>> readResponse(rtsp::MessageReader& reader);

}  // namespace quibo::videofeed
