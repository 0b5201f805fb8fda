/*
 * Holds each packet for a fixed time between Enqueue and TryRelease. The bytes sit in slots; a
 * slot in use has its number in order_ between tail_ and head_, and the others are stacked on
 * free_. A writer asks NextRelease when to wake and then calls TryRelease, which hands out one
 * packet per call.
 */
#include "rtpbuffer/jitter_buffer.h"

#include <cstring>
#include <string>

namespace quibo::rtpbuffer {

JitterBuffer New(std::chrono::nanoseconds delay, const Clock& clock) {
  return JitterBuffer(delay, clock);
}

JitterBuffer::JitterBuffer(std::chrono::nanoseconds delay, const Clock& clock)
    : capacity_(DefaultCapacity),
      delay_(delay),
      clock_(&clock),
      data_(DefaultCapacity * MaxPacketSize),
      slots_(DefaultCapacity),
      order_(DefaultCapacity),
      free_(DefaultCapacity) {
  static_assert(DefaultCapacity <= 0x10000, "slot numbers are 16-bit");
  // Slot 0 on top.
  for (std::size_t i = 0; i < capacity_; ++i) {
    free_[i] = static_cast<std::uint16_t>(capacity_ - 1 - i);
  }
}

const std::uint8_t* JitterBuffer::slotData(std::size_t i) const {
  const slot& s = slots_[i];
  return s.size > MaxPacketSize ? s.large.data() : data_.data() + i * MaxPacketSize;
}

void JitterBuffer::Enqueue(ByteView packet) {
  if (packet.empty()) return;
  if (count_ == capacity_) {
    // With every slot taken free_ is empty, so the oldest packet's slot goes there and is popped
    // again just below: the new packet overwrites the dropped one.
    free_.push_back(order_[tail_]);
    advance(tail_);
    --count_;
    ++dropped_;
  }
  const std::size_t at = free_.back();
  free_.pop_back();
  slot& s = slots_[at];
  if (packet.size() > MaxPacketSize) {
    s.large.assign(packet.begin(), packet.end());
    ++oversized_;
  } else {
    // A regular packet gives back what an oversized one had taken.
    if (s.large.capacity() != 0) std::vector<std::uint8_t>().swap(s.large);
    std::memcpy(data_.data() + at * MaxPacketSize, packet.data(), packet.size());
  }
  // The size also tells slotData whether the bytes are in large or in data_, so it must agree with
  // the branch taken above.
  s.size = packet.size();
  s.releaseAt = clock_->Now() + delay_;
  order_[head_] = static_cast<std::uint16_t>(at);
  advance(head_);
  ++count_;
  ++enqueued_;
}

Result<std::optional<std::size_t>> JitterBuffer::TryRelease(std::span<std::uint8_t> out) {
  if (count_ == 0) return std::optional<std::size_t>{};
  const std::size_t at = oldestSlot();
  const slot& s = slots_[at];
  // Looking at the oldest is enough: with one delay for all and a steady clock, no later packet is
  // due before it.
  if (clock_->Now() < s.releaseAt) return std::optional<std::size_t>{};
  if (out.size() < s.size) {
    return Error::New("rtpbuffer: buffer too short for packet: have " +
                          std::to_string(out.size()) + ", want " + std::to_string(s.size),
                      &ErrShortBuffer);
  }
  const std::size_t n = s.size;
  std::memcpy(out.data(), slotData(at), n);
  free_.push_back(static_cast<std::uint16_t>(at));
  advance(tail_);
  --count_;
  ++released_;
  return std::optional<std::size_t>{n};
}

std::optional<Clock::Steady> JitterBuffer::NextRelease() const {
  if (count_ == 0) return std::nullopt;
  return slots_[oldestSlot()].releaseAt;
}

std::size_t JitterBuffer::HeadSize() const { return count_ == 0 ? 0 : slots_[oldestSlot()].size; }

}  // namespace quibo::rtpbuffer
