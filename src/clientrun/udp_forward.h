#pragma once

// One UDP-forward tunnel's path from the server to the ground station, as a chain of small
// objects on the engine thread: the FEC stage (repair, FEC packets swallowed), the NACK emitter's
// hooks, the process-wide loss monitor, an optional fixed-delay jitter writer, and the connected
// socket towards 127.0.0.1 on the tunnel's local port.
//
// Each tunnel has its own FEC decoder, made at its first FEC packet, so a packet of another
// tunnel can never stand in for a missing one here. RTCP (second byte 192-223) is forwarded as it
// came and never reaches the monitor, the decoder or the emitter.

#include <QObject>
#include <array>
#include <atomic>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bounded_queue.h"
#include "base/bytes.h"
#include "base/clock.h"
#include "base/result.h"
#include "base/scope.h"
#include "clientrun/fec_gaps.h"
#include "clilog/clilog.h"
#include "fec/fec.h"
#include "rtpbuffer/jitter_buffer.h"
#include "rtpnack/emitter.h"

class QTimer;
class QUdpSocket;

namespace quibo {
class UDPReader;
class UDPSendBatch;
}

namespace quibo::rtpmon {
class Monitor;
}

namespace quibo::clientrun {

class SpliceTable;
class StreamSplice;

inline constexpr std::chrono::milliseconds rtpForwardLogInterval{30000};
inline constexpr int fecWindowPackets = 64;
inline constexpr std::chrono::milliseconds nackRequestTTL{200};
inline constexpr int nackRateCapPerSec = 60;
inline constexpr int nackBurstSkipMin = 6;
// The largest payload a tunnel-data datagram can carry; the jitter writer's buffer holds it.
inline constexpr std::size_t kMaxTunnelDatagram = 65535;
// Datagrams taken from the inbound queue per turn of the event loop, so that a flood leaves
// room for the timers (emitter, jitter writer).
inline constexpr std::size_t kForwardBatch = 64;

struct UDPForwardOptions {
  std::chrono::nanoseconds RTPBuffer{0};  // jitter-buffer delay; <= 0: none
  bool EnableNACK = false;
  std::uint32_t NACKSenderSSRC = 0;  // the session id
  std::chrono::nanoseconds NACKReorderWindow{0};  // <= 0: the emitter's 75 ms
  std::uint8_t FECPayloadType = 0;                // 0: FEC off
  std::string Direction = "server->local";
  std::chrono::milliseconds logInterval = rtpForwardLogInterval;  // NACK and buffer lines
};

// Sends one NACK packet back to the server as tunnel data on this tunnel.
using NackSendFn = std::function<Result<void>(ByteView)>;

// The tunnel's figures for the status snapshot; Client sums them over its tunnels.
struct UDPForwardStatus {
  std::uint64_t FECPacketsReceived = 0;
  std::uint64_t FECRecoveredOK = 0;
  std::uint64_t FECRecoveredSkipped = 0;
  std::uint64_t FECRecoveredFailed = 0;
  std::uint64_t NacksEmitted = 0;
  std::uint64_t NackSeqsRequested = 0;
  std::uint64_t NackDedupHits = 0;
  std::uint64_t NackQueueDepth = 0;
  std::uint64_t NackSendErrors = 0;
  std::uint64_t Datagrams = 0;  // taken from the inbound queue
  std::uint64_t RTCP = 0;       // of which RTCP

  UDPForwardStatus& operator+=(const UDPForwardStatus& o);
};

struct RTPHeaderClient {
  std::uint16_t seq = 0;
  std::uint32_t ssrc = 0;
  bool ok = false;  // at least 12 bytes and version 2
};
RTPHeaderClient parseRTPHeaderClient(ByteView packet);
std::uint8_t rtpPayloadType(ByteView packet);
// RTCP multiplexed with RTP: the second byte is 192-223.
bool isRTCP(ByteView packet);
// count numbers from first on, modulo 65536, into out (cleared first); none for count <= 0.
void expandMissingSeqs(std::uint16_t first, int count, std::vector<std::uint16_t>& out);

// The FEC stage of one tunnel.
class FECDemux {
 public:
  explicit FECDemux(std::uint8_t fecPT) : pt_(fecPT) {}

