/*
 * Sorts packets into one ring per SSRC, found by a linear scan of at most MaxRings entries. PutRTP
 * checks the header and passes the SSRC and sequence number it reads there to Put, which stamps
 * the ring with a rising tick; ringFor compares those stamps to choose the stream to give up. Get
 * does not stamp, so lookups do not keep a stream alive.
 */
#include <algorithm>

#include "rtpcache/ring.h"
#include "rtpcache/rtpcache.h"

namespace quibo::rtpcache {

struct Buffer::ring {
  std::uint32_t ssrc = 0;
  std::uint64_t lastWrite = 0;
  detail::Ring packets;
};

Buffer::Buffer(int packetsPerSSRC) : cap(std::clamp(packetsPerSSRC, 1, MaxSlots)) {
  streams.reserve(MaxRings);
}

Buffer::~Buffer() = default;

std::unique_ptr<Buffer> NewBuffer(int packetsPerSSRC) {
  return std::make_unique<Buffer>(packetsPerSSRC);
}

Buffer::ring& Buffer::ringFor(std::uint32_t ssrc) {
  for (auto& r : streams) {
    if (r->ssrc == ssrc) return *r;
  }
  if (streams.size() < MaxRings) {
    streams.push_back(std::make_unique<ring>(ring{ssrc, 0, detail::Ring(cap, MaxRingBytes)}));
    return *streams.back();
  }
  // The least recently written ring makes room; its storage is reused as it is.
  auto& victim = *std::min_element(streams.begin(), streams.end(), [](const auto& a, const auto& b) {
    return a->lastWrite < b->lastWrite;
  });
  // Emptied before it takes the new SSRC, or Get would return the former stream's packets under
  // that one.
  victim->packets.Reset();
  victim->ssrc = ssrc;
  ++ringsDropped;
  return *victim;
}

void Buffer::Put(std::uint32_t ssrc, std::uint16_t seq, ByteView packet) {
  if (packet.empty() || packet.size() > MaxRingBytes) return;
  ring& r = ringFor(ssrc);
  r.lastWrite = ++tick;
  r.packets.Put(seq, packet);
}

bool Buffer::PutRTP(ByteView packet) {
  if (packet.size() < MinHeaderSize || (packet[0] >> 6) != 2) return false;
  // RTCP packet types 192-223 sit where RTP has marker and payload type.
  if (packet[1] >= 192 && packet[1] <= 223) return false;
  // Checked here as well because Put drops such a packet silently and the result would still be
  // true.
  if (packet.size() > MaxRingBytes) return false;
  Put(GetU32(packet.data() + 8), GetU16(packet.data() + 2), packet);
  return true;
}

Result<Bytes> Buffer::Get(std::uint32_t ssrc, std::uint16_t seq) const {
  for (const auto& r : streams) {
    if (r->ssrc == ssrc) return r->packets.Get(seq);
  }
  return ErrNotFound;
}

std::size_t Buffer::Rings() const {
  return streams.size();
}

std::uint64_t Buffer::RingsDropped() const {
  return ringsDropped;
}

}  // namespace quibo::rtpcache
