#pragma once

// The operator-side client engine: one client session from registration to goodbye, and the
// local endpoints that ground-control software uses.
//
// Start runs one Qt event loop on the caller's thread. Each connection generation is one Client
// owning its connected control socket, its timers and its tunnels' local sockets; cancellation
// flows session -> generation -> tunnel through Scopes.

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
#include "base/error.h"
#include "base/resolver.h"
#include "base/result.h"
#include "base/scope.h"
#include "base/session_loop.h"
#include "base/udp_reader.h"
#include "clientrun/rtp_splice.h"
#include "clientrun/rtp_stats.h"
#include "clientrun/udp_forward.h"
#include "protocol/control_link.h"
#include "protocol/liveness.h"
#include "protocol/control_messages.h"
#include "protocol/envelope.h"
#include "protocol/messages.h"
#include "udpreg/udpreg.h"

class QTcpServer;
class QTcpSocket;
class QTimer;
class QUdpSocket;

namespace quibo::mavlink {
class Logger;
}
namespace quibo::rtpmon {
class Monitor;
}
namespace quibo::lossbucket {
class Tracker;
}

namespace quibo::clientrun {

using std::chrono::milliseconds;

using protocol::ErrControlNotDialed;
using protocol::ErrTunnelDataNotDialed;
inline constexpr ErrorSentinel ErrIdentityNotDialed{
    "SendOperatorIdentity: control conn not dialed"};

inline constexpr std::size_t kTunnelQueueCapacity = 1024;
inline constexpr milliseconds byeWriteTimeout{250};
inline constexpr milliseconds statusEmitInterval{1000};
inline constexpr milliseconds tunnelActivityCheckInterval{2000};
inline constexpr milliseconds tunnelActivityTimeout{10000};

// Every fixed period of the session. Only tests change them.
struct Periods : SessionPeriods {
  milliseconds tunnel_check = tunnelActivityCheckInterval;  // watchdog tick
  milliseconds tunnel_timeout = tunnelActivityTimeout;      // more than this without activity
  milliseconds mavlink_counter_line{10000};                 // "[MAVLink] to_server=..." line
  udpreg::Schedule tunnel_registration;                     // endpoint registration retry
  milliseconds rtp_stats = rtpStatsInterval;                // loss and per-stream lines
  milliseconds loss_sample = lossSampleInterval;            // loss-history sampler
  milliseconds rtp_forward_log = rtpForwardLogInterval;     // forward's NACK and buffer lines
  milliseconds rtsp_tunnel_wait{500};                       // after asking for an RTSP tunnel
  milliseconds rtsp_server_dial{10000};                     // RTSP connection to the server
  // A stream from the drone side (or the server itself) that brought nothing for longer than
  // this counts as silent in the snapshots.
  milliseconds stream_silence{3000};
};

// When the drone side's streams last reached this end, kept for the whole session so that a new
// generation goes on from what the last one saw. Engine thread only.
struct StreamWatch {
  bool mavlinkOpened = false;  // the server opened a MAVLink tunnel
  // The server's last word in the session on the field proxy was that it is connected (a peer
  // status up, not since followed by a peer status down or a wait for the peer).
  bool proxyUp = false;
  std::optional<Clock::Steady> mavlinkLast;  // the last MAVLink datagram from the server
  std::optional<Clock::Steady> videoLast;    // the last datagram of an RTP forward tunnel
};

struct ClientStatus;
using StatusCallback = std::function<void(ClientStatus)>;

struct Config {
  std::string RelayAddr;  // "host:port"
  std::uint32_t SessionID = 0;
  std::string APIKey;         // raw key bytes
  std::string MavlinkListen;  // local MAVLink endpoint, "host:port"
  std::string GCSMavlink;     // where the endpoint sends before the ground station has sent
  std::string RTSPListen;
  std::string MavlinkLog;  // "gimbal", "commands", "all"; anything else: off
  std::chrono::nanoseconds RTPBuffer{0};
  std::string LogFile;  // not read by the engine
  bool EnableNACK = false;
  std::chrono::nanoseconds NACKReorderWindow{0};
  std::uint8_t FECPayloadType = 0;
  std::string OperatorUserID;
  StatusCallback OnStatus;
  // The program's own MAVLink senders on this machine (the operator pads): what they send to the
  // endpoint goes to the server, but the endpoint never takes them for the ground station, so
  // the ground station keeps its telemetry. Asked on the engine thread, only for a source that
  // differs from the ground station's address; must return at once. Empty: every sender counts.
  std::function<bool(const QHostAddress& host, quint16 port)> ownSender;

