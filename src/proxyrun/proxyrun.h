#pragma once

// The drone-side relay engine: one relay session from registration to goodbye.
//
// Start runs one Qt event loop on the caller's thread. Each connection generation is one Proxy
// owning its connected control socket and timers; cancellation flows session -> generation ->
// tunnel through Scopes.

#include <QHostAddress>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/bounded_queue.h"
#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/host_port.h"
#include "base/log_safe.h"
#include "base/resolver.h"
#include "base/result.h"
#include "base/scope.h"
#include "base/session_loop.h"
#include "clilog/clilog.h"
#include "protocol/control_link.h"
#include "protocol/control_messages.h"
#include "protocol/envelope.h"
#include "protocol/messages.h"
#include "protocol/sensor.h"
#include "protocol/liveness.h"
#include "rtpmon/rtpmon.h"
#include "mavlink/logger.h"
#include "proxyrun/ffmpeg_tool.h"
#include "proxyrun/autopull.h"
#include "proxyrun/rtp_sink.h"
#include "proxyrun/rtp_tunnel.h"
#include "proxyrun/sensor_forward.h"
#include "proxyrun/status.h"
#include "proxyrun/tcp_tunnel.h"
#include "proxyrun/udprelay.h"

class QTimer;
class QUdpSocket;

namespace quibo::proxyrun {

using std::chrono::milliseconds;

inline constexpr ErrorSentinel ErrVideoModes{
    "proxyrun: RTP sink and RTSP auto-pull are mutually exclusive video modes"};
using protocol::ErrControlNotDialed;
using protocol::ErrTunnelDataNotDialed;
// Host:port texts, name resolution and log-safe texts are shared with the client engine.
using quibo::ErrResolve;
using quibo::LogSafe;
using quibo::ResolveDone;
using quibo::Resolver;
using quibo::SplitHostPort;
using quibo::SystemResolve;

inline constexpr std::size_t kTunnelQueueCapacity = 1024;
// Longest server-provided text copied into one log line.
inline constexpr std::size_t kMaxServerTextInLog = kMaxLogSafeText;

// Every fixed period of the session: the loop's, and the relay's own. Only tests change them.
struct Periods : SessionPeriods {
  milliseconds heartbeat{1000};       // ground-station heartbeat to the drone
  milliseconds counter_line{5000};    // MAVLink relay counter line (verbose only)
  milliseconds closed_log{5000};      // at most one "Server connection closed" line per this
  milliseconds interface_report{10000};  // interface list to the server
  milliseconds mavlink_stats{10000};  // "[MAVLink] to=... from=..." line
  milliseconds rtp_stats{30000};      // the RTP monitor's loss summary
  TCPTunnelPeriods tcp_tunnel;        // RTSP tunnels: camera redial back-off, dial limits
  AutoPullPeriods autopull;           // the camera auto-pull's polls, back-off and keep-alive
  milliseconds sensor_prune{sensorPruneInterval};  // outbox age and size limits
  milliseconds sensor_replay_window{std::chrono::duration_cast<milliseconds>(sensorReplayWindow)};
  milliseconds sensor_alive_margin{std::chrono::duration_cast<milliseconds>(sensorAliveMargin)};
  // A stream from the drone (or the server itself) that brought nothing for longer than this
  // counts as silent in the snapshots.
  milliseconds stream_silence{3000};
};

using ObservationQueue = std::shared_ptr<BoundedQueue<protocol::SensorObservation>>;
using LocationQueue = std::shared_ptr<BoundedQueue<protocol::LocationReport>>;

struct Config {
  std::string RelayAddr;  // "host:port"
  std::uint32_t SessionID = 0;
  std::string APIKey;  // raw key bytes
  ObservationQueue SensorObservations;
  LocationQueue LocationReports;
  std::string MavlinkListen;
  std::string DroneMavlink;
  std::string DroneRTSP;
  std::string RecordingDir;
  bool NoRecording = false;
  std::string MavlinkLog;
  double NACKBudgetFrac = 0;
  int NACKBootstrapPPS = 0;
  bool SimAutoPull = false;
  bool AutoPullVideo = false;
  std::string DroneRTSPPath;
  std::string DroneRTSPUser;
  std::string DroneRTSPPass;
  std::string AutoPullTransport;
  int AutoPullRTPPort = 0;
  std::string DetectIngestURL;
  int RTPSinkPort = 0;
  std::string RTPCodec;
  // Both run on the engine thread, which waits for them: they must return at once. May be empty.
  std::function<void(SinkStatus)> OnSinkStatus;
  std::function<void(ProxyStatus)> OnStatus;

