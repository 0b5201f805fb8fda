/*
 * Rewrites RTP and RTCP packets so that successive sessions on a port read as one stream. Apply
 * sends a packet down the media or the control path. The media path detects session changes and
 * sets the SSRC pair and the two offsets; the control path only reads them, so both must go
 * through the same splice. SpliceTable keeps the splices by port, and SetupClientPorts finds the
 * ports in RTSP text that a caller can exempt from it.
 */
#include "clientrun/rtp_splice.h"

#include <algorithm>
#include <cstring>

#include "clientrun/udp_forward.h"
#include "rtsp/detect.h"
#include "rtsp/text.h"

namespace quibo::clientrun {
namespace {

constexpr std::uint8_t kRTCPSenderReport = 200;
constexpr std::uint8_t kRTCPSourceDescription = 202;
constexpr std::uint8_t kRTCPBye = 203;

// Ticks of the video clock in d, at least one frame's worth (modulo 2^32, as timestamps run).
std::uint32_t stepFor(std::chrono::nanoseconds d) {
  // A negative duration counts as zero and so yields the minimum step: 40 ms gives 3600 ticks, 10
  // ms gives 900 and is raised to 3000.
  const auto ns = std::max<std::int64_t>(d.count(), 0);
  const std::uint64_t ticks =
      static_cast<std::uint64_t>(ns / 1000) * kSpliceClockRate / 1'000'000u;
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(ticks, kSpliceMinStep));
}

}  // namespace

StreamSplice::StreamSplice() { out_.reserve(kMaxTunnelDatagram); }

bool StreamSplice::HasStream() const {
  return have_;
}

StreamSpliceStatus StreamSplice::Status() const {
  return st_;
}

std::optional<ByteView> StreamSplice::Apply(ByteView packet, Clock::Steady now) {
  if (isRTCP(packet)) return rtcp(packet);
  return rtp(packet, now);
}

std::optional<ByteView> StreamSplice::ApplyRTCP(ByteView packet) {
  return rtcp(packet);
}

void StreamSplice::startSession(std::uint32_t ssrc, std::uint16_t seq, std::uint32_t ts,
                                Clock::Steady now) {
  ++st_.Sessions;
  if (!have_) {
    have_ = true;
    outSSRC_ = ssrc;
    seqOff_ = 0;
    tsOff_ = 0;
  } else {
    // A restart under the same SSRC retires nothing, since its late packets could not be told from
    // the new ones by SSRC.
    if (ssrc != inSSRC_) {
      haveRetired_ = true;
      retiredSSRC_ = inSSRC_;
      switchedAt_ = now;
    }
    // Wraps modulo 2^16: with 1000 as the last number out and 65000 coming in, the offset is 1537,
    // and 65000 + 1537 wraps to 1001.
    seqOff_ = static_cast<std::uint16_t>(lastOutSeq_ + 1 - seq);
    // Needs lastAt_ and lastOutTs_ as the previous packet left them, so rtp updates both only
    // after this call.
    tsOff_ = lastOutTs_ + stepFor(now - lastAt_) - ts;
  }
  inSSRC_ = ssrc;
  lastInSeq_ = seq;
  lastOutSeq_ = static_cast<std::uint16_t>(seq + seqOff_ - 1);  // so this packet counts as newer
}

std::optional<ByteView> StreamSplice::rtp(ByteView packet, Clock::Steady now) {
  const RTPHeaderClient h = parseRTPHeaderClient(packet);
  if (!h.ok) return packet;
  const std::uint32_t ts = GetU32(packet.data() + 4);
  if (!have_) {
    startSession(h.ssrc, h.seq, ts, now);
  } else if (h.ssrc != inSSRC_) {
    // Without this test a late packet of the replaced session would look like another change and
    // switch the stream back.
    if (haveRetired_ && h.ssrc == retiredSSRC_ && now - switchedAt_ < kSpliceStragglerWindow) {
      ++st_.Dropped;
      return std::nullopt;
    }
    startSession(h.ssrc, h.seq, ts, now);
  } else {
    // The signed 16-bit difference survives the wrap: 65535 followed by 2 is a step of 3, not a
    // huge jump back.
    const int delta = static_cast<std::int16_t>(h.seq - lastInSeq_);
    if (delta > kSpliceSeqJump || delta < -kSpliceSeqJump) startSession(h.ssrc, h.seq, ts, now);
  }
  const int ahead = static_cast<std::int16_t>(h.seq - lastInSeq_);
  if (ahead > 0) lastInSeq_ = h.seq;
  const auto outSeq = static_cast<std::uint16_t>(h.seq + seqOff_);
  const std::uint32_t outTs = ts + tsOff_;
  // A reordered packet goes out under its own number but leaves the highest one alone, so the next
  // session cannot reuse numbers already handed out.
  if (static_cast<std::int16_t>(outSeq - lastOutSeq_) > 0) {
    lastOutSeq_ = outSeq;
    lastOutTs_ = outTs;
  }
  lastAt_ = now;
  // While SSRC and offsets are unchanged, the input goes out without a copy.
  if (identity()) return packet;
  out_.assign(packet.begin(), packet.end());
  PutU16(out_.data() + 2, outSeq);
  PutU32(out_.data() + 4, outTs);
  PutU32(out_.data() + 8, outSSRC_);
  return ByteView(out_);
}

