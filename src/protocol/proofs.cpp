/*
 * Computes keyed digests and packs them into envelopes. Each compute function makes its own Hmac,
 * feeds the fields in a fixed order and takes the digest; the Build functions put that digest last
 * in the payload and hand it to EncodeEnvelope. The order and width of the fields are part of the
 * protocol: changing either gives a different MAC.
 */
#include "protocol/proofs.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QMessageAuthenticationCode>

#include "protocol/envelope.h"

namespace quibo::protocol {

namespace {

// Takes one message in pieces: adding fields one after another gives the same MAC as adding them
// joined, so nothing marks where a field ends. One object serves one digest.
class Hmac {
 public:
  explicit Hmac(ByteView key)
      : mac_(QCryptographicHash::Sha256,
             QByteArray(reinterpret_cast<const char*>(key.data()),
                        static_cast<qsizetype>(key.size()))) {}

  void Add(ByteView data) {
    mac_.addData(reinterpret_cast<const char*>(data.data()), static_cast<qsizetype>(data.size()));
  }
  void AddU32(std::uint32_t v) {
    std::uint8_t b[4];
    PutU32(b, v);
    Add(b);
  }
  void AddPrefix() {  // "QB" and the envelope version
    // Splits the 16-bit magic into high and low byte, so the MAC does not depend on the host's
    // byte order.
    const std::uint8_t b[3] = {static_cast<std::uint8_t>(MagicBytesV2 >> 8),
                               static_cast<std::uint8_t>(MagicBytesV2), ProtocolVersionV2};
    Add(b);
  }
  Bytes Digest() {
    const QByteArray d = mac_.result();
    return Bytes(d.begin(), d.end());
  }

 private:
  QMessageAuthenticationCode mac_;
};

Bytes computeTunnelRegisterMAC(ByteView key, std::uint8_t role, std::uint32_t sessionID,
                               std::uint8_t tunnelID) {
  Hmac h(key);
  h.AddPrefix();
  const std::uint8_t r[1] = {role};
  h.Add(r);
  h.AddU32(sessionID);
  const std::uint8_t t[1] = {tunnelID};
  h.Add(t);
  return h.Digest();
}

Bytes computeOperatorIdentityMAC(ByteView key, std::uint32_t sessionID, std::string_view userID) {
  Hmac h(key);
  h.AddPrefix();
  h.AddU32(sessionID);
  // The user id goes last and without its length: the fields before it are 3 and 4 bytes wide, so
  // its start is fixed.
  h.Add(AsBytes(userID));
  return h.Digest();
}

Bytes BuildTunnelEnvelope(std::uint8_t type, ByteView key, std::uint8_t role,
                          std::uint32_t sessionID, std::uint8_t tunnelID) {
  Bytes payload;
  payload.reserve(TunnelRegisterPayloadLen);
  AppendU8(payload, role);
  AppendBytes(payload, computeTunnelRegisterMAC(key, role, sessionID, tunnelID));
  return EncodeEnvelope(Envelope{type, sessionID, tunnelID, payload});
}

}  // namespace

Bytes ComputeRegisterAuth(ByteView key, std::uint32_t sessionID) {
  // No prefix here, unlike the other two MACs: adding one would change the registration auth.
  Hmac h(key);
  h.AddU32(sessionID);
  return h.Digest();
}

Bytes BuildTunnelRegisterEnvelope(ByteView key, std::uint8_t role, std::uint32_t sessionID,
                                  std::uint8_t tunnelID) {
  return BuildTunnelEnvelope(TypeTunnelRegister, key, role, sessionID, tunnelID);
}

Bytes BuildTCPTunnelConnectEnvelope(ByteView key, std::uint8_t role, std::uint32_t sessionID,
                                    std::uint8_t tunnelID) {
  return BuildTunnelEnvelope(TypeTCPTunnelConnect, key, role, sessionID, tunnelID);
}

Result<Bytes> BuildOperatorIdentityEnvelope(ByteView key, std::uint32_t sessionID,
                                            std::string_view userID) {
  // Must come before the cast to 16 bits below, which would turn a length of 65,536 into 0.
  if (userID.size() > MaxOperatorUserIDLen) return ErrUserIDTooLong;
  Bytes payload;
  payload.reserve(2 + userID.size() + MACLen);
  AppendU16(payload, static_cast<std::uint16_t>(userID.size()));
  AppendBytes(payload, AsBytes(userID));
  AppendBytes(payload, computeOperatorIdentityMAC(key, sessionID, userID));
  return EncodeEnvelope(Envelope{TypeOperatorIdentity, sessionID, TunnelIDControl, payload});
}

}  // namespace quibo::protocol