  // Engine plumbing; defaults serve the program, tests replace them.
  const Clock* clock = nullptr;  // null: SystemClock()
  Periods periods;
  Resolver resolve;  // empty: SystemResolve
  // One continuous RTP stream per local port across generations; Start makes one for its run
  // when none is given. A Client without one forwards RTP as it comes.
  std::shared_ptr<SpliceTable> splices;
  // What the snapshots say of the drone side's streams; Start makes one for its run when none is
  // given, a Client without one keeps its own.
  std::shared_ptr<StreamWatch> streams;
};

// The status snapshot, handed to OnStatus by value once a second while a generation runs.
struct ClientServerStatus {
  std::string Address;
  bool Connected = false;
  std::string Session;
  std::string PeerStatus;  // "unknown", "up", "stale"
  // The engine's own evidence that the far side is not being relayed, whatever the server last
  // said about it: between generations; after a generation the watchdog or the server's silence
  // ended, until this one has heard what the last one missed (tunnel data, a server message);
  // after the server said the field proxy left, until it says it is back. Reason says why, in a
  // few lower-case words ("no activity for 10s", "server timeout", a resolver error).
  bool Reconnecting = false;
  std::string Reason;
  // Also for the owner only. Unanswered: nothing has come from the server in this generation yet.
  // Quiet: it has, but nothing at all for longer than Periods::stream_silence (a live server
  // answers the keepalives that go out after a second of quiet). ProxyUp: the server's last word
  // in this session on the field proxy was that it is connected (StreamWatch::proxyUp).
  bool Unanswered = false;
  bool Quiet = false;
  bool ProxyUp = false;
};

// How one stream of the drone side reaches this end, for the owner only (not in the JSON form).
struct ClientStreamStatus {
  // MAVLink: the server opened a MAVLink tunnel in this session; video: video arrived in it.
  bool Expected = false;
  bool Flowing = false;            // the last arrival is at most Periods::stream_silence old
  std::int64_t LastWallNanos = 0;  // wall time of the last arrival; 0 before any
};

struct ClientMAVLinkStatus {
  std::string GCSAddr;
  std::uint64_t ToServer = 0;
  std::uint64_t FromServer = 0;
  ClientStreamStatus FromDrone;  // datagrams from the server on the MAVLink tunnels
};

struct ClientRTSPStatus {
  std::string ListenAddr;
  bool Connected = false;
};

struct ClientNackStatus {
  std::uint64_t NackEmittedCount = 0;
  std::uint64_t NackSeqsRequestedCount = 0;
  std::uint64_t NackDedupHitsCount = 0;
  std::int64_t NackQueueDepth = 0;
  std::uint64_t GapsDetectedCount = 0;
  std::uint64_t GapsUnrecoveredCount = 0;
};

struct ClientFECStatus {
  std::uint8_t FECPT = 0;
  std::uint64_t FECPacketsReceived = 0;
  std::uint64_t FECRecoveriesOK = 0;
  std::uint64_t FECRecoveriesSkipped = 0;
  std::uint64_t FECRecoveriesFailed = 0;
};

struct ClientRTPStatus {
  std::int64_t TunnelCount = 0;
  std::uint64_t ToServer = 0;
  std::uint64_t FromServer = 0;
  std::uint64_t BytesToServer = 0;
  std::uint64_t BytesFromServer = 0;
  std::optional<ClientNackStatus> NACK;
  std::optional<ClientFECStatus> FEC;
  ClientStreamStatus Video;  // datagrams from the server on the RTP forward tunnels
};

struct ClientStatus {
  ClientServerStatus Server;
  ClientMAVLinkStatus MAVLink;
  ClientRTSPStatus RTSP;
  ClientRTPStatus RTP;
  std::int64_t UptimeSec = 0;
};

// A listen address as shown to the user: a wildcard host becomes the machine's host name.
std::string displayBindAddr(const std::string& addr);

// The snapshot handed out between generations: not connected, reconnecting for reason, the
// streams as cfg.streams last saw them.
ClientStatus BetweenGenerationsStatus(const Config& cfg, const std::string& reason);

// A stream's part of a snapshot: expected, last arrival (none before any), the clock's now and
// the silence period.
ClientStreamStatus StreamStatusOf(bool expected, const std::optional<Clock::Steady>& last,
                                  const Clock& clock, milliseconds silence);

// The status task: one snapshot handed to onEmit every interval, the first one interval after the
// call, none once scope has ended. The returned timer belongs to the caller.
std::unique_ptr<QTimer> emitStatusLoop(const ScopePtr& scope, milliseconds interval,
                                       std::function<ClientStatus()> snapshot,
                                       StatusCallback onEmit);

// The text of a refused tunnel request's reason byte.
std::string nackReasonString(std::uint8_t reason);

struct UDPAddr {
  QHostAddress host;
  quint16 port = 0;
};

// One tunnel declared by the server.
struct Tunnel : std::enable_shared_from_this<Tunnel> {
  std::uint16_t ID = 0;
  std::uint8_t Type = 0;
  std::uint16_t ServerPort = 0;
  std::uint16_t LocalPort = 0;  // after replacement by the listen address's port
  std::string TargetAddr;
  ScopePtr scope;  // child of the generation's scope
  std::unique_ptr<QUdpSocket> localConn;
  std::unique_ptr<UDPReader> localReader;  // localConn's (kind 2)
  std::shared_ptr<std::atomic<bool>> regObserved = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<BoundedQueue<Bytes>> inbound;  // null for kind 4

