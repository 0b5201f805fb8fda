#pragma once

// The fake relay server's own reading and writing of the relay wire format: the control messages
// the server sends, readers for what the engines send, and the three HMAC-SHA-256 proofs. It is
// written apart from the project's protocol package on purpose, so that a codec mistake cannot
// hide by being made on both sides of a test.
//
// Integers are big-endian. Builders return whole envelopes (header + payload) unless named
// ...Payload.

#include <QJsonObject>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>
#include <string_view>

#include "base/bytes.h"

namespace quibo::testsupport::fakewire {

inline constexpr std::size_t HeaderSizeV2 = 9;
inline constexpr std::size_t TCPConnectPrefixLen = 42;
inline constexpr std::size_t MACLen = 32;

inline constexpr std::uint8_t RoleProxy = 1;
inline constexpr std::uint8_t RoleClient = 2;

inline constexpr std::uint8_t TunnelUDPConnect = 1;
inline constexpr std::uint8_t TunnelUDPListen = 2;
inline constexpr std::uint8_t TunnelTCPConnect = 3;
inline constexpr std::uint8_t TunnelTCPListen = 4;
inline constexpr std::uint8_t TunnelUDPForward = 5;

// Sent by the engines.
inline constexpr std::uint8_t TypeRegister = 1;
inline constexpr std::uint8_t TypeTunnelReady = 2;
inline constexpr std::uint8_t TypeTunnelError = 3;
inline constexpr std::uint8_t TypeKeepalive = 4;
inline constexpr std::uint8_t TypeProxyStatus = 5;
inline constexpr std::uint8_t TypePong = 6;
inline constexpr std::uint8_t TypeDisconnect = 7;
inline constexpr std::uint8_t TypeRequestTunnel = 32;
inline constexpr std::uint8_t TypeRecordingStatus = 35;
inline constexpr std::uint8_t TypeTunnelRegister = 49;
inline constexpr std::uint8_t TypeTCPTunnelConnect = 50;
inline constexpr std::uint8_t TypeOperatorIdentity = 51;
// Sent by the server.
inline constexpr std::uint8_t TypeACK = 16;
inline constexpr std::uint8_t TypeOpenTunnel = 17;
inline constexpr std::uint8_t TypeCloseTunnel = 18;
inline constexpr std::uint8_t TypePeerStatus = 19;
inline constexpr std::uint8_t TypeWaitPeer = 20;
inline constexpr std::uint8_t TypeKeepaliveACK = 21;
inline constexpr std::uint8_t TypePing = 22;
inline constexpr std::uint8_t TypePeerTimeout = 23;
inline constexpr std::uint8_t TypeTunnelTimeout = 24;
inline constexpr std::uint8_t TypeRegisterNACK = 25;
inline constexpr std::uint8_t TypeRequestTunnelNACK = 33;
inline constexpr std::uint8_t TypeRecording = 34;
inline constexpr std::uint8_t TypeRTSPReconnect = 36;
inline constexpr std::uint8_t TypeDetectionArm = 53;
inline constexpr std::uint8_t TypeDetectionDisarm = 54;
// Both ways.
inline constexpr std::uint8_t TypeTunnelData = 48;

inline constexpr std::uint8_t PeerStatusDown = 0;
inline constexpr std::uint8_t PeerStatusUp = 1;

// ---- Envelope ----

Bytes Envelope(std::uint8_t type, std::uint32_t session_id, std::uint8_t tunnel_id,
               ByteView payload = {});
// A control message: tunnel id 0.
Bytes Control(std::uint8_t type, std::uint32_t session_id, ByteView payload = {});

// ---- What the server sends ----

struct OpenTunnelSpec {
  std::uint16_t tunnel_id = 0;
  std::uint8_t kind = 0;
  std::uint16_t server_port = 0;
  std::uint16_t local_port = 0;
  std::string target;  // at most 255 bytes; longer is cut
};

Bytes Ack(std::uint32_t session_id);
Bytes RegisterNACK(std::uint32_t session_id, std::string_view reason);
Bytes OpenTunnel(std::uint32_t session_id, const OpenTunnelSpec& spec);
Bytes CloseTunnel(std::uint32_t session_id, std::uint16_t tunnel_id);
Bytes PeerStatus(std::uint32_t session_id, std::uint8_t status);
Bytes WaitPeer(std::uint32_t session_id);
Bytes KeepaliveACK(std::uint32_t session_id);
Bytes Ping(std::uint32_t session_id, std::uint16_t seq, std::uint64_t timestamp);
Bytes PeerTimeout(std::uint32_t session_id, std::uint16_t seconds);
Bytes TunnelTimeout(std::uint32_t session_id, std::uint16_t tunnel_id);
Bytes RequestTunnelNACK(std::uint32_t session_id, std::uint16_t request_id, std::uint8_t reason);
Bytes Recording(std::uint32_t session_id, std::uint8_t action);
Bytes RTSPReconnect(std::uint32_t session_id);
Bytes DetectionArm(std::uint32_t session_id, std::uint32_t cadence_ms, std::uint16_t max_long_edge,
                   std::uint8_t jpeg_quality);
Bytes DetectionDisarm(std::uint32_t session_id);
// Tunnel data under the low byte of the tunnel id.
Bytes TunnelData(std::uint32_t session_id, std::uint16_t tunnel_id, ByteView data);

// ---- Proofs ----

// HMAC-SHA-256 over the 4 session id bytes.
Bytes RegisterAuth(ByteView key, std::uint32_t session_id);
// HMAC-SHA-256 over "QB", 2, role, session id, tunnel id.
Bytes TunnelMAC(ByteView key, std::uint8_t role, std::uint32_t session_id, std::uint8_t tunnel_id);
// HMAC-SHA-256 over "QB", 2, session id, user id.
Bytes OperatorMAC(ByteView key, std::uint32_t session_id, std::string_view user_id);

// ---- What the engines send (builders for tests that play an engine) ----

// The 34-byte REGISTER payload with the proof for key (version 1).
Bytes RegisterPayload(std::uint8_t role, ByteView key, std::uint32_t session_id);
// The 42-byte tunnel envelope, type 49 (control socket) or 50 (TCP prefix).
Bytes TunnelProofEnvelope(std::uint8_t type, ByteView key, std::uint8_t role,
                          std::uint32_t session_id, std::uint8_t tunnel_id);
Bytes OperatorIdentityEnvelope(ByteView key, std::uint32_t session_id, std::string_view user_id);

// ---- Readers of what the engines send ----
// Each takes the payload after the 9-byte header and gives no value unless the payload has the
// exact length its type defines.

struct RegisterMsg {
  std::uint8_t role = 0;
  std::uint8_t version = 0;
  Bytes auth;  // 32 bytes
};
struct TunnelReadyMsg {
  std::uint16_t tunnel_id = 0;
  std::uint16_t port = 0;
};
struct TunnelErrorMsg {
  std::uint16_t tunnel_id = 0;
  std::string text;  // up to the first zero byte
  Bytes raw;         // the 32 text bytes as sent
};
struct PingPongMsg {
  std::uint16_t seq = 0;
  std::uint64_t timestamp = 0;
  bool operator==(const PingPongMsg&) const = default;
};
struct RequestTunnelMsg {
  std::uint16_t request_id = 0;
  std::uint16_t local_port = 0;
};

std::optional<RegisterMsg> ReadRegister(ByteView payload);              // 34 bytes
std::optional<TunnelReadyMsg> ReadTunnelReady(ByteView payload);        // 4 bytes
std::optional<TunnelErrorMsg> ReadTunnelError(ByteView payload);        // 34 bytes
std::optional<PingPongMsg> ReadPong(ByteView payload);                  // 10 bytes
std::optional<std::uint8_t> ReadDisconnect(ByteView payload);           // 1 byte: the reason
std::optional<RequestTunnelMsg> ReadRequestTunnel(ByteView payload);    // 4 bytes
// PROXY_STATUS: a JSON object.
std::optional<QJsonObject> ReadProxyStatus(ByteView payload);
// SENSOR_OBSERVATION (56) and LOCATION_REPORT (57): JSON objects with their id, node and time.
struct SensorRecordMsg {
  std::string id;    // observation_id or location_id
  std::string node;  // node_id
  std::string time;  // captured_at or reported_at, as sent
  QJsonObject json;
};
std::optional<SensorRecordMsg> ReadSensorObservation(ByteView payload);
std::optional<SensorRecordMsg> ReadLocationReport(ByteView payload);

// A whole tunnel proof envelope (types 49 and 50): 42 bytes, "QB", version 2.
struct TunnelProofMsg {
  std::uint8_t type = 0;
  std::uint32_t session_id = 0;
  std::uint8_t tunnel_id = 0;
  std::uint8_t role = 0;
  Bytes mac;
};
std::optional<TunnelProofMsg> ReadTunnelProof(ByteView envelope);

// A whole operator identity envelope: 43 + u bytes.
struct OperatorIdentityMsg {
  std::uint32_t session_id = 0;
  std::string user_id;
  Bytes mac;
};
std::optional<OperatorIdentityMsg> ReadOperatorIdentity(ByteView envelope);

// ---- Video (kind-5 tunnels) ----

// The retransmission request the server sends to the relay as tunnel data: "NCK!", sub-type 1,
// the SSRC, the count and the numbers (1 to 32 of them; more are cut to the first 32).
Bytes NCKRequest(std::uint32_t ssrc, std::span<const std::uint16_t> seqs);

// One RTCP Generic NACK (PT 205, FMT 1) with its numbers expanded from PID + BLP, in entry order.
struct GenericNackMsg {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  std::vector<std::uint16_t> seqs;
};
// The Generic NACKs in an RTCP datagram, compound or not; the walk stops at the first packet
// whose header or length does not fit. Empty for anything else.
std::vector<GenericNackMsg> ReadGenericNacks(ByteView datagram);
// Second byte 192-223: RTCP sharing a port with RTP.
bool IsRTCP(ByteView datagram);

// Eight lower-case hexadecimal digits.
std::string SessionText(std::uint32_t session_id);

}  // namespace quibo::testsupport::fakewire