  // The packet to forward: the input itself, a rebuilt packet in an FEC packet's place (valid
  // until the next call), or nothing for an FEC packet that rebuilt nothing.
  std::optional<ByteView> fecDemux(ByteView packet);
  // FEC packets sent in the media's own numbering (as GStreamer's rtpulpfecenc sends them) hold
  // numbers that are no lost media packet. Call before fecDemux with every packet: puts into out
  // the packets whose numbers to count as present, in order (views valid until the next call),
  // and returns how many. The numbering counts as shared once kSharedNumberingVotes FEC packets
  // in a row came right after the media and after the numbers they protect; the ones that voted
  // are handed out then too. A shared numbering ends at an FEC packet that does not follow its
  // protected numbers.
  std::size_t MediaNumbered(ByteView packet, std::array<ByteView, 3>& out);
  bool SharedNumbering() const { return votes_ >= kSharedNumberingVotes; }
  static constexpr int kSharedNumberingVotes = 3;

  bool HasDecoder() const { return decoder_.has_value(); }
  std::uint64_t PacketsReceived() const { return received_; }
  std::uint64_t RecoveredOK() const { return recovered_; }
  // Rebuilt packets that were not forwarded because their sequence number had already passed.
  std::uint64_t RebuiltDuplicates() const { return duplicates_; }
  fec::DecoderStats DecoderStats() const { return decoder_ ? decoder_->Stats() : fec::DecoderStats{}; }

 private:
  // Sequence numbers of the protected stream that have passed, over the last half of the
  // number space.
  void markPassed(std::uint32_t ssrc, std::uint16_t seq);
  bool passed(std::uint32_t ssrc, std::uint16_t seq) const;

  std::uint8_t pt_;
  std::optional<fec::Decoder> decoder_;
  std::uint64_t received_ = 0;
  std::uint64_t recovered_ = 0;
  std::uint64_t duplicates_ = 0;
  Bytes rebuilt_;
  bool haveStream_ = false;
  std::uint32_t streamSSRC_ = 0;
  std::bitset<65536> passed_;
  bool haveHighest_ = false;
  std::uint16_t highest_ = 0;  // highest media number passed, in wrap-around order
  int votes_ = 0;
  std::array<std::array<std::uint8_t, 12>, kSharedNumberingVotes - 1> voted_{};  // their headers
};

// Releases a jitter buffer's packets to the socket at their due time: one precise timer, armed
// for the head's release when the buffer was empty and ticking every 1 ms while it holds
// packets; time is read from the clock.
class JitterWriter {
 public:
  JitterWriter(const ScopePtr& scope, std::chrono::nanoseconds delay, QUdpSocket& sock,
               std::string direction, const Clock& clock, std::chrono::milliseconds logInterval);
  ~JitterWriter();
  JitterWriter(const JitterWriter&) = delete;
  JitterWriter& operator=(const JitterWriter&) = delete;

  void Enqueue(ByteView packet);
  // Writes every packet that is due now and re-arms the timer for the next one. The timer
  // calls it; tests call it after moving a fake clock.
  void runJitterWriter();
  // The "buffer stats" line.
  void runJitterStats() const;

  const rtpbuffer::JitterBuffer& Buffer() const { return buf_; }
  bool Armed() const;
  std::uint64_t WriteErrors() const { return writeErrors_.Count(); }

 private:
  void arm();