  // The local MAVLink endpoint (kind 2).
  std::optional<UDPAddr> gcsAddr;  // where server datagrams go; learned from any sender but ours
  std::unique_ptr<QTimer> counterLine;
  bool drainPosted = false;
  bool draining = false;

  // The RTP forward path (kind 5); it owns its socket, so localConn stays null.
  std::unique_ptr<UDPForward> forward;

  Tunnel();
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;
};
using TunnelPtr = std::shared_ptr<Tunnel>;

// One connection generation. Lives on the engine thread; never reused.
class Client final : public SessionGeneration {
 public:
  // Binds nothing; server and gcs are already resolved (gcs empty when GCSMavlink is).
  Client(const ScopePtr& session, UDPAddr server, std::optional<UDPAddr> gcs, const Config& cfg);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void SetMavLogger(std::unique_ptr<mavlink::Logger> logger);
  void SetOperatorUserID(std::string id) { operatorUserID_ = std::move(id); }

  // Opens the UDP control socket connected to the server from a system-chosen port.
  Result<void> Connect();
  // Stores "now" as the last sign of life and sends the registration; does not wait. Run
  // writes it (and the operator identity) again on the session's back-off until the server
  // answers it.
  Result<void> Register();
  // The operator-identity message; does nothing without a user id.
  Result<void> SendOperatorIdentity();
  Bytes computeAuth() const;

  // SessionGeneration: reader, liveness watch, tunnel watchdog and the inert media hooks. A
  // silence is ridden out (probes, then the registration again on the same socket) until the
  // silence limit or the watchdog; a refusal that no datagram follows within Periods::refused
  // ends the generation at once.
  void Run() override;
  void SendBye() override;
  void Close() override;
  void SetOnEnded(std::function<void()> fn) override { end_.SetOnEnded(std::move(fn)); }
  std::string EndReason() const override { return endReason_; }
  // Why the previous generation ended: this one reports Reconnecting with it until it has heard
  // what that one missed (tunnel data after the watchdog, else any server message).
  void SetCarriedReason(std::string reason, bool needsTunnelData) {
    carriedReason_ = std::move(reason);
    carriedNeedsData_ = needsTunnelData;
  }

  // The status task for this generation (only with a callback), on a child scope of it.
  void StartStatus(Clock::Steady start, StatusCallback onStatus);
  ClientStatus Status(Clock::Steady start) const;

