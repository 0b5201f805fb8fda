#pragma once

// Gaps of a numbering that FEC packets share with the media (GStreamer's rtpulpfecenc, and the
// encoders it is compatible with): a lost FEC packet leaves a gap just like a lost media packet,
// and the ground station never misses it.
//
// Such an encoder sends a frame's FEC packets right after the frame's last packet (marker bit
// set), with the frame's timestamp; the next frame starts one frame interval later. A gap is
// taken for FEC packets when it opens right after a frame's end (a marker packet or an FEC
// packet) and closes with
//   - an FEC packet of the same timestamp that protects none of the gap's numbers, or
//   - a media packet that ends its frame (marker bit) less than one and a half frame intervals
//     later, so that no whole frame is missing between.
// The frame interval is the last one seen between a frame's end and the media packet right
// after it. A frame of several packets whose first ones were lost looks the same when only its
// last packet arrived; when an FEC packet then protects those numbers, Protected hands them back
// as media. Whatever else is unsure counts as lost media: a gap is never taken for FEC when a
// whole frame may be missing, when it closes with a packet inside a frame, or when it is longer
// than an FEC group can be.

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "rtpmon/rtpmon.h"

namespace quibo::clientrun {

class FECGapJudge {
 public:
  explicit FECGapJudge(std::uint8_t fecPT) : pt_(fecPT) {}

  // One packet as the loss monitor was given it, in arrival order, with the gap it revealed:
  // true when the gap's numbers were FEC packets. Call it for every packet the monitor counts
  // or fills once the numbering is known to be shared.
  bool Observe(ByteView packet, const std::optional<rtpmon::GapEvent>& gap);
  // An FEC packet, before it is decoded: the numbers it protects that a gap was taken for FEC
  // (out cleared first). They are forgotten here.
  void Protected(ByteView fec, std::vector<std::uint16_t>& out);

  std::uint32_t FrameInterval() const { return interval_; }  // 0: none seen yet

 private:
  struct Seen {
    std::uint32_t ssrc = 0;
    std::uint16_t seq = 0;
    std::uint32_t ts = 0;
    bool frameEnd = false;
  };
  struct Taken {
    std::uint32_t ssrc = 0;
    std::uint16_t seq = 0;
  };
  bool judge(ByteView packet, bool fec, std::uint32_t ts, const rtpmon::GapEvent& gap) const;

  std::uint8_t pt_;
  bool have_ = false;
  Seen last_;                // the packet of the highest number so far
  std::uint32_t interval_ = 0;
  std::deque<Taken> taken_;  // numbers taken for FEC, oldest first
};

}  // namespace quibo::clientrun
