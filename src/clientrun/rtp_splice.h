#pragma once

// What the ground station sees on one local port: one RTP stream for as long as the engine runs.
//
// Every connection generation, and every camera redial on the drone side, pulls the camera
// afresh, so the port receives a new RTP session: another SSRC, other sequence numbers and
// timestamps. A player that locks onto the first one (ffmpeg: "bad cseq ... expected=...") stops
// decoding at the second. StreamSplice hands out the first session's SSRC for all later ones and
// carries the numbering on: a new session's first packet gets the last forwarded number + 1 and
// a timestamp that follows the last by the time that passed between the two at the video clock
// (90 kHz), at least one frame. Its later packets keep their distances, so loss and reordering
// stay visible to the player. RTCP of the current session is rewritten to match (SSRCs, a sender
// report's RTP timestamp); RTCP of an earlier session and BYE packets are dropped, since the
// stream the player sees goes on.
//
// The splice works on what reaches the ground station, after FEC recovery, NACK and the loss
// monitor, so those keep the original numbers. Ports that the ground station's own RTSP SETUP
// named are left as they are: that player expects the SSRC its server announced. The splices
// and their table live on the engine thread, like everything of one engine run.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"

namespace quibo::clientrun {

inline constexpr std::uint32_t kSpliceClockRate = 90000;  // Hz, the RTP video clock
inline constexpr std::uint32_t kSpliceMinStep = 3000;     // one frame at 30 frames a second
// Packets of the session just replaced that still arrive this long after the change are dropped;
// later, that SSRC is a new session like any other.
inline constexpr std::chrono::milliseconds kSpliceStragglerWindow{500};
// A jump of the sequence number within one SSRC beyond this (either way) is a restarted session.
inline constexpr int kSpliceSeqJump = 3000;

struct StreamSpliceStatus {
  std::uint64_t Sessions = 0;  // sessions seen; 1 while nothing was rewritten
  std::uint64_t Dropped = 0;   // stragglers of a replaced session, stale RTCP, BYE
};

class StreamSplice {
 public:
  StreamSplice();

  // The packet to forward: the input itself, a rewritten copy (valid until the next call), or
  // nothing when it is dropped. Datagrams that are no RTP version 2 pass unchanged.
  std::optional<ByteView> Apply(ByteView packet, Clock::Steady now);
  // RTCP of this port's stream that arrives on another port (the RTCP port next to it).
  std::optional<ByteView> ApplyRTCP(ByteView packet);
  bool HasStream() const;
  StreamSpliceStatus Status() const;

 private:
  std::optional<ByteView> rtp(ByteView packet, Clock::Steady now);
  std::optional<ByteView> rtcp(ByteView packet);
  void startSession(std::uint32_t ssrc, std::uint16_t seq, std::uint32_t ts, Clock::Steady now);
  bool identity() const { return inSSRC_ == outSSRC_ && seqOff_ == 0 && tsOff_ == 0; }

  bool have_ = false;
  std::uint32_t outSSRC_ = 0;
  std::uint32_t inSSRC_ = 0;
  std::uint16_t seqOff_ = 0;
  std::uint32_t tsOff_ = 0;
  std::uint16_t lastInSeq_ = 0;   // the current session's highest number, as it came
  std::uint16_t lastOutSeq_ = 0;  // the highest number handed out
  std::uint32_t lastOutTs_ = 0;   // its timestamp
  Clock::Steady lastAt_{};
  bool haveRetired_ = false;
  std::uint32_t retiredSSRC_ = 0;
  Clock::Steady switchedAt_{};
  StreamSpliceStatus st_;
  Bytes out_;
};

// The splices of one engine run, by local port; shared by its connection generations.
class SpliceTable {
 public:
  // The port's splice, made on first use; none for a port the ground station's RTSP named.
  std::shared_ptr<StreamSplice> For(std::uint16_t port);
  // The splice of port, if there is one already.
  std::shared_ptr<StreamSplice> Find(std::uint16_t port) const;
  // Leaves port as it comes from now on (a ground-station RTSP SETUP's client port).
  void Exempt(std::uint16_t port);
  bool Exempted(std::uint16_t port) const;

 private:
  std::map<std::uint16_t, std::shared_ptr<StreamSplice>> ports_;
  std::set<std::uint16_t> exempt_;
};

std::shared_ptr<SpliceTable> NewSpliceTable();

// The client ports ("client_port=a-b": a and b, or the single a) of every SETUP request in a
// chunk the ground station sent to its RTSP server; none when the chunk holds no SETUP line.
std::vector<std::uint16_t> SetupClientPorts(ByteView chunk);

}  // namespace quibo::clientrun
