#pragma once

// RTP tunnels: local UDP listeners for the camera's RTP and RTCP, each carried to the relay server
// as tunnel data of a kind-5 tunnel that the server opens for the listener's port. Every tunnel
// holds its first datagrams until the server opens it, keeps the RTP it forwards in a
// retransmission cache that answers the server's "NCK!" requests through the tunnel's pacer, and
// writes the server's other datagrams back to the camera.
//
// Everything runs on the engine thread: the listener is read on readyRead, the server's inbound
// queue is drained as it is pushed (from a posted call when pushed elsewhere) in bounded passes,
// ages are steady-clock times. Only the
// camera's host is listened to: the host of the drone RTSP address (plus 127.0.0.1 / ::1 for the
// relay's own writes), or, without one, the first sender until it has been silent for the idle
// window. Return datagrams go to the source of the last accepted datagram.

#include <QHostAddress>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bounded_queue.h"
#include "base/bytes.h"
#include "base/clock.h"
#include "base/result.h"
#include "base/scope.h"
#include "base/udp_reader.h"
#include "clilog/clilog.h"
#include "proxyrun/nack_pacer.h"

class QUdpSocket;

namespace quibo::rtpmon {
class Monitor;
}
namespace quibo::rtpcache {
class Buffer;
}

namespace quibo::proxyrun {

inline constexpr std::size_t kRTPHoldMax = 1000;
inline constexpr std::size_t kRTPHoldReserve = 100;
inline constexpr int kRTPCachePackets = 1024;
inline constexpr std::size_t kRTPReadBufferBytes = 65535;
inline constexpr std::chrono::seconds kRTPIdleTimeout{30};
inline constexpr std::chrono::seconds kRTPSweepInterval{10};
// A sender that locked a tunnel without a known camera host gives it up after this much silence.
inline constexpr std::chrono::seconds kRTPSenderIdle{3};

// One datagram to the server as tunnel data; the count is the bytes written (or, while a batch of
// reads is handled, the bytes gathered to go out with the others).
using RTPServerSender = std::function<Result<std::size_t>(ByteView datagram)>;
using RTPInboundQueue = std::shared_ptr<BoundedQueue<Bytes>>;
// Starts the tunnel registration retry under the tunnel's scope with the tunnel's observed flag.
using RTPRegRetry =
    std::function<void(const ScopePtr& tunnelScope, std::shared_ptr<const std::atomic<bool>> observed)>;

// What the tunnels need of their connection generation.
struct RTPTunnelEnv {
  const Clock* clock = nullptr;  // null: SystemClock()
  ScopePtr generation;           // parent of every tunnel without a parent of its own
  rtpmon::Monitor* monitor = nullptr;  // the generation's loss monitor; may be null
  // Sends the TypeRequestTunnel control message with this payload; failures are not acted on.
  std::function<void(Bytes payload)> sendRequestTunnel;
  pacerOptions pacer = defaultPacerOptions();
  pacerTicks pacerPeriods;
  std::string droneRTSP;  // host:port; the host is the camera's, used as an IP literal only
  // Called with every forwarded datagram (the recorder and detection-grabber copies); may be empty.
  std::function<void(ByteView datagram)> copy;
  std::chrono::milliseconds sweepInterval = kRTPSweepInterval;
};

struct RTPTunnelCounters {
  std::uint64_t Packets = 0;          // accepted datagrams read on the listener
  std::uint64_t ForeignDrops = 0;     // datagrams from another host than the camera's
  std::uint64_t HoldDrops = 0;        // datagrams beyond the hold before the server opened it
  std::uint64_t Retransmits = 0;      // retransmissions handed to the server without error
  std::uint64_t NackEvicted = 0;      // released requests the cache could not serve
  std::uint64_t NackReceived = 0;     // server datagrams starting with "NCK!"
  std::uint64_t NackSeqsReceived = 0; // sequence numbers of decoded requests
  std::uint64_t ToCamera = 0;         // server datagrams written back to the camera
  std::uint64_t ReturnDrops = 0;      // server datagrams with no camera address to go to
};

class RTPTunnel {
 public:
  // Takes a bound socket. Starts nothing; the table registers and starts it.
  RTPTunnel(int port, std::uint16_t requestID, std::unique_ptr<QUdpSocket> listener,
            ScopePtr scope, const RTPTunnelEnv& env);
  ~RTPTunnel();
  RTPTunnel(const RTPTunnel&) = delete;
  RTPTunnel& operator=(const RTPTunnel&) = delete;

  // Starts reading the listener.
  void StartReader();
  // The server opened the tunnel (again): re-points sender and queue, flushes the hold to the
  // server, and starts the server-to-camera path and the pacer once. Returns the number flushed.
  std::size_t Connect(RTPServerSender send, RTPInboundQueue inbound);
  // One datagram from the server: a "NCK!" request or a datagram for the camera.
  void handleServerDatagram(ByteView datagram);
  // One datagram as read from the listener, with its source.
  void handleCameraDatagram(ByteView d, const DatagramPeer& from);
  // Cancels the tunnel's scope and closes its socket. Safe to repeat.
  void Close();

