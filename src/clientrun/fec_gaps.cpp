/*
 * Decides whether a gap in the numbering was lost FEC or lost media, from the packet in front of
 * the gap and the one that closed it. Observe tests the gap against the state earlier packets
 * left, then moves that state on, so packets must come in arrival order. Numbers judged to be FEC
 * wait in taken_ until they arrive after all, fall behind the window, or Protected hands them back
 * as media.
 */
#include "clientrun/fec_gaps.h"

#include <algorithm>

#include "clientrun/udp_forward.h"
#include "fec/fec.h"

namespace quibo::clientrun {
namespace {

// Numbers taken for FEC are remembered this far behind the newest one: the decoder's window,
// beyond which no FEC packet can protect them.
constexpr int kTakenBehind = fecWindowPackets;
// Longer gaps are never taken for FEC: an FEC group of one frame is short, a burst of media
// losses need not be.
constexpr int kLongestFECRun = 16;

}  // namespace

bool FECGapJudge::judge(ByteView packet, bool fec, std::uint32_t ts,
                        const rtpmon::GapEvent& gap) const {
  if (!have_ || !last_.frameEnd || gap.Lost > kLongestFECRun || last_.ssrc != gap.SSRC ||
      static_cast<std::uint16_t>(last_.seq + 1) != gap.Expected) {
    return false;
  }
  if (fec) {
    if (ts != last_.ts) return false;
    auto parsed = fec::ParseFEC(packet);
    if (!parsed) return false;
    for (std::uint16_t s : parsed->Header.ProtectedSeqs) {
      // The unsigned distance from the gap's first number holds across the wrap: with Expected
      // 65534 and Lost 4, number 1 gives 3 and is inside, 65533 gives 65535 and is outside.
      if (static_cast<std::uint16_t>(s - gap.Expected) < static_cast<std::uint16_t>(gap.Lost)) {
        return false;
      }
    }
    return true;
  }
  if (interval_ == 0 || (packet[1] & 0x80) == 0) return false;
  const std::uint32_t d = ts - last_.ts;
  return d > 0 && d < interval_ + interval_ / 2;
}

bool FECGapJudge::Observe(ByteView packet, const std::optional<rtpmon::GapEvent>& gap) {
  const RTPHeaderClient h = parseRTPHeaderClient(packet);
  if (!h.ok) return false;
  const bool fec = rtpPayloadType(packet) == pt_;
  const bool marker = (packet[1] & 0x80) != 0;
  const std::uint32_t ts = GetU32(packet.data() + 4);

  std::erase_if(taken_, [&](const Taken& t) { return t.ssrc == h.ssrc && t.seq == h.seq; });
  // Judged before last_ moves on, since the test needs the packet in front of the gap, not this
  // one.
  const bool verdict = gap && gap->Got == h.seq && gap->SSRC == h.ssrc && judge(packet, fec, ts, *gap);

  const int ahead = static_cast<std::uint16_t>(h.seq - last_.seq);
  const bool sameStream = have_ && last_.ssrc == h.ssrc;
  // A repeat (0 ahead) or a late packet (one behind gives 65535) leaves the state alone; 65535
  // followed by 0 is 1 ahead.
  if (!sameStream || (ahead >= 1 && ahead < 32768)) {
    if (sameStream && ahead == 1 && last_.frameEnd && !fec) {
      const std::uint32_t d = ts - last_.ts;
      if (d > 0 && d < 0x80000000u) interval_ = d;
    }
    last_ = Seen{h.ssrc, h.seq, ts, fec || marker};
    have_ = true;
  }
  if (verdict) {
    for (int i = 0; i < gap->Lost; ++i) {
      taken_.push_back(Taken{gap->SSRC, static_cast<std::uint16_t>(gap->Expected + i)});
    }
  }
  while (!taken_.empty() &&
         (taken_.front().ssrc != last_.ssrc ||
          static_cast<std::uint16_t>(last_.seq - taken_.front().seq) > kTakenBehind)) {
    taken_.pop_front();
  }
  return verdict;
}

void FECGapJudge::Protected(ByteView fec, std::vector<std::uint16_t>& out) {
  out.clear();
  if (taken_.empty()) return;
  const RTPHeaderClient h = parseRTPHeaderClient(fec);
  auto parsed = fec::ParseFEC(fec);
  if (!h.ok || !parsed) return;
  for (std::uint16_t s : parsed->Header.ProtectedSeqs) {
    auto it = std::find_if(taken_.begin(), taken_.end(),
                           [&](const Taken& t) { return t.ssrc == h.ssrc && t.seq == s; });
    if (it == taken_.end()) continue;
    out.push_back(s);
    taken_.erase(it);
  }
}

}  // namespace quibo::clientrun