  // Engine plumbing; defaults serve the program, tests replace them.
  const Clock* clock = nullptr;  // null: SystemClock()
  Periods periods;
  Resolver resolve;  // empty: SystemResolve
  InterfaceProvider interfaces;  // empty: protocol::ListHostInterfaces
  MediaOptions media;  // ffmpeg lookup, loopback ports and periods of recording and detection
  SensorSeams sensor;  // the sensor pipeline's seams (own USB gateway, commit hook)
  // What the snapshots say of the drone's streams; Start makes one for its run when none is
  // given, a Proxy without one keeps its own.
  std::shared_ptr<StreamWatch> streams;
};

// One tunnel declared by the server.
struct Tunnel {
  std::uint16_t ID = 0;
  std::uint8_t Type = 0;
  std::uint16_t ServerPort = 0;
  std::uint16_t LocalPort = 0;
  std::string TargetAddr;
  ScopePtr scope;  // child of the generation's scope
  std::shared_ptr<std::atomic<bool>> regObserved = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<BoundedQueue<Bytes>> inbound =
      std::make_shared<BoundedQueue<Bytes>>(kTunnelQueueCapacity);
  // Kind 3: the RTSP tunnel's task; its server connection is tcpServerConn().
  std::shared_ptr<TCPTunnelTask> tcpTask;
};
using TunnelPtr = std::shared_ptr<Tunnel>;

// The RTP tunnels' share of the configuration.
struct ProxyRTPOptions {
  double NACKBudgetFrac = 0;
  int NACKBootstrapPPS = 0;
  int RTPSinkPort = 0;
  std::string RTPCodec;
  std::function<void(SinkStatus)> OnSinkStatus;
};

// One connection generation. Lives on the engine thread; never reused.
struct RecorderState;
struct DetectionState;

class Proxy final : public SessionGeneration {
 public:
  // Binds and resolves nothing: serverAddr is the already-resolved relay address.
  Proxy(const ScopePtr& session, QHostAddress serverAddr, quint16 serverPort,
        std::string serverHost, std::uint32_t sessionID, std::string apiKey,
        std::string mavlinkListen, std::string droneMavlink, std::string droneRTSP,
        std::string recordingDir, bool noRecording, const Clock& clock, Periods periods,
        std::string mavlinkLog = {}, ProxyRTPOptions rtp = {});
  ~Proxy() override;
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // Opens the UDP control socket connected to the server from a system-chosen port.
  Result<void> Connect();
  // Stores "now" as the last sign of life and sends the registration; does not wait. Run
  // writes it again on the session's back-off until the server answers it.
  Result<void> Register();
  Bytes computeAuth() const;
  // Starts the reader and the liveness watch; they run until the generation's scope ends. A
  // silence is ridden out (probes, then the registration again on the same socket) until the
  // silence limit; a refusal that no datagram follows within Periods::refused ends it at once.
  void Run() override;

  Result<void> sendV2Control(const protocol::Packet& pkt) { return link_.sendV2Control(pkt); }
  Result<std::size_t> sendV2TunnelData(std::uint16_t tunnelID, ByteView payload) {
    return link_.sendV2TunnelData(tunnelID, payload);
  }
  // Stops the status task, then sends the 10-byte goodbye; failures are ignored.
  void SendBye() override;
  // Cancels the generation (and every tunnel), clears registered, closes the control socket.
  // Safe to repeat.
  void Close() override;

  // The status task for this generation (only with a callback): a snapshot every
  // Periods::status_emit until the generation ends or says goodbye. start: the generation's start.
  void StartStatus(Clock::Steady start, std::function<void(ProxyStatus)> onStatus);

