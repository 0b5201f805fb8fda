#pragma once

// Recently sent RTP packets per SSRC, kept to answer retransmission requests. Each stream has a
// ring of fixed slot count that overwrites its oldest packet; a lookup that fails tells an
// overwritten packet (ErrEvicted) from one never stored (ErrNotFound).

#include <cstdint>
#include <memory>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"

namespace quibo::rtpcache {

inline constexpr ErrorSentinel ErrEvicted{"rtpcache: packet evicted"};
inline constexpr ErrorSentinel ErrNotFound{"rtpcache: not found"};

inline constexpr std::size_t MinHeaderSize = 12;
// Bounds against senders that spray SSRCs or send huge packets: the ring written least
// recently makes room for a new SSRC, and a ring drops its oldest packets to stay within its
// byte budget.
inline constexpr std::size_t MaxRings = 8;
inline constexpr std::size_t MaxRingBytes = 4u << 20;
// More slots than sequence numbers would only hold copies that Get can never reach.
inline constexpr int MaxSlots = 65536;

// Owned by one engine thread, like everything of a relay session, so it takes no lock.
class Buffer {
 public:
  explicit Buffer(int packetsPerSSRC);  // clamped to 1..MaxSlots
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // Stores a private copy of packet as (ssrc, seq). An empty packet, or one larger than a
  // ring's byte budget, is ignored.
  void Put(std::uint32_t ssrc, std::uint16_t seq, ByteView packet);

  // Stores an RTP packet under its own SSRC and sequence number. False, storing nothing, for a
  // packet shorter than 12 bytes, not version 2, RTCP (second byte 192-223) or too large.
  bool PutRTP(ByteView packet);

  // A new copy of the newest packet stored as (ssrc, seq), or ErrEvicted when seq lies before
  // the oldest packet kept (16-bit wrap-around order), or ErrNotFound.
  Result<Bytes> Get(std::uint32_t ssrc, std::uint16_t seq) const;

  int Cap() const { return cap; }
  std::size_t Rings() const;          // rings currently held
  std::uint64_t RingsDropped() const;  // rings given up for a new SSRC

 private:
  struct ring;
  ring& ringFor(std::uint32_t ssrc);

  const int cap;
  std::vector<std::unique_ptr<ring>> streams;  // at most MaxRings
  std::uint64_t ringsDropped = 0;
  std::uint64_t tick = 0;  // advances per Put; orders rings by last write
};

std::unique_ptr<Buffer> NewBuffer(int packetsPerSSRC);

}  // namespace quibo::rtpcache