  Result<void> sendV2Control(const protocol::Packet& pkt) { return link_.sendV2Control(pkt); }
  Result<std::size_t> sendV2TunnelData(std::uint16_t tunnelID, ByteView payload) {
    return link_.sendV2TunnelData(tunnelID, payload);
  }

  // One datagram as read from the control socket.
  void handleDatagram(ByteView datagram);
  // Dispatches one control message.
  void handlePacket(const protocol::Packet& pkt);
  void dropTunnelLocal(std::uint16_t id, const std::string& reason);

  // Read by status and by tests.
  const ScopePtr& scope() const { return scope_; }
  QUdpSocket* control() const { return link_.socket(); }
  const std::map<std::uint16_t, TunnelPtr>& tunnels() const { return tunnels_; }
  std::optional<Clock::Steady> lastAckTime() const { return lastAckTime_; }
  std::optional<Clock::Steady> lastTunnelActivity() const { return lastTunnelActivity_; }
  const StreamWatch& streams() const { return *streams_; }
  // The local RTSP listener's port; 0 while it does not listen.
  quint16 rtspListenPort() const;
  // Ground-station connections being relayed or set up.
  std::size_t rtspConnections() const { return rtspConns_.size(); }
  std::uint64_t rtspAcceptErrors() const { return rtspAcceptErrors_.Count(); }
  std::optional<protocol::RequestTunnelNACKPayload> lastTunnelNACK() const {
    return lastTunnelNACK_;
  }
  std::uint64_t mavToServer() const { return mavToServer_; }
  std::uint64_t mavFromServer() const { return mavFromServer_; }
  std::uint64_t tunnelBytesToServer() const { return link_.tunnelBytesToServer(); }
  std::uint64_t tunnelBytesFromServer() const { return tunnelBytesFromServer_; }
  rtpmon::Monitor* rtpMon() const { return rtpMon_; }
  lossbucket::Tracker* lossServerToClient() const { return lossServerToClient_; }

 private:
  void watchdogTick();
  // The registration's datagram, written once more.
  Result<void> sendRegister();
  // The liveness watch's verdict: the server went away (and forgot the session); the
  // generation ends, with the reason in the snapshots.
  void serverGone(const char* reason);
  // The one place that records tunnel activity for the watchdog.
  void stampTunnelActivity();
  // Tunnel data of a tunnel of kind type arrived (just stamped as activity).
  void noteStream(std::uint8_t type);

  void handleOpenTunnel(const protocol::Packet& pkt);
  // The shared handling of the messages both engines handle alike, bound to this client.
  protocol::ControlPeer controlPeer();
  void handlePeerStatus(const protocol::PeerStatusPayload& p);
  void handleRequestTunnelNACK(const protocol::Packet& pkt);
  void openRTSPTunnel(const TunnelPtr& t);
  void startTunnel(const TunnelPtr& t);
  void reRegisterTunnel(const TunnelPtr& t);
  void sendTunnelReady(std::uint16_t id, std::uint16_t port);
  void sendTunnelError(std::uint16_t id, const std::string& text);
  void teardown(const TunnelPtr& t);
  std::uint16_t replacedLocalPort(std::uint8_t kind, std::uint16_t announced) const;

  // TUNNEL_READY for a started tunnel, TUNNEL_ERROR with the cause for one that could not start.
  void answerTunnel(const TunnelPtr& t, const Result<void>& started);

  // The local MAVLink endpoint: openUDPListen looks a host name in MavlinkListen up first
  // (asynchronously) and answers the tunnel; startUDPListen binds host, read as bindAddr.
  void openUDPListen(const TunnelPtr& t);
  Result<void> startUDPListen(const TunnelPtr& t, const std::string& host,
                              const QHostAddress& bindAddr);
  void relayUDPListen(const TunnelPtr& t);
  void drainToGCS(Tunnel& t);
  void writeToGCS(Tunnel& t, ByteView datagram);
  // One datagram from the ground station; false when the endpoint has gone.
  bool fromGCS(Tunnel& t, ByteView datagram, const DatagramPeer& from);