  // Dispatches one control message.
  void handlePacket(const protocol::Packet& pkt);
  // One datagram as read from the control socket.
  void handleDatagram(ByteView datagram);

  std::string resolveAddr(const std::string& addr) const;
  std::vector<std::uint16_t> registeredTunnelIDs() const;
  void dropTunnelLocal(std::uint16_t id, const std::string& reason);

  // Read by status and by tests.
  const ScopePtr& scope() const { return scope_; }
  bool registered() const { return registered_; }
  bool peerUp() const { return peerUp_; }
  bool peerStatusReceived() const { return peerStatusReceived_; }
  std::uint64_t tunnelBytesToServer() const { return link_.tunnelBytesToServer(); }
  std::uint64_t tunnelBytesFromServer() const { return tunnelBytesFromServer_; }
  std::uint64_t tunnelUnknownDrops() const { return unknownDrops_.Count(); }
  std::uint64_t tunnelBackpressureDrops() const { return backpressureDrops_.Count(); }
  const std::map<std::uint16_t, TunnelPtr>& tunnels() const { return tunnels_; }
  QUdpSocket* control() const { return link_.socket(); }
  Clock::Steady lastAckTime() const { return lastAckTime_; }
  // The generation's MAVLink relay; null until the server opens the first MAVLink tunnel.
  const UDPRelay* mavlinkRelay() const { return mavlinkRelay_.get(); }
  // The generation's RTP loss monitor.
  rtpmon::Monitor& rtpMon() const { return *rtpMon_; }
  // The generation's RTP tunnels; the sink is null until Run with a sink port.
  RTPTunnelTable& rtpTunnels() const { return *rtpTunnels_; }
  const RTPSink* rtpSink() const { return rtpSink_.get(); }
  // The RTP sink of this generation, when a sink port is set; started by Run unless auto-pull is
  // on. Once per generation.
  void startSink();
  // Called on the engine thread once the generation's scope has ended.
  void SetOnEnded(std::function<void()> fn) override { end_.SetOnEnded(std::move(fn)); }
  std::string EndReason() const override { return endReason_; }
  // Why the previous generation ended: reported as Reconnecting until the server answers.
  void SetCarriedReason(std::string reason) { carriedReason_ = std::move(reason); }
  // The session's record of the drone's streams (see Config::streams).
  void SetStreamWatch(std::shared_ptr<StreamWatch> w) {
    if (w) streams_ = std::move(w);
  }
  const StreamWatch& streams() const { return *streams_; }

  // One snapshot of the generation for the owner; start is the generation's start time.
  ProxyStatus Status(Clock::Steady start) const;
  // The interface report now and then every Periods::interface_report until the scope ends.
  void statusLoop();
  // One interface report to the server.
  void sendProxyStatus();
  // Where the interface report's list comes from; empty: protocol::ListHostInterfaces.
  void SetInterfaceProvider(InterfaceProvider p) { listInterfaces_ = std::move(p); }

  // RTSP tunnels (tcp_tunnel.cpp). True while the table holds a kind-3 tunnel.
  bool hasActiveGCSRTSPTunnel() const;
  // True while some kind-3 tunnel has its server connection.
  bool rtspConnected() const;
  // The relay's UDP pair for a ground station's RTP port, its tunnels under relay.
  Result<portMapping> allocateProxyPorts(std::uint16_t gcsRTP, const ScopePtr& relay);
  // How host names among the kind-1 tunnel targets and the drone address are looked up;
  // empty: SystemResolve.
  void SetResolver(Resolver r) { resolve_ = std::move(r); }
  // Where the relay pairs are bound; tests replace it.
  void SetUDPBinder(UDPBinder b) { bindUDP_ = std::move(b); }
  void handleRTSPReconnect(const protocol::Packet& pkt);
  void reconnectRTSPTunnels();
  // Recording (recorder.cpp) and detection frames (detection_grab.cpp).
  void SetMediaOptions(MediaOptions opts, std::string detectIngestURL);
  void handleRecording(const protocol::Packet& pkt);
  std::string startRecording();  // empty on success, else why not
  void stopRecording();
  std::pair<bool, std::string> recordingAvailability() const;  // available, why not
  std::string recordingBaseDir() const;
  void sendRecordingStatus(std::uint8_t status, const std::string& name, const std::string& reason);
  RecordingStatus recordingSnapshot() const;
  const RecorderState& recorder() const { return *rec_; }
  void startDetectionGrab(const protocol::DetectionArmParams& params);
  void stopDetectionGrab();
  const DetectionState& detection() const { return *det_; }
  // The payload type of the drone's video: the busiest RTP tunnel's last, 96 before any packet.
  int videoPayloadType() const;
  // The camera auto-pull of this generation (autopull.h); started by Run when enabled.
  void SetAutoPull(AutoPullOptions o) { autoPullOpts_ = std::move(o); }
  void startSimulateAutoPull();
  const AutoPull* autoPull() const { return autoPull_.get(); }
  // The sensor pipeline (sensor_proxy.cpp): queues and gateway seams, set before Run.
  void SetSensorOptions(ProxySensorOptions o) { sensorOpts_ = std::move(o); }
  void initSensorForwarder();
  void runSensorGateway();
  Result<void> sendOutboxPayload(const std::string& kind, ByteView payload);
  // Null while the pipeline is off.
  sensorForwarder* sensorFwd() const { return sensorFwd_.get(); }

