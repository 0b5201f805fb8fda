/*
 * Keeps a window of recent source packets and rebuilds a lost one from an FEC packet by XOR.
 * OnSource fills slots_ as a ring, and index_ is an open-addressing hash table from sequence
 * number to slot. OnFEC looks up the protected packets, and when exactly one is absent it recovers
 * the header fields, then the payload, and stores the result through OnSource.
 */
#include <algorithm>

#include "fec/fec.h"

namespace quibo::fec {

namespace {

// A power of two lets a mask replace the modulo, and at least twice the capacity keeps free cells,
// which end each probe. A capacity of 100 gives 256.
std::size_t IndexSize(std::size_t cap) {
  std::size_t n = 16;
  while (n < 2 * cap) n *= 2;
  return n;
}

}  // namespace

Decoder::Decoder(std::uint32_t ssrc, int windowCap)
    : ssrc_(ssrc), slots_(static_cast<std::size_t>(std::clamp(windowCap, 0, int{kNoSlot}))) {
  for (Slot& s : slots_) s.data.reserve(kSlotBytes);
  index_.assign(IndexSize(slots_.size()), kNoSlot);
  mask_ = index_.size() - 1;
}

Decoder NewDecoder(std::uint32_t ssrc, int windowCap) { return Decoder(ssrc, windowCap); }

// Returns the cell holding seq, or the free cell where it belongs. With a mask of 15, 5 and 21
// share home 5, so the later one lands in cell 6.
std::size_t Decoder::Probe(std::uint16_t seq) const {
  std::size_t i = seq & mask_;
  while (index_[i] != kNoSlot && slots_[index_[i]].seq != seq) i = (i + 1) & mask_;
  return i;
}

const Bytes* Decoder::Find(std::uint16_t seq) const {
  const std::uint16_t slot = index_[Probe(seq)];
  return slot == kNoSlot ? nullptr : &slots_[slot].data;
}

void Decoder::Unindex(std::uint16_t seq) {
  std::size_t hole = Probe(seq);
  if (index_[hole] == kNoSlot) return;
  index_[hole] = kNoSlot;
  // Shift later entries of the probe run back so that every lookup still reaches its entry.
  for (std::size_t j = (hole + 1) & mask_; index_[j] != kNoSlot; j = (j + 1) & mask_) {
    const std::size_t home = slots_[index_[j]].seq & mask_;
    // An entry may stay if its home lies after the hole, up to j, going round the end. With the
    // hole at 15 and j at 1, home 0 stays and home 15 moves.
    const bool reachable = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (reachable) continue;
    index_[hole] = index_[j];
    index_[j] = kNoSlot;
    hole = j;
  }
}

void Decoder::OnSource(std::uint16_t seq, ByteView packet) {
  // Dropping short packets here lets OnFEC read header bytes and subtract RTPHeaderSize without
  // checks.
  if (slots_.empty() || packet.size() < RTPHeaderSize) return;
  if (index_[Probe(seq)] != kNoSlot) return;
  Slot& s = slots_[next_];
  if (s.used) {
    // Must come before s.seq changes, because probing compares against the numbers stored in the
    // slots.
    Unindex(s.seq);
    s.used = false;
  }
  s.data.assign(packet.begin(), packet.end());
  s.seq = seq;
  s.used = true;
  index_[Probe(seq)] = static_cast<std::uint16_t>(next_);
  next_ = (next_ + 1) % slots_.size();
}

std::optional<Recovered> Decoder::OnFEC(ByteView packet) {
  ++stats_.FECReceived;
  auto parsed = ParseFEC(packet);
  if (!parsed) return std::nullopt;
  const FECHeader& f = parsed->Header;

  std::optional<std::uint16_t> missing;
  for (std::uint16_t seq : f.ProtectedSeqs) {
    if (Find(seq)) continue;
    // XOR can solve for one unknown only, so a second gap ends the attempt.
    if (missing) {
      ++stats_.RecoveredFailed;
      return std::nullopt;
    }
    missing = seq;
  }
  if (!missing) {
    ++stats_.RecoveredSkipped;
    return std::nullopt;
  }

  // Header fields first: the recovered length decides whether the packet can be rebuilt at all.
  std::uint8_t bits = static_cast<std::uint8_t>(f.PRecovery << 5 | f.XRecovery << 4 | f.CCRecovery);
  std::uint8_t mpt = static_cast<std::uint8_t>(f.MRecovery << 7 | f.PTRecovery);
  std::uint32_t ts = f.TSRecovery;
  std::uint16_t length = f.LengthRecovery;
  for (std::uint16_t seq : f.ProtectedSeqs) {
    if (seq == *missing) continue;
    const Bytes& src = *Find(seq);
    bits ^= src[0] & 0x3F;
    mpt ^= src[1];
    ts ^= GetU32(src.data() + 4);
    // XOR cancels the lengths that are present: for 100 and 120 the field holds 28, and 28 ^ 100
    // gives 120.
    length ^= static_cast<std::uint16_t>(src.size() - RTPHeaderSize);
  }
  // Bytes past the protection length were never covered: such a packet cannot be rebuilt whole.
  if (length > f.ProtectionLength) {
    ++stats_.RecoveredFailed;
    return std::nullopt;
  }

  Recovered r;
  r.Seq = *missing;
  r.Packet.resize(RTPHeaderSize + length);
  std::uint8_t* out = r.Packet.data();
  out[0] = static_cast<std::uint8_t>(0x80 | (bits & 0x3F));
  out[1] = mpt;
  PutU16(out + 2, *missing);
  PutU32(out + 4, ts);
  PutU32(out + 8, ssrc_);
  std::uint8_t* payload = out + RTPHeaderSize;
  std::copy_n(parsed->Payload.data(), length, payload);
  for (std::uint16_t seq : f.ProtectedSeqs) {
    if (seq == *missing) continue;
    const Bytes& src = *Find(seq);
    const std::uint8_t* in = src.data() + RTPHeaderSize;
    // A shorter source counts as padded with zeros, which XOR ignores; bytes beyond the recovered
    // length are not needed.
    const std::size_t n = std::min<std::size_t>(src.size() - RTPHeaderSize, length);
    for (std::size_t i = 0; i < n; ++i) payload[i] ^= in[i];
  }

  // Lets later FEC packets use the rebuilt packet; while it is held, a late original is dropped as
  // a duplicate.
  OnSource(r.Seq, r.Packet);
  ++stats_.RecoveredOK;
  return r;
}

}  // namespace quibo::fec