// A compound RTCP packet whose first sender is the current session: its SSRCs become the
// stream's, a sender report's RTP timestamp moves with the media. Before any RTP it passes as it
// came (the first session is forwarded unchanged).
std::optional<ByteView> StreamSplice::rtcp(ByteView packet) {
  if (!have_) return packet;
  // Eight bytes cover the RTCP header and the first sender's SSRC; anything shorter is dropped
  // too.
  if (packet.size() < 8 || GetU32(packet.data() + 4) != inSSRC_) {
    ++st_.Dropped;
    return std::nullopt;
  }
  out_.assign(packet.begin(), packet.end());
  std::uint8_t* p = out_.data();
  const std::size_t n = out_.size();
  auto mapSSRC = [&](std::size_t at) {
    if (at + 4 <= n && GetU32(p + at) == inSSRC_) PutU32(p + at, outSSRC_);
  };
  for (std::size_t off = 0; off + 4 <= n;) {
    // The length field counts 32-bit words less one, so 6 means 28 bytes. The result is at least
    // 4, which keeps the loop advancing.
    const std::size_t len = (std::size_t{GetU16(p + off + 2)} + 1) * 4;
    // A length field that runs past the datagram is cut to what is there.
    const std::size_t end = std::min(off + len, n);
    const std::uint8_t pt = p[off + 1];
    const unsigned count = p[off] & 0x1F;
    // One BYE discards the whole compound packet, including reports already rewritten in the copy.
    if (pt == kRTCPBye) {
      ++st_.Dropped;
      return std::nullopt;
    }
    // A source description holds count chunks, each an SSRC followed by items of type, length and
    // text, so each SSRC has to be found by walking the items before it.
    if (pt == kRTCPSourceDescription) {
      std::size_t at = off + 4;
      for (unsigned c = 0; c < count && at + 4 <= end; ++c) {
        mapSSRC(at);
        at += 4;
        while (at < end && p[at] != 0) at += 2 + (at + 1 < end ? p[at + 1] : 0);
        // Counted from the packet's start: one item with 8 bytes of text puts the end marker at
        // 18, and the next chunk begins at 20.
        at = off + ((at - off) / 4 + 1) * 4;  // the end marker and padding to 32 bits
      }
    } else {
      mapSSRC(off + 4);
      // The RTP timestamp sits at byte 16, after the header, the SSRC and the 8-byte NTP time.
      if (pt == kRTCPSenderReport && off + 20 <= end) PutU32(p + off + 16, GetU32(p + off + 16) + tsOff_);
    }
    off += len;
  }
  if (identity()) return packet;
  return ByteView(out_);
}

std::shared_ptr<StreamSplice> SpliceTable::For(std::uint16_t port) {
  if (exempt_.count(port) != 0) return nullptr;
  auto& s = ports_[port];
  if (!s) s = std::make_shared<StreamSplice>();
  return s;
}

std::shared_ptr<StreamSplice> SpliceTable::Find(std::uint16_t port) const {
  if (exempt_.count(port) != 0) return nullptr;
  auto it = ports_.find(port);
  return it == ports_.end() ? nullptr : it->second;
}

// Erasing the entry does not end a splice that someone still holds through its shared_ptr; For and
// Find return null for the port from here on.
void SpliceTable::Exempt(std::uint16_t port) {
  exempt_.insert(port);
  ports_.erase(port);
}

bool SpliceTable::Exempted(std::uint16_t port) const {
  return exempt_.count(port) != 0;
}

std::shared_ptr<SpliceTable> NewSpliceTable() { return std::make_shared<SpliceTable>(); }

std::vector<std::uint16_t> SetupClientPorts(ByteView chunk) {
  std::vector<std::uint16_t> ports;
  const std::string_view text = AsText(chunk);
  bool setup = false;
  // Tests the start of each line, since a SETUP may follow other requests in the chunk. A last
  // line without a newline is tested before the loop ends.
  for (std::size_t at = 0; at < text.size() && !setup;) {
    setup = rtsp::IsSetupRequest(text.substr(at));
    const std::size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  if (!setup) return ports;
  // Once a SETUP is found, the whole chunk is searched, and ports come back in text order with
  // duplicates kept.
  for (std::size_t at = rtsp::detail::FindFold(text, rtsp::clientPortLiteral);
       at != std::string_view::npos;
       at = rtsp::detail::FindFold(text, rtsp::clientPortLiteral, at + 1)) {
    const auto first = rtsp::detail::ReadPort(text, at + rtsp::clientPortLiteral.size());
    if (!first.valid) continue;
    ports.push_back(static_cast<std::uint16_t>(first.value));
    if (first.end < text.size() && text[first.end] == '-') {
      const auto second = rtsp::detail::ReadPort(text, first.end + 1);
      if (second.valid) ports.push_back(static_cast<std::uint16_t>(second.value));
    }
  }
  return ports;
}

}  // namespace quibo::clientrun