 private:
  // The registration's datagram, written once more.
  Result<void> sendRegister();
  // The refusal or quiet watch's verdict: the server went away (and forgot the session); the
  // generation ends as if silent, with the reason in the snapshots.
  void serverGone(const char* reason);
  // The camera pull or the RTP sink, once per generation, when the server first speaks: a
  // generation the server never heard of (an outage) pulls nothing.
  void startVideo();
  void handleControl(const protocol::Packet& pkt);
  void stopStatus();
  void statsLoop();
  void handleOpenTunnel(const protocol::Packet& pkt);
  // The shared handling of the messages both engines handle alike, bound to this proxy.
  protocol::ControlPeer controlPeer();
  void handlePeerStatus(const protocol::PeerStatusPayload& p);
  void handleTunnelTimeout(std::uint16_t id);
  void handleRegisterNACK(const protocol::Packet& pkt);
  void startTunnel(const TunnelPtr& t);
  void reRegisterTunnel(const TunnelPtr& t);
  void sendTunnelReady(std::uint16_t id, std::uint16_t port);
  void sendTunnelError(std::uint16_t id, const std::string& text);
  void stopTunnel(const TunnelPtr& t);
  // Every datagram an RTP tunnel forwards: copied to the recorder's and the grabber's ffmpeg.
  void copyRTP(ByteView datagram);
  void closeRecorder();
  void onRecordingFinished(std::uint64_t run, bool failed, const std::string& why);
  void closeDetection();

  // TUNNEL_READY or TUNNEL_ERROR for a started tunnel.
  void answerTunnel(const TunnelPtr& t, const Result<void>& r);
  // The MAVLink relay could not be made: noted for the snapshots, returned unchanged.
  Error mavlinkRelayFailed(Error err);
  // A kind-1 tunnel: the MAVLink relay or a plain UDP forward (udp_tunnel.cpp). A host name
  // among its addresses is looked up first, without blocking; then startUDPTunnel runs with the
  // address as an IP literal (resolved), and the tunnel is answered.
  void startUDPConnect(const TunnelPtr& t);
  Result<void> startUDPTunnel(const TunnelPtr& t, const std::string& resolved = {});
  // A kind-3 tunnel: answers the server itself once its server connection is up or failed.
  void startTCPTunnel(const TunnelPtr& t);
  std::optional<std::uint16_t> mapSETUP(std::uint16_t gcsRTP, const ScopePtr& relay);
  Result<void> connectRTPTunnel(const TunnelPtr& t);
  // The sink's port when id is the sink's kind-5 tunnel, otherwise 0.
  int sinkPortForTunnel(std::uint16_t id) const;
  // The two directions of a plain UDP forward (a kind-1 tunnel that is not MAVLink).
  void relayChanToConn(const ScopePtr& scope, const InboundQueue& inbound, QUdpSocket* conn,
                       std::shared_ptr<std::atomic<bool>> observed, std::uint16_t id,
                       std::shared_ptr<clilog::RateLimitedCounter> errors);
  void relayConnToSender(const ScopePtr& scope, QUdpSocket* conn, ServerSender send,
                         std::uint16_t id, std::shared_ptr<clilog::RateLimitedCounter> errors);