  Result<void> startUDPForward(const TunnelPtr& t);
  // The local RTSP listener (rtsp_listener.cpp).
  void startRTSPListener();
  struct RTSPConnection;
  void handleRTSPConnection(QTcpSocket* gcs);
  void connectRTSPTunnel(RTSPConnection* conn, const TunnelPtr& t);
  void endRTSPConnection(RTSPConnection* conn);
  void requestRTSPTunnel();
  // Connections waiting for a tunnel go on as soon as the server opens one.
  void serveWaitingRTSPConnections();
  void closeRTSP();  // the listener and every connection
  TunnelPtr findRTSPTunnel() const;

  std::string serverHost_;
  UDPAddr serverAddr_;
  std::uint32_t sessionID_ = 0;
  std::string apiKey_;
  std::string operatorUserID_;
  std::string mavlinkListen_;
  std::string rtspListen_;
  std::string gcsMavlinkHost_;
  std::optional<UDPAddr> gcsMavlink_;
  std::function<bool(const QHostAddress&, quint16)> ownSender_;
  std::chrono::nanoseconds rtpBufferDelay_{0};
  bool enableNack_ = false;
  std::uint32_t nackSenderSSRC_ = 0;
  std::chrono::nanoseconds nackReorderWindow_{0};
  std::uint8_t fecPT_ = 0;
  const Clock& clock_;
  Periods periods_;
  Resolver resolve_;

  ScopePtr scope_;
  ScopePtr statusScope_;
  protocol::ControlLink link_;
  std::map<std::uint16_t, TunnelPtr> tunnels_;
  std::optional<Clock::Steady> lastAckTime_;
  std::optional<Clock::Steady> lastTunnelActivity_;
  std::optional<Clock::Steady> lastTunnelData_;  // tunnel data for a known tunnel
  std::shared_ptr<StreamWatch> streams_;
  bool registerSent_ = false;  // Register wrote the registration: Run retries it until answered
  std::unique_ptr<protocol::Liveness> liveness_;
  std::string endReason_;      // set by the watchdog and the liveness watch
  std::string carriedReason_;  // the previous generation's, until the evidence below
  bool carriedNeedsData_ = false;
  bool heardServer_ = false;    // a server message arrived in this generation
  bool tunnelDataSeen_ = false;  // tunnel data for a known tunnel arrived in this generation
  bool proxyGone_ = false;      // the server's last peer status said the field proxy left
  std::optional<protocol::RequestTunnelNACKPayload> lastTunnelNACK_;
  std::unique_ptr<mavlink::Logger> mavLogger_;
  std::uint64_t mavToServer_ = 0;
  std::uint64_t mavFromServer_ = 0;
  std::uint64_t tunnelBytesFromServer_ = 0;
  rtpmon::Monitor* rtpMon_ = nullptr;                // process-wide
  std::shared_ptr<SpliceTable> splices_;             // the engine run's
  lossbucket::Tracker* lossServerToClient_ = nullptr;  // process-wide
  // The figures of this generation's RTP forwards that have already gone.
  UDPForwardStatus retiredForward_;

  // The RTSP listener's state; while it does not listen, RTSP tunnels are refused with the error.
  bool rtspListening_ = false;
  Error rtspListenError_;
  std::unique_ptr<QTcpServer> rtspServer_;
  clilog::RateLimitedCounter rtspAcceptErrors_;
  int rtspAcceptRetryMs_ = 0;  // the wait before the next accept after an error; 0 after a good one
  std::vector<std::unique_ptr<RTSPConnection>> rtspConns_;

  std::unique_ptr<QTimer> watchdog_;
  std::unique_ptr<QTimer> status_;
  std::unique_ptr<QTimer> rtpStats_;
  std::unique_ptr<LossSampler> lossSampler_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  GenerationEnd end_;
};

// A new generation under session for already-resolved addresses. Makes the process-wide RTP
// monitor and loss tracker on first use; opens nothing.
std::unique_ptr<Client> NewClient(const ScopePtr& session, UDPAddr server,
                                  std::optional<UDPAddr> gcs, const Config& cfg);

// Runs the session until scope is cancelled (no error). The only error: the relay or
// ground-station address does not resolve at the session's first attempt ("create client: %w").
Result<void> Start(const ScopePtr& scope, Config cfg);

}  // namespace quibo::clientrun