  ScopePtr scope_;
  rtpbuffer::JitterBuffer buf_;
  QUdpSocket& sock_;
  std::string direction_;
  const Clock& clock_;
  Bytes out_;
  std::unique_ptr<QTimer> timer_;
  std::unique_ptr<QTimer> stats_;
  clilog::RateLimitedCounter writeErrors_;
};

struct UDPForwardParams {
  ScopePtr scope;  // the tunnel's; cancelling it stops everything here and closes the socket
  std::uint16_t tunnelID = 0;
  std::uint16_t localPort = 0;
  std::shared_ptr<BoundedQueue<Bytes>> inbound;
  std::shared_ptr<std::atomic<bool>> observed;  // set for every datagram; may be null
  UDPForwardOptions opts;
  rtpmon::Monitor* monitor = nullptr;  // process-wide; may be null
  NackSendFn sendNack;
  const Clock* clock = nullptr;  // null: SystemClock()
  // The engine run's splices (one continuous stream per local port); null: packets go as they
  // came.
  std::shared_ptr<SpliceTable> splices;
};

class UDPForward {
 public:
  ~UDPForward();
  UDPForward(const UDPForward&) = delete;
  UDPForward& operator=(const UDPForward&) = delete;

  // One datagram from the server: observed flag, FEC, NACK hooks, monitor, buffer or write.
  void handleDatagram(ByteView datagram);
  // Takes up to kForwardBatch datagrams from the inbound queue; posts itself again when more
  // are waiting.
  void relayUDPForwardFromChan();

  UDPForwardStatus Status() const;
  QUdpSocket* localConn() const { return sock_.get(); }
  rtpnack::Emitter* emitter() const { return emitter_.get(); }
  JitterWriter* jitter() const { return jitter_.get(); }
  const FECDemux& fec() const { return fec_; }
  const StreamSplice* streamSplice() const { return splice_.get(); }
  // Gaps of the shared numbering taken for lost FEC packets, and numbers of them handed back as
  // media by a later FEC packet.
  std::uint64_t FECGapsWithdrawn() const { return fecGapsWithdrawn_; }
  std::uint64_t FECNumbersRedeclared() const { return fecNumbersRedeclared_; }

 private:
  friend Result<std::unique_ptr<UDPForward>> startUDPForward(UDPForwardParams p);
  explicit UDPForward(UDPForwardParams p);
  void startNackEmitter();
  void write(ByteView packet);
  // The packet as the ground station is to see it, or nothing when it is dropped.
  std::optional<ByteView> splice(ByteView packet);
  // NACK arrival hook and loss monitor for one packet; media false: a number that is present
  // without being a media packet.
  void track(ByteView packet, bool media);
  void post();

  UDPForwardParams p_;
  const Clock& clock_;
  std::unique_ptr<QUdpSocket> sock_;
  std::shared_ptr<StreamSplice> splice_;  // this port's; null: none
  FECDemux fec_;
  FECGapJudge fecGaps_;
  std::vector<std::uint16_t> redeclared_;
  std::uint64_t fecGapsWithdrawn_ = 0;
  std::uint64_t fecNumbersRedeclared_ = 0;
  std::unique_ptr<rtpnack::Emitter> emitter_;
  std::unique_ptr<QTimer> nackLine_;
  std::unique_ptr<JitterWriter> jitter_;
  std::vector<std::uint16_t> missing_;
  std::array<ByteView, 3> fillers_{};
  std::unique_ptr<UDPReader> readBack_;  // sock_'s
  std::unique_ptr<UDPSendBatch> batch_;  // sock_'s: the writes of one batch of reads
  std::atomic<bool> posted_{false};
  bool draining_ = false;  // inside relayUDPForwardFromChan
  std::uint64_t datagrams_ = 0;
  std::uint64_t rtcp_ = 0;
  clilog::RateLimitedCounter nackSendErrors_;
};

// Opens the socket towards 127.0.0.1:localPort and starts the tunnel's forwarding: "dial local:
// %w" when the socket cannot be opened. What is already queued is forwarded from the event loop.
Result<std::unique_ptr<UDPForward>> startUDPForward(UDPForwardParams p);

}  // namespace quibo::clientrun