  std::string serverHost_;
  QHostAddress serverAddr_;
  quint16 serverPort_ = 0;
  std::uint32_t sessionID_ = 0;
  std::string apiKey_;
  std::string mavlinkListen_;
  std::string droneMavlink_;
  std::string droneRTSP_;
  std::string recordingDir_;
  bool noRecording_ = false;
  const Clock& clock_;
  Periods periods_;

  ScopePtr scope_;
  protocol::ControlLink link_;
  ScopePtr statusScope_;
  std::unique_ptr<QTimer> status_;
  UDPRelayPtr mavlinkRelay_;
  TunnelPtr mavlinkTunnel_;
  bool mavlinkStarted_ = false;
  std::unique_ptr<mavlink::Logger> mavLogger_;
  // Sockets of the plain UDP forwards; each is closed when its tunnel's scope ends.
  std::vector<std::unique_ptr<QUdpSocket>> udpForwards_;
  std::unique_ptr<QTimer> mavlinkStats_;
  std::unique_ptr<QTimer> rtpStats_;
  std::unique_ptr<rtpmon::Monitor> rtpMon_;
  ProxyRTPOptions rtpOpts_;
  std::unique_ptr<RTPTunnelTable> rtpTunnels_;
  std::unique_ptr<RTPSink> rtpSink_;
  std::unique_ptr<QTimer> interfaceReport_;
  InterfaceProvider listInterfaces_;
  std::map<std::uint16_t, TunnelPtr> tunnels_;
  portMappingTable portMappings_;
  AutoPullOptions autoPullOpts_;
  std::unique_ptr<AutoPull> autoPull_;
  UDPBinder bindUDP_ = BindAnyUDP;
  Resolver resolve_;
  bool haveAck_ = false;
  Clock::Steady lastAckTime_{};
  bool registered_ = false;
  bool registerSent_ = false;  // Register wrote the registration: Run retries it until answered
  std::unique_ptr<protocol::Liveness> liveness_;
  bool videoStarted_ = false;
  std::string endReason_;      // set when the liveness watch gives the server up
  std::string carriedReason_;  // the previous generation's, until registered_
  bool peerUp_ = false;
  bool peerStatusReceived_ = false;
  std::uint64_t tunnelBytesFromServer_ = 0;
  clilog::RateLimitedCounter unknownDrops_;
  clilog::RateLimitedCounter backpressureDrops_;
  MediaOptions media_;
  std::string detectIngestURL_;
  std::unique_ptr<RecorderState> rec_;
  std::unique_ptr<DetectionState> det_;
  ProxySensorOptions sensorOpts_;
  // Wall time of the last datagram from the server (0 before any): what went out since may be
  // lost.
  std::int64_t lastServerWall_ = 0;
  std::optional<Clock::Steady> lastServerHeard_;  // the same on the steady clock
  std::shared_ptr<StreamWatch> streams_ = std::make_shared<StreamWatch>();
  // What Status last saw of this generation's counts: drone datagrams and RTP packets.
  mutable std::uint64_t mavlinkSampled_ = 0;
  mutable std::uint64_t videoSampled_ = 0;
  std::unique_ptr<sensorForwarder> sensorFwd_;
  // The own USB gateway: the session's, or (a generation made without Start) this one's own.
  SensorOwnGatewayPtr ownGateway_;
  bool ownGatewayMine_ = false;
  GenerationEnd end_;
};

// A new generation under session for an already-resolved relay address. Opens nothing.
std::unique_ptr<Proxy> NewProxy(const ScopePtr& session, const QHostAddress& serverAddr,
                                quint16 serverPort, const Config& cfg);

// Runs the session until scope is cancelled (no error) or until a fatal error: the video-mode
// conflict, or a relay address that does not resolve at the session's first attempt.
Result<void> Start(const ScopePtr& scope, Config cfg);

}  // namespace quibo::proxyrun
