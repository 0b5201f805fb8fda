#pragma once

// A fixed-delay FIFO of RTP packets: each packet becomes due `delay` after it was put in and
// packets leave in the order they came, whatever their sequence numbers. The ring's slots are
// allocated once; when it is full the oldest packet is dropped to make room. Lives on one thread
// (the engine's); nothing here locks.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"

namespace quibo::rtpbuffer {

inline constexpr std::size_t DefaultCapacity = 512;
inline constexpr std::size_t MaxPacketSize = 1500;  // bytes a slot holds in place

// TryRelease's buffer is shorter than the due packet; the packet stays at the head.
inline constexpr ErrorSentinel ErrShortBuffer{"rtpbuffer: buffer too short for packet"};

class JitterBuffer {
 public:
  // Puts one packet in; empty input is ignored. A full ring drops its oldest packet first. A
  // packet longer than MaxPacketSize is kept whole (counted in Oversized), never cut.
  void Enqueue(ByteView packet);

  // The oldest packet when it is due, copied into out: its size. Nothing when the ring is empty
  // or the oldest packet is not due yet. When out is shorter than the packet, nothing is copied,
  // the packet stays where it is and the result is ErrShortBuffer (HeadSize says what it needs).
  Result<std::optional<std::size_t>> TryRelease(std::span<std::uint8_t> out);

  // When the oldest packet becomes due; nothing when the ring is empty. A writer can arm one
  // timer for it instead of polling.
  std::optional<Clock::Steady> NextRelease() const;
  // Size of the oldest packet; 0 when the ring is empty.
  std::size_t HeadSize() const;

  std::uint64_t Enqueued() const { return enqueued_; }
  std::uint64_t Released() const { return released_; }
  std::uint64_t Dropped() const { return dropped_; }    // discarded because the ring was full
  std::uint64_t Oversized() const { return oversized_; }  // put in longer than MaxPacketSize
  std::size_t Count() const { return count_; }
  std::size_t Capacity() const { return capacity_; }
  std::chrono::nanoseconds Delay() const { return delay_; }

 private:
  friend JitterBuffer New(std::chrono::nanoseconds delay, const Clock& clock);
  JitterBuffer(std::chrono::nanoseconds delay, const Clock& clock);

  struct slot {
    std::size_t size = 0;
    Clock::Steady releaseAt{};
    // Holds a packet longer than MaxPacketSize; kept while oversized packets keep coming here.
    std::vector<std::uint8_t> large;
  };
  const std::uint8_t* slotData(std::size_t i) const;
  std::size_t oldestSlot() const { return order_[tail_]; }
  void advance(std::size_t& pos) const {
    if (++pos == capacity_) pos = 0;
  }

  std::size_t capacity_;
  std::chrono::nanoseconds delay_;
  const Clock* clock_;
  std::vector<std::uint8_t> data_;  // capacity_ x MaxPacketSize bytes, slot i at i * MaxPacketSize
  std::vector<slot> slots_;
  // The packets held, oldest first, as slot numbers in a ring. A released slot goes on top of
  // the free stack and is the next one written, so a steady stream keeps reusing cache-warm
  // slots instead of sweeping the whole 750 KB.
  std::vector<std::uint16_t> order_;
  std::vector<std::uint16_t> free_;
  std::size_t head_ = 0;  // position in order_ the next packet goes to
  std::size_t tail_ = 0;  // position in order_ of the oldest packet
  std::size_t count_ = 0;
  std::uint64_t enqueued_ = 0;
  std::uint64_t released_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t oversized_ = 0;
};

// An empty buffer of DefaultCapacity slots of MaxPacketSize bytes, allocated here.
JitterBuffer New(std::chrono::nanoseconds delay, const Clock& clock = SystemClock());

}  // namespace quibo::rtpbuffer
