#pragma once

// The relay's state as handed to its owner: one ProxyStatus snapshot a second while a connection
// generation runs, and the RTP sink's SinkStatus. The engine hands the records over as values;
// the owner writes them as JSON with the functions below when it needs to.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json_writer.h"
#include "base/result.h"
#include "base/scope.h"
#include "protocol/interfaces.h"

class QTimer;

namespace quibo::proxyrun {

struct ServerStatus {
  std::string Address;  // the relay address as configured
  bool Connected = false;  // control socket open and registration acknowledged
  std::string Session;  // session id as 8 lower-case hex digits
  std::string PeerStatus;  // "unknown", "up" or "down"
  // For the owner only (not in the JSON): the engine's own evidence that nothing is relayed,
  // whatever the server last said: between generations, and after a generation the server's
  // silence ended until the server answers the new registration. Reason says why, in a few
  // lower-case words ("server timeout", a resolver or socket error).
  bool Reconnecting = false;
  std::string Reason;
  // Also for the owner only: registered, but nothing at all has come from the server for longer
  // than Periods::stream_silence (a live server answers the keepalives that go out after a
  // second of quiet).
  bool Quiet = false;
};

// How one stream from the drone reaches the relay, for the owner only (not in the JSON).
struct StreamStatus {
  bool Seen = false;               // something arrived in this session
  bool Flowing = false;            // the last arrival is at most Periods::stream_silence old
  std::int64_t LastWallNanos = 0;  // wall time of the last arrival (as a snapshot saw it); 0 before any
};

struct MAVLinkStatus {
  std::string DroneAddr;
  std::uint64_t ToServer = 0;    // datagrams
  std::uint64_t FromServer = 0;  // datagrams
  // For the owner only (not in the JSON): the datagrams from the drone's IP, and why the
  // generation's MAVLink relay could not be made ("create mavlink relay: listen: ..."); empty
  // while it runs or before the server asked for it.
  StreamStatus FromDrone;
  std::string RelayError;
};

struct RTSPStatus {
  std::string DroneAddr;
  bool Connected = false;
  // The relay's own pull of the camera (auto-pull), for the window only: not in the JSON.
  bool Pulling = false;    // a pull session plays
  bool PullTried = false;  // a pull session has begun
  std::string PullError;   // why the last pull session ended, until one plays
};

struct ProxyNackStatus {
  std::uint64_t NackReceivedCount = 0;
  std::uint64_t RetransmitCount = 0;
  int NackBudgetPPS = 0;
  std::uint64_t NackDroppedCount = 0;
  std::uint64_t NominalPPS = 0;
  std::uint64_t NackEvictedCount = 0;
};

struct RTPStatus {
  int TunnelCount = 0;
  std::uint64_t ToServer = 0;
  std::uint64_t FromServer = 0;
  std::uint64_t BytesToServer = 0;
  std::uint64_t BytesFromServer = 0;
  // Made fresh for each snapshot and never changed afterwards; "nack" is left out when null.
  std::shared_ptr<const ProxyNackStatus> NACK;
  // For the owner only (not in the JSON): the camera's RTP as the RTP tunnels take it in.
  StreamStatus Video;
};

struct RecordingStatus {
  bool Active = false;
  bool Available = false;
  std::string Reason;  // why recording is not possible; "reason" is left out when empty
  std::string Filename;  // last path element of the current file
};

// The sensor pipeline, for the owner only (not part of the status message).
struct SensorStatus {
  std::uint64_t GatewayDropped = 0;  // readings the own gateway decoded but could not hand on
};

struct ProxyStatus {
  ServerStatus Server;
  MAVLinkStatus MAVLink;
  RTSPStatus RTSP;
  RTPStatus RTP;
  RecordingStatus Recording;
  SensorStatus Sensor;
  std::int64_t UptimeSec = 0;
};

// The RTP sink's state, handed to OnSinkStatus once a second while the sink runs.
struct SinkStatus {
  int Port = 0;
  bool Receiving = false;  // a datagram arrived at most 3 s ago
  std::uint64_t Packets = 0;
  std::chrono::nanoseconds LastAge{0};  // 0 when nothing has arrived
};

// When the drone's streams last reached the relay, and why its MAVLink relay last could not be
// made, kept for the whole session so that a new generation goes on from what the last one saw.
// Engine thread only.
struct StreamWatch {
  std::optional<Clock::Steady> mavlinkLast;  // datagrams from the drone's IP
  std::optional<Clock::Steady> videoLast;    // RTP into the RTP tunnels
  std::string mavlinkError;  // cleared when a relay is made
};

// The owner-only stream parts of st (MAVLink FromDrone and RelayError, RTP Video) from w.
void FillStreams(ProxyStatus& st, const StreamWatch& w, const Clock& clock,
                 std::chrono::milliseconds silence);

// Each writes one JSON object, keys in declared field order.
void WriteJSON(JsonWriter& w, const ServerStatus& s);
void WriteJSON(JsonWriter& w, const MAVLinkStatus& s);
void WriteJSON(JsonWriter& w, const RTSPStatus& s);
void WriteJSON(JsonWriter& w, const ProxyNackStatus& s);
void WriteJSON(JsonWriter& w, const RTPStatus& s);
void WriteJSON(JsonWriter& w, const RecordingStatus& s);
void WriteJSON(JsonWriter& w, const ProxyStatus& s);

// The compact JSON text of one snapshot.
Result<std::string> ProxyStatusJSON(const ProxyStatus& s);

// Lists the host's network interfaces for the interface report.
using InterfaceProvider = std::function<Result<std::vector<protocol::HostInterface>>()>;

// Calls snapshot and hands its result to deliver every interval, on the calling thread's loop; the
// first call comes one interval after this one. A tick that falls due while deliver still runs is
// dropped. Stops when scope is cancelled (no call after that, even one already due) or when the
// returned timer is destroyed; the caller keeps it for as long as the emitter may run.
// The snapshot handed out between generations: not connected, reconnecting for reason.
ProxyStatus BetweenGenerationsStatus(const std::string& relayAddr, std::uint32_t sessionID,
                                     const std::string& reason);

[[nodiscard]] std::unique_ptr<QTimer> emitStatusLoop(const ScopePtr& scope,
                                                     std::chrono::milliseconds interval,
                                                     std::function<ProxyStatus()> snapshot,
                                                     std::function<void(ProxyStatus)> deliver);

}  // namespace quibo::proxyrun
