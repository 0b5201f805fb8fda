/*
 * Lays out and takes apart relay datagrams in memory, with no socket and no shared state. A
 * builder assembles its payload with the put helpers and hands it to Envelope, directly or through
 * Control, which sets the 9-byte header in front; the proof functions pass messages built the same
 * way to hmac. Fixed-layout readers test the length before they index, because the get helpers
 * check no bounds. Control payload readers count offsets from the payload's first byte, while
 * ReadTunnelProof and ReadOperatorIdentity take a whole envelope and count from its header.
 */
#include "support/fake_relay_wire.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QJsonDocument>
#include <QMessageAuthenticationCode>
#include <algorithm>
#include <cstdio>

namespace quibo::testsupport::fakewire {
namespace {

// High byte first: 0x1234 is appended as 12 34. put32 and put64 are built on this, so the byte
// order of the whole format is decided here.
void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v & 0xFF));
}
void put32(Bytes& b, std::uint32_t v) {
  put16(b, static_cast<std::uint16_t>(v >> 16));
  put16(b, static_cast<std::uint16_t>(v & 0xFFFF));
}
void put64(Bytes& b, std::uint64_t v) {
  put32(b, static_cast<std::uint32_t>(v >> 32));
  put32(b, static_cast<std::uint32_t>(v & 0xFFFFFFFFu));
}
// The caller must already know that at + 1 lies inside b.
std::uint16_t get16(ByteView b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
std::uint32_t get32(ByteView b, std::size_t at) {
  // Widening before the shift keeps the arithmetic unsigned; a 16-bit value would be promoted to
  // int and 0x8000 or more would land in its sign bit.
  return (std::uint32_t{get16(b, at)} << 16) | get16(b, at + 2);
}
std::uint64_t get64(ByteView b, std::size_t at) {
  // The high half must be 64 bits wide before the shift, since shifting a 32-bit value by 32 is
  // undefined.
  return (std::uint64_t{get32(b, at)} << 32) | get32(b, at + 4);
}

// The result is 32 raw bytes, not hex text, so callers can append it to a payload as it is.
Bytes hmac(ByteView key, const Bytes& message) {
  QMessageAuthenticationCode mac(
      QCryptographicHash::Sha256,
      QByteArray(reinterpret_cast<const char*>(key.data()), static_cast<qsizetype>(key.size())));
  mac.addData(reinterpret_cast<const char*>(message.data()),
              static_cast<qsizetype>(message.size()));
  const QByteArray r = mac.result();
  return Bytes(r.begin(), r.end());
}

bool header_ok(ByteView e) {
  // The size test stands first so that a short datagram is refused before it is indexed. The type
  // in e[3] is left to the caller.
  return e.size() >= HeaderSizeV2 && e[0] == 'Q' && e[1] == 'B' && e[2] == 2;
}

}  // namespace

