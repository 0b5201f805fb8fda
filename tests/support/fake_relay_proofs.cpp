// The fake relay server's proof checks: every proof is checked against the session's key and
// every result is recorded.

#include <string>

#include "support/fake_relay_server.h"
#include "support/fake_relay_wire.h"

namespace quibo::testsupport {

namespace wire = fakewire;

namespace {
std::string num(std::size_t v) { return std::to_string(v); }
}  // namespace

// Copies the key; a second call for the same session replaces it, and later checks use the new
// one.
void FakeRelayServer::SetSessionKey(std::uint32_t session_id, ByteView key) {
  std::lock_guard lock(mu_);
  keys_[session_id] = Bytes(key.begin(), key.end());
}

void FakeRelayServer::SetSessionKey(std::uint32_t session_id, std::string_view key) {
  // The characters themselves become the key bytes; hexadecimal text is not decoded here.
  SetSessionKey(session_id, AsBytes(key));
}

std::vector<FakeProofCheck> FakeRelayServer::ProofChecks() const {
  std::lock_guard lock(mu_);
  return state_.proofs;
}

std::vector<FakeProofCheck> FakeRelayServer::ProofFailures() const {
  std::lock_guard lock(mu_);
  std::vector<FakeProofCheck> out;
  for (const FakeProofCheck& c : state_.proofs) {
    // Failures come out as copies in the order they were recorded.
    if (!c.ok) out.push_back(c);
  }
  return out;
}

// The pointer leads into keys_, so it may be used only while the caller keeps mu_ locked. Null
// means the session has no key.
const Bytes* FakeRelayServer::keyLocked(std::uint32_t session_id) const {
  auto it = keys_.find(session_id);
  return it == keys_.end() ? nullptr : &it->second;
}

// Checks run from form to key, and the first that fails supplies the text. The auth comparison is
// last because it dereferences the key, which the branch before it has shown to be present. Passed
// or failed, the result is recorded.
FakeProofCheck FakeRelayServer::checkRegisterLocked(const FakeDatagram& d) {
  FakeProofCheck c;
  c.kind = "register";
  c.session_id = d.header.session_id;
  const auto reg = wire::ReadRegister(d.header.payload);
  const Bytes* key = keyLocked(c.session_id);
  if (!reg) {
    // The next condition stores the role before testing it, so every later failure is recorded
    // with the role the sender claimed.
    c.text = "payload of " + num(d.header.payload.size()) + " bytes, want 34";
  } else if (c.role = reg->role; c.role != wire::RoleProxy && c.role != wire::RoleClient) {
    c.text = "role " + num(c.role);
  } else if (reg->version != 1) {
    c.text = "version " + num(reg->version) + ", want 1";
  } else if (key == nullptr) {
    c.text = "no key for session " + wire::SessionText(c.session_id);
  } else if (reg->auth != wire::RegisterAuth(*key, c.session_id)) {
    c.text = "auth does not match the key of session " + wire::SessionText(c.session_id);
  } else {
    c.ok = true;
  }
  recordLocked(state_.proofs, c);
  return c;
}

// Checks one tunnel proof envelope. A want_role of 0 accepts either role; any other value also
// ties the proof to the role its sender registered with.
FakeProofCheck FakeRelayServer::checkTunnelProofLocked(ByteView e, const char* kind,
                                                       std::uint8_t want_type,
                                                       std::uint8_t want_role) {
  FakeProofCheck c;
  c.kind = kind;
  const auto msg = wire::ReadTunnelProof(e);
  if (!msg) {
    // Even an unreadable envelope is recorded with its session and tunnel when the header is
    // whole; a shorter one leaves both at their defaults, as byte 8 may not exist.
    if (e.size() >= wire::HeaderSizeV2) {
      c.session_id = ParseFakeHeader(e).session_id;
      c.tunnel_id = e[8];
    }
    c.text = "not a tunnel proof envelope (" + num(e.size()) + " bytes, want 42)";
    recordLocked(state_.proofs, c);
    return c;
  }
  c.session_id = msg->session_id;
  c.tunnel_id = msg->tunnel_id;
  c.role = msg->role;
  const Bytes* key = keyLocked(c.session_id);
  if (msg->type != want_type) {
    c.text = "type " + num(msg->type) + ", want " + num(want_type);
  } else if (c.role != wire::RoleProxy && c.role != wire::RoleClient) {
    c.text = "role " + num(c.role);
  } else if (want_role != 0 && c.role != want_role) {
    c.text = "role " + num(c.role) + " from a sender registered as role " + num(want_role);
  } else if (key == nullptr) {
    // The expected MAC is computed from the role, session and tunnel the message names, so a proof
    // made for tunnel 5 does not pass as one for tunnel 6.
    c.text = "no key for session " + wire::SessionText(c.session_id);
  } else if (msg->mac != wire::TunnelMAC(*key, c.role, c.session_id, c.tunnel_id)) {
    c.text = "MAC does not match the key of session " + wire::SessionText(c.session_id);
  } else {
    c.ok = true;
  }
  recordLocked(state_.proofs, c);
  return c;
}

// The parser gets the whole datagram, while the session id for the key and the MAC comes from the
// parsed header.
FakeProofCheck FakeRelayServer::checkOperatorLocked(const FakeDatagram& d) {
  FakeProofCheck c;
  c.kind = "operator";
  c.session_id = d.header.session_id;
  const auto msg = wire::ReadOperatorIdentity(d.bytes);
  const Bytes* key = keyLocked(c.session_id);
  if (!msg) {
    // As with the role above, the next condition stores the user id first, so a missing key or a
    // wrong MAC is still recorded under the claimed user.
    c.text = "malformed operator identity (" + num(d.bytes.size()) + " bytes)";
  } else if (c.user_id = msg->user_id; key == nullptr) {
    c.text = "no key for session " + wire::SessionText(c.session_id);
  } else if (msg->mac != wire::OperatorMAC(*key, c.session_id, msg->user_id)) {
    c.text = "MAC does not match the key of session " + wire::SessionText(c.session_id);
  } else {
    c.ok = true;
  }
  recordLocked(state_.proofs, c);
  return c;
}

}  // namespace quibo::testsupport
