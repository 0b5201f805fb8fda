#pragma once

// One SSRC's packets: a fixed number of slots over one circular byte arena, oldest dropped
// first when the slots or the arena's bytes run out. The arena grows by doubling up to its
// budget and is then reused, so storing into a warm ring does not allocate.

#include <cstdint>
#include <memory>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace quibo::rtpcache::detail {

class Ring {
 public:
  Ring(int cap, std::size_t maxBytes);

  // Forgets every packet, keeping the storage.
  void Reset();
  // packet: 1 to maxBytes bytes.
  void Put(std::uint16_t seq, ByteView packet);
  Result<Bytes> Get(std::uint16_t seq) const;

  std::size_t Count() const { return count; }
  std::size_t HeldBytes() const { return bytes; }

 private:
  struct slot {
    std::uint32_t off = 0;
    std::uint32_t len = 0;
    std::uint16_t seq = 0;
  };

  std::size_t oldest() const { return first; }
  std::size_t next(std::size_t i) const { return i + 1 == slots.size() ? 0 : i + 1; }
  std::size_t prev(std::size_t i) const { return i == 0 ? slots.size() - 1 : i - 1; }
  void dropOldest();
  void grow(std::size_t need);

  const std::size_t maxBytes;
  std::vector<slot> slots;
  std::size_t head = 0;   // slot written next
  std::size_t first = 0;  // oldest filled slot
  std::size_t count = 0;  // filled slots
  std::unique_ptr<std::uint8_t[]> arena;
  std::size_t arenaSize = 0;
  std::size_t writePos = 0;  // arena offset just past the newest packet
  std::size_t bytes = 0;     // packet bytes held
  // A direct-mapped index: entry (seq & mask) holds 1 + the slot of the newest packet whose
  // number has those low bits, or 0. Consecutive numbers never share an entry, so for a normal
  // stream every kept packet is indexed; unindexed counts the kept packets that lost their
  // entry to a later one (repeats, jumps), and only while there are any must a miss scan.
  std::vector<std::uint32_t> index;
  std::size_t mask = 0;
  std::size_t unindexed = 0;
};

}  // namespace quibo::rtpcache::detail
