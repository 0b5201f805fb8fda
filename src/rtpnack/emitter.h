#pragma once

// Turns lost RTP sequence numbers of one media stream into Generic NACK packets: waits an
// aggregation window so that merely reordered packets can still arrive, skips numbers requested
// within RequestTTL, leaves long bursts of consecutive losses alone and caps the NACK packets per
// second. Lives on one thread (the engine's); nothing here locks.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <span>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/scope.h"

class QTimer;

namespace quibo::rtpnack {

// Used by NewEmitter when AggWindow is zero or negative.
inline constexpr std::chrono::milliseconds DefaultAggWindow{75};

struct EmitterOptions {
  std::chrono::nanoseconds AggWindow{0};   // least age of a loss before it is requested; tick period
  std::chrono::nanoseconds RequestTTL{0};  // a requested number is not requested again within it
  int RateCapPerSec = 0;                   // most NACK packets within any 1 s; <= 0: no cap
  int BurstSkipMin = 0;                    // runs this long or longer are not asked for; <= 0: off
};

struct EmitterStats {
  std::uint64_t NacksEmitted = 0;         // packets handed to the send callback
  std::uint64_t SeqsRequested = 0;        // numbers in them
  std::uint64_t SuppressedByBurst = 0;    // numbers held back by the burst rule, per tick
  std::uint64_t SuppressedByRateCap = 0;  // numbers held back by the rate cap, per tick
  std::uint64_t SuppressedByDedup = 0;    // loss reports of a number requested < RequestTTL ago
  std::uint64_t CancelledByReorder = 0;   // pending numbers withdrawn because the packet came
  std::size_t QueueDepth = 0;             // pending numbers now
};

// Receives each encoded NACK packet; the bytes are valid until it returns.
using SendFn = std::function<void(ByteView)>;

class Emitter {
 public:
  ~Emitter();
  Emitter(const Emitter&) = delete;
  Emitter& operator=(const Emitter&) = delete;

  // Registers losses. A non-zero mediaSSRC becomes the stream's SSRC; an empty list does nothing.
  void OnLoss(std::uint32_t mediaSSRC, std::span<const std::uint16_t> seqs);
  // Withdraws seq if it is still waiting to be requested. Call it for every arriving packet.
  void OnArrival(std::uint16_t seq);

  // Ticks every AggWindow on the calling thread's event loop until scope is cancelled.
  void Run(const ScopePtr& scope);
  // Whether Run's timer is going.
  bool Running() const;

  EmitterStats Stats() const;

  // One tick at time now: at most one NACK carrying every number that is due. Run calls it with
  // the clock's time; tests call it directly. The tables are updated before sendFn runs, so the
  // callback may call back into the emitter.
  void tick(Clock::Steady now);

 private:
  friend std::unique_ptr<Emitter> NewEmitter(std::uint32_t, std::uint32_t, SendFn, EmitterOptions,
                                             const Clock&);
  Emitter(std::uint32_t senderSSRC, std::uint32_t mediaSSRC, SendFn sendFn, EmitterOptions opts,
          const Clock& clock);

  // Removes from ready every run of burstMin_ or more consecutive numbers; returns how many.
  std::uint64_t dropBursts(std::vector<std::uint16_t>& ready) const;
  void gcRequested(Clock::Steady now);

  std::uint32_t senderSSRC_;
  SendFn sendFn_;
  std::chrono::nanoseconds aggWindow_;
  std::chrono::nanoseconds requestTTL_;
  int rateCap_;
  int burstMin_;
  const Clock* clock_;

  std::uint32_t mediaSSRC_;
  std::map<std::uint16_t, Clock::Steady> pending_;    // loss -> when it was reported
  std::map<std::uint16_t, Clock::Steady> requested_;  // number -> when its NACK went out
  std::deque<Clock::Steady> rateBuf_;                 // send times of the last second, oldest first

  std::uint64_t nacks_ = 0;
  std::uint64_t seqs_ = 0;
  std::uint64_t supBurst_ = 0;
  std::uint64_t supRate_ = 0;
  std::uint64_t supDedup_ = 0;
  std::uint64_t cancelled_ = 0;

  std::unique_ptr<QTimer> timer_;
};

// An emitter with empty tables; mediaSSRC may be 0 until a loss report names one. Options are
// kept as given, except that a non-positive AggWindow becomes DefaultAggWindow.
std::unique_ptr<Emitter> NewEmitter(std::uint32_t senderSSRC, std::uint32_t mediaSSRC,
                                    SendFn sendFn, EmitterOptions opts,
                                    const Clock& clock = SystemClock());

}  // namespace quibo::rtpnack