Bytes Envelope(std::uint8_t type, std::uint32_t session_id, std::uint8_t tunnel_id,
               ByteView payload) {
  // The readers' fixed offsets follow from this order: type at 3, session id at 4 to 7, tunnel id
  // at 8, payload from 9.
  Bytes b = {'Q', 'B', 2, type};
  put32(b, session_id);
  b.push_back(tunnel_id);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

Bytes Control(std::uint8_t type, std::uint32_t session_id, ByteView payload) {
  return Envelope(type, session_id, 0, payload);
}

Bytes Ack(std::uint32_t sid) { return Control(TypeACK, sid); }

Bytes RegisterNACK(std::uint32_t sid, std::string_view reason) {
  return Control(TypeRegisterNACK, sid, AsBytes(reason));
}

Bytes OpenTunnel(std::uint32_t sid, const OpenTunnelSpec& s) {
  // The length travels in one byte, hence the limit of 255. The same n sets that byte and the copy
  // below, so they agree: a 300-byte target goes out as length 255 and its first 255 bytes.
  const std::size_t n = std::min<std::size_t>(s.target.size(), 255);
  Bytes p;
  put16(p, s.tunnel_id);
  p.push_back(s.kind);
  put16(p, s.server_port);
  put16(p, s.local_port);
  p.push_back(static_cast<std::uint8_t>(n));
  p.insert(p.end(), s.target.begin(), s.target.begin() + static_cast<std::ptrdiff_t>(n));
  return Control(TypeOpenTunnel, sid, p);
}

Bytes CloseTunnel(std::uint32_t sid, std::uint16_t id) {
  Bytes p;
  put16(p, id);
  return Control(TypeCloseTunnel, sid, p);
}

Bytes PeerStatus(std::uint32_t sid, std::uint8_t status) {
  return Control(TypePeerStatus, sid, Bytes{status});
}

Bytes WaitPeer(std::uint32_t sid) { return Control(TypeWaitPeer, sid); }
Bytes KeepaliveACK(std::uint32_t sid) { return Control(TypeKeepaliveACK, sid); }

// Sequence at 0 and timestamp at 2 is the 10-byte layout ReadPong takes, so an echoed payload
// reads back as the same pair.
Bytes Ping(std::uint32_t sid, std::uint16_t seq, std::uint64_t timestamp) {
  Bytes p;
  put16(p, seq);
  put64(p, timestamp);
  return Control(TypePing, sid, p);
}

Bytes PeerTimeout(std::uint32_t sid, std::uint16_t seconds) {
  Bytes p;
  put16(p, seconds);
  return Control(TypePeerTimeout, sid, p);
}

Bytes TunnelTimeout(std::uint32_t sid, std::uint16_t id) {
  Bytes p;
  put16(p, id);
  return Control(TypeTunnelTimeout, sid, p);
}

Bytes RequestTunnelNACK(std::uint32_t sid, std::uint16_t request_id, std::uint8_t reason) {
  Bytes p;
  put16(p, request_id);
  p.push_back(reason);
  return Control(TypeRequestTunnelNACK, sid, p);
}

Bytes Recording(std::uint32_t sid, std::uint8_t action) {
  return Control(TypeRecording, sid, Bytes{action});
}

Bytes RTSPReconnect(std::uint32_t sid) { return Control(TypeRTSPReconnect, sid); }

Bytes DetectionArm(std::uint32_t sid, std::uint32_t cadence_ms, std::uint16_t max_long_edge,
                   std::uint8_t jpeg_quality) {
  Bytes p;
  put32(p, cadence_ms);
  put16(p, max_long_edge);
  p.push_back(jpeg_quality);
  return Control(TypeDetectionArm, sid, p);
}

Bytes DetectionDisarm(std::uint32_t sid) { return Control(TypeDetectionDisarm, sid); }

Bytes TunnelData(std::uint32_t sid, std::uint16_t tunnel_id, ByteView data) {
  // The header has one byte for the tunnel id, so ids 0x0105 and 0x0005 both go out as 5.
  return Envelope(TypeTunnelData, sid, static_cast<std::uint8_t>(tunnel_id & 0xFF), data);
}

// The message holds the session id alone, so both roles get the same proof from one key and
// session.
Bytes RegisterAuth(ByteView key, std::uint32_t sid) {
  Bytes m;
  put32(m, sid);
  return hmac(key, m);
}

Bytes TunnelMAC(ByteView key, std::uint8_t role, std::uint32_t sid, std::uint8_t tunnel_id) {
  // Nine bytes, close to an envelope header, but with the role where the header has its type.
  Bytes m = {'Q', 'B', 2, role};
  put32(m, sid);
  m.push_back(tunnel_id);
  return hmac(key, m);
}

Bytes OperatorMAC(ByteView key, std::uint32_t sid, std::string_view user_id) {
  Bytes m = {'Q', 'B', 2};
  put32(m, sid);
  // The user id comes last and runs to the end of the message, so no length goes into the MAC:
  // "ab" gives 3 + 4 + 2 = 9 bytes.
  m.insert(m.end(), user_id.begin(), user_id.end());
  return hmac(key, m);
}

Bytes RegisterPayload(std::uint8_t role, ByteView key, std::uint32_t sid) {
  // Two bytes and the 32-byte proof make the 34 that ReadRegister requires.
  Bytes p = {role, 1};
  const Bytes auth = RegisterAuth(key, sid);
  p.insert(p.end(), auth.begin(), auth.end());
  return p;
}

Bytes TunnelProofEnvelope(std::uint8_t type, ByteView key, std::uint8_t role, std::uint32_t sid,
                          std::uint8_t tunnel_id) {
  // The role is sent in clear as well as being hashed, so the receiver can recompute the MAC. The
  // envelope is 9 + 1 + 32 = 42 bytes.
  Bytes p = {role};
  const Bytes mac = TunnelMAC(key, role, sid, tunnel_id);
  p.insert(p.end(), mac.begin(), mac.end());
  return Envelope(type, sid, tunnel_id, p);
}

Bytes OperatorIdentityEnvelope(ByteView key, std::uint32_t sid, std::string_view user_id) {
  Bytes p;
  put16(p, static_cast<std::uint16_t>(user_id.size()));
  p.insert(p.end(), user_id.begin(), user_id.end());
  const Bytes mac = OperatorMAC(key, sid, user_id);
  p.insert(p.end(), mac.begin(), mac.end());
  return Control(TypeOperatorIdentity, sid, p);
}

std::optional<RegisterMsg> ReadRegister(ByteView p) {
  // Only the length is tested; the role, version and proof are handed on for the caller to judge.
  if (p.size() != 34) return std::nullopt;
  return RegisterMsg{p[0], p[1], Bytes(p.begin() + 2, p.end())};
}

std::optional<TunnelReadyMsg> ReadTunnelReady(ByteView p) {
  if (p.size() != 4) return std::nullopt;
  return TunnelReadyMsg{get16(p, 0), get16(p, 2)};
}

std::optional<TunnelErrorMsg> ReadTunnelError(ByteView p) {
  if (p.size() != 34) return std::nullopt;
  TunnelErrorMsg m;
  m.tunnel_id = get16(p, 0);
  m.raw.assign(p.begin() + 2, p.end());
  // Text that fills all 32 bytes has no zero; find then gives the end and the whole field becomes
  // the text.
  auto end = std::find(m.raw.begin(), m.raw.end(), 0);
  m.text.assign(m.raw.begin(), end);
  return m;
}

std::optional<PingPongMsg> ReadPong(ByteView p) {
  if (p.size() != 10) return std::nullopt;
  return PingPongMsg{get16(p, 0), get64(p, 2)};
}

std::optional<std::uint8_t> ReadDisconnect(ByteView p) {
  if (p.size() != 1) return std::nullopt;
  return p[0];
}

std::optional<RequestTunnelMsg> ReadRequestTunnel(ByteView p) {
  if (p.size() != 4) return std::nullopt;
  return RequestTunnelMsg{get16(p, 0), get16(p, 2)};
}

std::optional<QJsonObject> ReadProxyStatus(ByteView p) {
  QJsonParseError err{};
  const QJsonDocument doc = QJsonDocument::fromJson(
      QByteArray(reinterpret_cast<const char*>(p.data()), static_cast<qsizetype>(p.size())), &err);
  // A top-level array parses without error, so the object test is needed too. An empty payload
  // fails to parse.
  if (err.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
  return doc.object();
}

namespace {
std::optional<SensorRecordMsg> readSensorRecord(ByteView p, const char* idKey, const char* timeKey) {
  auto obj = ReadProxyStatus(p);
  // An absent key, a null and a number are all refused alike, while an empty string passes.
  if (!obj || !(*obj)[idKey].isString() || !(*obj)["node_id"].isString() ||
      !(*obj)[timeKey].isString()) {
    return std::nullopt;
  }
  return SensorRecordMsg{(*obj)[idKey].toString().toStdString(),
                         (*obj)["node_id"].toString().toStdString(),
                         (*obj)[timeKey].toString().toStdString(), *obj};
}
}  // namespace

std::optional<SensorRecordMsg> ReadSensorObservation(ByteView p) {
  return readSensorRecord(p, "observation_id", "captured_at");
}

std::optional<SensorRecordMsg> ReadLocationReport(ByteView p) {
  return readSensorRecord(p, "location_id", "reported_at");
}

std::optional<TunnelProofMsg> ReadTunnelProof(ByteView e) {
  if (e.size() != TCPConnectPrefixLen || !header_ok(e)) return std::nullopt;
  if (e[3] != TypeTunnelRegister && e[3] != TypeTCPTunnelConnect) return std::nullopt;
  // The MAC is copied, not verified; a caller compares it with TunnelMAC for the same fields.
  return TunnelProofMsg{e[3], get32(e, 4), e[8], e[9], Bytes(e.begin() + 10, e.end())};
}

std::optional<OperatorIdentityMsg> ReadOperatorIdentity(ByteView e) {
  // 43 is the size with an empty user id: 9 header, 2 length and 32 MAC bytes. Testing it first
  // makes the length field at offset 9 readable.
  if (e.size() < 43 || !header_ok(e) || e[3] != TypeOperatorIdentity || e[8] != 0) {
    return std::nullopt;
  }
  const std::size_t u = get16(e, 9);
  // The declared length must account for every byte: u = 3 needs exactly 46.
  if (e.size() != 43 + u) return std::nullopt;
  OperatorIdentityMsg m;
  m.session_id = get32(e, 4);
  m.user_id.assign(reinterpret_cast<const char*>(e.data()) + 11, u);
  m.mac.assign(e.begin() + static_cast<std::ptrdiff_t>(11 + u), e.end());
  return m;
}

std::string SessionText(std::uint32_t sid) {
  // Eight digits and the closing zero; 0x2A becomes "0000002a".
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", sid);
  return buf;
}

Bytes NCKRequest(std::uint32_t ssrc, std::span<const std::uint16_t> seqs) {
  // The request is 10 + 2n bytes. An empty list still builds one, with count 0.
  const std::size_t n = std::min<std::size_t>(seqs.size(), 32);
  Bytes b = {'N', 'C', 'K', '!', 1};
  put32(b, ssrc);
  b.push_back(static_cast<std::uint8_t>(n));
  for (std::size_t i = 0; i < n; ++i) put16(b, seqs[i]);
  return b;
}

// In RTP this byte is the marker bit and the payload type, so a marked packet of type 64 to 95
// would match too. Type 96 with the marker gives 224 and stays outside.
bool IsRTCP(ByteView d) { return d.size() >= 2 && d[1] >= 192 && d[1] <= 223; }

std::vector<GenericNackMsg> ReadGenericNacks(ByteView d) {
  std::vector<GenericNackMsg> out;
  std::size_t at = 0;
  while (at + 4 <= d.size()) {
    if ((d[at] >> 6) != 2) break;
    // The field counts 32-bit words less one: 3 means 16 bytes. The result is at least 4, so the
    // walk always moves on.
    const std::size_t len = (std::size_t{get16(d, at + 2)} + 1) * 4;
    if (at + len > d.size()) break;
    // Twelve bytes cover the header and both SSRCs; a packet of just that size gives a message
    // without numbers.
    if (d[at + 1] == 205 && (d[at] & 0x1F) == 1 && len >= 12) {
      GenericNackMsg m;
      m.sender_ssrc = get32(d, at + 4);
      m.media_ssrc = get32(d, at + 8);
      for (std::size_t f = at + 12; f + 4 <= at + len; f += 4) {
        const std::uint16_t pid = get16(d, f);
        const std::uint16_t blp = get16(d, f + 2);
        m.seqs.push_back(pid);
        for (int i = 0; i < 16; ++i) {
          // Bit i stands for pid + i + 1, so pid 100 with blp 0x0005 gives 100, 101, 103. The cast
          // wraps 65535 + 1 to 0.
          if (blp & (1u << i)) m.seqs.push_back(static_cast<std::uint16_t>(pid + i + 1));
        }
      }
      out.push_back(std::move(m));
    }
    // Packets of other kinds are stepped over by their length, so a NACK behind a report is still
    // found.
    at += len;
  }
  return out;
}

}  // namespace quibo::testsupport::fakewire
