#pragma once

// Per-stream loss accounting of RTP packets from their sequence numbers alone: packets
// received, packets a gap shows to be lost, and lost packets that still arrive within the
// tracking window. Packets are never kept.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "clilog/clilog.h"

namespace quibo::rtpmon {

inline constexpr std::size_t MinHeaderSize = 12;
inline constexpr int gapResetThreshold = 1000;
inline constexpr std::chrono::milliseconds DefaultTrackingWindow{500};
// Streams beyond this many push out the one seen least recently, so a sender spraying SSRCs
// cannot grow the table.
inline constexpr std::size_t MaxStreams = 64;
// Missing numbers remembered per stream for late arrivals; beyond, the oldest are forgotten.
inline constexpr std::size_t MaxPendingLost = 8192;

// One gap in a stream's sequence numbers.
struct GapEvent {
  std::uint32_t SSRC = 0;
  std::uint16_t Expected = 0;  // first missing sequence number
  std::uint16_t Got = 0;       // the sequence number that revealed the gap
  int Lost = 0;                // Got - Expected in wrap-around arithmetic
  bool operator==(const GapEvent&) const = default;
};

struct StreamStats {
  std::uint32_t SSRC = 0;
  std::uint16_t LastSeq = 0;  // highest accepted, in wrap-around order
  bool Initialized = false;
  std::uint64_t TotalPackets = 0;
  std::uint64_t LostPackets = 0;
  std::uint64_t LateArrivals = 0;
};

struct Options {
  std::chrono::nanoseconds TrackingWindow = DefaultTrackingWindow;  // <= 0 means the default
};

// Safe to use from several threads: Track writes, the readers share.
class Monitor {
 public:
  Monitor(std::string name, Options opts, const Clock& clock);
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Counts one packet as received. Returns the gap when it jumps 2 to 999 sequence numbers
  // ahead. Runts, versions other than 2 and RTCP (second byte 192-223) are ignored.
  std::optional<GapEvent> Track(ByteView packet);
  // A packet that holds a number of a stream's sequence space without being one of its media
  // packets (an FEC packet sent in the media's numbering): its number counts as present, the
  // packet not as received. A number declared lost is taken back (a late arrival) and a jump
  // ahead reveals a gap, as with Track; a stream not seen yet is not started, and a jump that
  // would restart the stream changes nothing.
  std::optional<GapEvent> Fill(ByteView packet);
  // A gap Track or Fill just reported whose numbers held no media packet (FEC packets of the
  // media's numbering, lost on the way): its numbers still missing are no longer lost, none of
  // them counts as late, and the gap is no longer counted in GapsDetected.
  void WithdrawGap(const GapEvent& gap);
  // Numbers WithdrawGap took back that did hold media packets after all: lost again, declared
  // now, each run of consecutive numbers as one gap. Nothing changes for a number that is
  // already declared lost, or is not 1 to 999 numbers behind the stream's highest one.
  void Redeclare(std::uint32_t ssrc, const std::vector<std::uint16_t>& seqs);

  std::uint64_t GapsDetected() const;
  std::uint64_t TotalPackets() const;
  std::uint64_t LateArrivals() const;
  std::map<std::uint32_t, StreamStats> GetStats() const;
  // Streams pushed out because the table was full.
  std::uint64_t StreamsDropped() const;
  std::chrono::nanoseconds TrackingWindow() const { return trackingWindow; }

  // Logs one line per stream that has packets.
  void LogStats() const;

 private:
  struct stream {
    StreamStats stats;
    // Missing sequence number -> when it was declared lost (nanoseconds since epoch).
    std::unordered_map<std::uint16_t, std::int64_t> pendingLost;
    // The same declarations oldest first, for pruning; one whose number has since arrived is
    // skipped when it comes up.
    std::deque<std::pair<std::uint16_t, std::int64_t>> declared;
    std::uint64_t lastSeen = 0;
  };
  std::optional<GapEvent> track(ByteView packet, bool media);
  void admit(std::uint32_t ssrc, std::uint16_t seq);
  void prune(stream& s, std::int64_t cutoff) const;
  std::int64_t since(Clock::Steady t) const;

  const std::string name;
  std::unordered_map<std::uint32_t, stream> streams;
  const std::chrono::nanoseconds trackingWindow;
  mutable std::shared_mutex mu;
  std::uint64_t gapsDetected = 0;
  clilog::RateLimitedCounter streamsDropped;
  std::uint64_t tick = 0;  // advances per tracked packet; orders streams by last sight
  const Clock& clock;
  const Clock::Steady epoch;
};

std::unique_ptr<Monitor> New(std::string name, const Clock& clock = SystemClock());
std::unique_ptr<Monitor> NewWithOptions(std::string name, Options opts,
                                        const Clock& clock = SystemClock());

}  // namespace quibo::rtpmon