  int Port() const { return port; }
  std::uint16_t RequestID() const { return requestID; }
  bool Ready() const { return ready; }
  bool Sink() const { return sink; }
  void MarkSink() { sink = true; }
  // The camera pull holds the tunnel for the whole generation, through camera outages of any
  // length: the idle sweep leaves it, as the server would not give a second one.
  bool Kept() const { return kept; }
  void MarkKept() { kept = true; }
  const ScopePtr& scope() const { return scope_; }
  quint16 ListenPort() const;
  bool ListenerOpen() const;
  std::optional<Clock::Steady> LastPacketAt() const { return lastPacketAt; }
  Clock::Steady CreatedAt() const { return createdAt; }
  const RTPTunnelCounters& Counters() const { return counters; }
  // The payload type of the last RTP (not RTCP) datagram accepted; -1 before any.
  int LastPayloadType() const { return lastPayloadType; }
  std::size_t Held() const { return hold.size(); }
  const nackPacer& NackPacer() const { return *pacer; }
  nackPacer& NackPacer() { return *pacer; }
  const rtpcache::Buffer& NackCache() const { return *cache; }
  std::shared_ptr<const std::atomic<bool>> RegObserved() const { return regObserved; }

 private:
  bool acceptSender(const DatagramPeer& from);
  void forward(ByteView d);
  void drainInbound();
  void wake();
  void postDrain();
  void retransmit(std::uint32_t ssrc, std::uint16_t seq);

  const int port;
  const std::uint16_t requestID;
  const Clock& clock;
  std::unique_ptr<QUdpSocket> listener;
  ScopePtr scope_;
  rtpmon::Monitor* monitor;
  std::function<void(ByteView)> copy;

  RTPServerSender sendToServer;
  RTPInboundQueue inbound;
  bool ready = false;
  bool serverPathStarted = false;
  bool drainPosted = false;
  bool draining = false;  // inside drainInbound
  std::vector<Bytes> hold;
  std::unique_ptr<rtpcache::Buffer> cache;
  std::unique_ptr<nackPacer> pacer;
  std::shared_ptr<std::atomic<bool>> regObserved = std::make_shared<std::atomic<bool>>(false);
  std::optional<Clock::Steady> lastPacketAt;
  const Clock::Steady createdAt;
  bool sink = false;
  bool kept = false;
  RTPTunnelCounters counters;
  int lastPayloadType = -1;
  clilog::RateLimitedCounter foreignLog;

  // Whose datagrams are accepted and where return datagrams go.
  std::optional<DatagramPeer> cameraHost;  // from the drone RTSP address, IP literals only
  std::optional<DatagramPeer> lockedHost;  // without a camera host: the first sender
  bool haveSource = false;
  DatagramPeer lastSource;

  std::unique_ptr<UDPReader> reader;  // the listener's
  std::vector<std::uint16_t> seqsScratch;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

using RTPTunnelPtr = std::shared_ptr<RTPTunnel>;

// The generation's RTP tunnels keyed by the port they were requested for.
class RTPTunnelTable {
 public:
  explicit RTPTunnelTable(RTPTunnelEnv env);
  ~RTPTunnelTable();
  RTPTunnelTable(const RTPTunnelTable&) = delete;
  RTPTunnelTable& operator=(const RTPTunnelTable&) = delete;

  bool hasRTPTunnel(int port) const;
  // Listens on port on every interface and registers a tunnel there, unless the port has one.
  // "[RTP] Failed to listen on :%d: %v" when the port cannot be bound.
  void requestRTPTunnel(int port);
  // Registers a tunnel on an open socket under parent (null: the generation); when the port
  // already has a tunnel the socket is closed and nothing else happens.
  void requestRTPTunnelWithListenerCtx(const ScopePtr& parent, int port,
                                       std::unique_ptr<QUdpSocket> sock);
  RTPTunnel* registerRTPTunnelWithParent(int port, std::unique_ptr<QUdpSocket> sock,
                                         const ScopePtr& parent);
  void markSink(int port);
  // Asks again for every tunnel the server has neither opened nor refused (all: every tunnel),
  // under its request id: for a registration the server acknowledged only after a repeat, what
  // went before it (the requests of the generation's start) may have been lost; a server that
  // acknowledged a registration written after a silence may have restarted and forgotten all.
  void requestAgain(bool all);
  // Exempts the port's tunnel from the idle sweep (the camera pull's).
  void markKept(int port);
  // The server's kind-5 tunnel for localPort: "no RTP listener for port %d" when none waits.
  Result<void> connectRTPTunnel(std::uint16_t localPort, RTPServerSender send,
                                RTPInboundQueue inbound, const RTPRegRetry& startRetry);
  // The payload of a TypeRequestTunnelNACK.
  void handleRequestTunnelNACK(ByteView payload);
  // Removes every tunnel, except the sink's and kept ones, idle for more than the idle timeout at now.
  void rtpIdleSweep(Clock::Steady now);
  // Starts the sweep every sweepInterval until the generation ends.
  void rtpIdleCleanupLoop();
  // Takes the port's tunnel out of the table (not closed); null when there is none.
  RTPTunnelPtr remove(int port);

  RTPTunnel* find(int port) const;
  const std::map<int, RTPTunnelPtr>& tunnels() const { return table; }
  const Clock& clock() const { return clk; }
  // Closes every tunnel. Safe to repeat.
  void CloseAll();

 private:
  RTPTunnelEnv env;
  const Clock& clk;
  std::map<int, RTPTunnelPtr> table;
  std::uint32_t rtpRequestID = 0;
  std::unique_ptr<class QTimer> sweepTimer;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

namespace detail {
// The host of a "host:port" text as an IP address; nothing for names or malformed texts.
std::optional<QHostAddress> cameraHostOf(const std::string& hostPort);
// RTCP by its second byte (RFC 5761: 192-223).
inline bool isRTCP(ByteView d) { return d.size() >= 2 && d[1] >= 192 && d[1] <= 223; }
}  // namespace detail

}  // namespace quibo::proxyrun
