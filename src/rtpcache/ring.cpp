/*
 * Keeps one stream's packets by copying each into a contiguous stretch of the arena and noting its
 * offset, length and number in a slot. Put first finds room, growing the arena or dropping the
 * oldest packets until there is some, and then updates the index. Get tries the index and scans
 * the slots only when some kept packet has lost its entry.
 */
#include "rtpcache/ring.h"

#include <algorithm>
#include <cstring>

#include "rtpcache/rtpcache.h"

namespace quibo::rtpcache::detail {

namespace {
constexpr std::size_t kFirstArena = 64 * 1024;

std::size_t indexSize(std::size_t cap) {
  // A power of two, so that seq & mask picks an entry: a cap of 500 gives 512 entries, where 5 and
  // 517 share entry 5.
  std::size_t n = 1;
  while (n < cap) n *= 2;
  return n;
}

}  // namespace

Ring::Ring(int cap, std::size_t maxBytes_)
    : maxBytes(maxBytes_),
      slots(static_cast<std::size_t>(cap)),
      index(indexSize(slots.size()), 0),
      mask(index.size() - 1) {}

void Ring::Reset() {
  while (count > 0) dropOldest();
  head = first = 0;
  writePos = 0;
}

void Ring::dropOldest() {
  const std::size_t o = oldest();
  std::uint32_t& entry = index[slots[o].seq & mask];
  // A later packet may have taken this entry over; it must then stay, and only the count of
  // packets without one goes down.
  if (entry == o + 1) {
    entry = 0;
  } else {
    --unindexed;
  }
  bytes -= slots[o].len;
  first = next(o);
  --count;
  if (count == 0) writePos = 0;
}

void Ring::grow(std::size_t need) {
  std::size_t size = std::max(arenaSize * 2, kFirstArena);
  while (size < bytes + need) size *= 2;
  // The budget may cut this below bytes + need; Put then loops and drops packets until the new one
  // fits.
  size = std::min(size, maxBytes);
  auto fresh = std::unique_ptr<std::uint8_t[]>(new std::uint8_t[size]);
  // Repack the kept packets oldest first from offset 0.
  std::size_t pos = 0;
  for (std::size_t k = 0, i = oldest(); k < count; ++k, i = next(i)) {
    std::memcpy(fresh.get() + pos, arena.get() + slots[i].off, slots[i].len);
    slots[i].off = static_cast<std::uint32_t>(pos);
    pos += slots[i].len;
  }
  arena = std::move(fresh);
  arenaSize = size;
  writePos = pos;
}

void Ring::Put(std::uint16_t seq, ByteView packet) {
  const std::size_t n = packet.size();
  if (count == slots.size()) dropOldest();
  std::size_t pos;
  for (;;) {
    const std::size_t tail = count > 0 ? slots[oldest()].off : 0;
    // Wrapped: the kept packets run from tail to the arena's end and on from 0 to writePos.
    const bool wrapped = count > 0 && writePos <= tail;
    if (!wrapped && arenaSize - writePos >= n) {
      pos = writePos;
      break;
    }
    if (!wrapped && tail >= n) {
      pos = 0;
      break;
    }
    if (wrapped && tail - writePos >= n) {
      pos = writePos;
      break;
    }
    if (arenaSize < maxBytes) {
      grow(n);
    } else {
      dropOldest();
    }
  }
  std::memcpy(arena.get() + pos, packet.data(), n);
  slots[head] = slot{static_cast<std::uint32_t>(pos), static_cast<std::uint32_t>(n), seq};
  std::uint32_t& entry = index[seq & mask];
  if (entry != 0) ++unindexed;  // entries only ever name kept packets
  entry = static_cast<std::uint32_t>(head + 1);
  head = next(head);
  ++count;
  bytes += n;
  writePos = pos + n;
}

Result<Bytes> Ring::Get(std::uint16_t seq) const {
  if (count == 0) return ErrNotFound;
  auto copy = [&](const slot& s) {
    const std::uint8_t* p = arena.get() + s.off;
    return Bytes(p, p + s.len);
  };
  // The entry names the newest packet with these low bits; when it is seq, it is seq's newest.
  if (const std::uint32_t i = index[seq & mask]; i != 0 && slots[i - 1].seq == seq) {
    return copy(slots[i - 1]);
  }
  if (unindexed > 0) {
    for (std::size_t k = 0, j = prev(head); k < count; ++k, j = prev(j)) {
      if (slots[j].seq == seq) return copy(slots[j]);
    }
  }
  const std::uint16_t o = slots[oldest()].seq;
  // Half the 16-bit range counts as earlier: with 10 as the oldest, 5 gives 65531 and is evicted,
  // while 20 gives 10 and is not found.
  if (static_cast<std::uint16_t>(seq - o) >= 32768) return ErrEvicted;
  return ErrNotFound;
}

}  // namespace quibo::rtpcache::detail
