#pragma once

#include "support/server_thread.h"

// A fake relay server for engine tests: a UDP control socket and a TCP tunnel listener on
// 127.0.0.1. It records every datagram, reads the envelopes with its own code
// (fake_relay_wire.h), checks every proof against the session keys it was given and answers by
// script, or pairs a relay and a client of one session (bridging mode). See README.md here.
//
// The server runs on a thread of its own with its own event loop, so the code under test keeps
// the test thread's loop. Every public method may be called from any thread; the rules run on the
// server's thread and must not block. WaitFor predicates run under the server's lock: they must
// not call back into the server.

#include <QHostAddress>
#include <QString>
#include <QtGlobal>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/udp_reader.h"

class QObject;
class QThread;
class QTcpServer;
class QTcpSocket;
class QUdpSocket;

namespace quibo::testsupport {

inline constexpr std::size_t kFakeHeaderSize = 9;

// One envelope header as the fake reads it. valid: at least 9 bytes, "QB" and version 2; the
// other fields are read only when valid.
struct FakeHeader {
  bool valid = false;
  std::uint8_t type = 0;
  std::uint32_t session_id = 0;
  std::uint8_t tunnel_id = 0;
  Bytes payload;
};

// A datagram the server received, in arrival order.
struct FakeDatagram {
  Bytes bytes;
  QHostAddress sender;
  quint16 sender_port = 0;
  FakeHeader header;
  // Role of the sender's registration when the datagram arrived; 0 for an unregistered sender.
  std::uint8_t role = 0;
};

// One proof the server checked. kind: "register", "tunnel-register", "tcp-connect", "operator".
struct FakeProofCheck {
  std::string kind;
  std::uint32_t session_id = 0;
  std::uint8_t role = 0;       // 0 where the message carries none (operator)
  std::uint8_t tunnel_id = 0;  // tunnel proofs only
  std::string user_id;         // operator proofs only
  bool ok = false;
  std::string text;  // why it failed; empty when ok
};

// A REGISTER the server received, in order.
struct FakeRegistration {
  std::uint32_t session_id = 0;
  std::uint8_t role = 0;
  QHostAddress host;
  quint16 port = 0;
  bool proven = false;  // the payload was well formed and its auth checked out
  std::size_t seq = 0;  // its place among every REGISTER the server received, from 0
};

// A PING sent by Ping(); answered once a PONG with the same sequence and timestamp came back.
struct FakePing {
  std::uint8_t role = 0;
  std::uint16_t seq = 0;
  std::uint64_t timestamp = 0;
  bool answered = false;
};

// One connection accepted by the TCP tunnel listener.
struct FakeTcpConnection {
  bool prefix_complete = false;  // all 42 prefix bytes arrived
  FakeProofCheck proof;          // kind "tcp-connect"; meaningful once prefix_complete
  bool bridged = false;          // connected to the bridge target
  bool closed = false;           // both sides are gone
  std::size_t bytes_to_target = 0;    // tunnelled bytes after the prefix
  std::size_t bytes_from_target = 0;
};

// What bridging mode opens on each side once a relay and a client of a session are registered.
// A server port of 0 stands for the fake's own UDP port.
struct FakeBridgeConfig {
  std::uint16_t relay_tunnel_id = 1;
  std::uint8_t relay_kind = 1;
  std::uint16_t relay_server_port = 0;
  std::uint16_t relay_local_port = 14550;
  std::string relay_target = "@mavlink";
  std::uint16_t client_tunnel_id = 1;
  std::uint8_t client_kind = 2;
  std::uint16_t client_server_port = 0;
  std::uint16_t client_local_port = 14551;
  std::string client_target = "127.0.0.1:14550";
};

// Video in bridging mode: the relay's RTP tunnels (kind 5) meet kind-5 tunnels on the client.
struct FakeVideoConfig {
  // The n-th REQUEST_TUNNEL a relay registration sends gets the n-th entry: the fake opens
  // kind 5 on the relay for the requested port and kind 5 on the client with this local port
  // (where the client writes the video for the ground station). Requests beyond the list are
  // refused with REQUEST_TUNNEL_NACK reason 2. Requests that arrive while the client is not
  // paired are held and answered when the pair forms. A request repeated with the id and port of
  // an open pair only gets the relay's OPEN_TUNNEL again.
  std::vector<std::uint16_t> client_local_ports;
  std::uint16_t relay_tunnel_base = 20;   // server tunnel ids on the relay: base, base+1, ...
  std::uint16_t client_tunnel_base = 40;  // and on the client
  // Fixed drop pattern on first transmissions towards the client, media and FEC packets alike
  // (RTCP and retransmissions are never dropped). index counts those datagrams per tunnel from 0.
  std::function<bool(std::size_t index)> drop;
  // Route the relay's RTP of each tunnel through one `gst-launch-1.0 udpsrc ! rtpulpfecenc
  // pt=fec_pt percentage=fec_percentage ! udpsink` pipeline; its output (media renumbered by
  // the encoder, FEC packets in the media's SSRC and sequence space) goes to the client.
  bool fec = false;
  std::uint8_t fec_pt = 124;
  int fec_percentage = 20;
  // The pipeline's program, a Linux program (support/linux_peer.h); a name that is not there
  // leaves the video without FEC.
  QString gst_launch = QStringLiteral("gst-launch-1.0");
  // RTSP through the relay (EnableRTSP): the client tunnel for the n-th REQUEST_TUNNEL of a relay
  // registration gets the port the relay asked for as its local port (where a ground station's
  // SETUP wants the video), without a list and without a limit; a new request for a port of an
  // open pair closes that pair on both sides first.
  bool client_port_from_request = false;
  // A listed video beside RTSP through the relay, as a real server serves both (fake-cloud
  // --relay): without client_port_from_request, a request that arrives while an RTSP pair
  // (EnableRTSP) is open is a ground station's SETUP port and gets that port as its local port;
  // the others follow client_local_ports, and beyond the list get its last entry again (the
  // drone side asks anew for the camera pull's tunnel in each new generation).
  bool rtsp_ports_from_request = false;
  // With client_port_from_request: requested ports that get another local port on the client
  // (a port the relay listens on itself, on the same machine as the client in tests).
  std::map<std::uint16_t, std::uint16_t> client_port_map;
  // Turn the client's RTCP Generic NACKs (PT 205, FMT 1; possibly inside a compound packet)
  // into "NCK!" requests to the relay, numbers mapped back to the relay's numbering, at most 32
  // per message; numbers that name no relay packet (FEC numbers, unknown) are counted, not sent.
  // Off: the client's datagrams pass to the relay unchanged (the NACKs are still counted).
  bool translate_nacks = true;
};
// A fixed pattern losing `percent` % spread evenly: index i is lost when
// floor((i + 1 + offset) * percent / 100) > floor((i + offset) * percent / 100).
std::function<bool(std::size_t)> FakeLossPattern(double percent, std::size_t offset = 7);

struct FakeVideoTunnel {
  std::uint16_t relay_port = 0;        // the port the relay requested
  std::uint16_t request_id = 0;
  std::uint16_t relay_tunnel_id = 0;
  std::uint16_t client_tunnel_id = 0;
  std::uint16_t client_local_port = 0;
};

struct FakeVideoStats {
  std::size_t requests = 0;               // REQUEST_TUNNELs received
  std::size_t refused = 0;
  std::size_t from_relay = 0;             // datagrams on the relay's kind-5 tunnels
  std::size_t rtcp_from_relay = 0;        // of those, RTCP (second byte 192-223)
  std::size_t retransmits_from_relay = 0; // RTP whose sequence number was forwarded before
  std::size_t to_client = 0;              // datagrams sent to the client on kind-5 tunnels
  std::size_t fec_to_client = 0;          // of those, FEC packets (PT fec_pt)
  std::size_t retransmits_to_client = 0;
  std::size_t dropped = 0;                // lost by the pattern
  std::size_t dropped_fec = 0;            // of those, FEC packets
  std::size_t nacks_from_client = 0;      // Generic NACK packets from the client
  std::size_t nack_seqs_from_client = 0;  // numbers they carried (PID + BLP bits)
  std::size_t nack_seqs_unmapped = 0;     // numbers naming no relay packet
  std::size_t nack_seqs_fec = 0;          // of those, numbers of FEC packets the fake sent
  std::size_t nck_to_relay = 0;           // "NCK!" messages sent
  std::size_t nck_seqs_to_relay = 0;
  std::size_t other_from_client = 0;      // other data on a client kind-5 tunnel (passed on)
  std::vector<FakeVideoTunnel> tunnels;   // opened pairs of the current relay registration
  std::string fec_error;                  // why a GStreamer pipeline could not start; empty when fine
};

// RTSP in bridging mode (fake_relay_rtsp.cpp): a client's REQUEST_TUNNEL gets kind 4 on the TCP
// listener; each proven client connection on it makes the fake open a kind-3 "@rtsp" tunnel on
// the relay and pair the relay's proven connection for it with the client's, bytes passing both
// ways unchanged; when one of a pair closes, the other is closed after its buffered bytes.
struct FakeRTSPConfig {
  std::uint16_t client_tunnel_id = 60;
  std::uint16_t client_local_port = 5554;  // announced; the client uses its own listen port
  std::uint16_t relay_tunnel_base = 61;    // kind-3 ids on the relay: base, base+1, ...
  bool refuse = false;                     // answer REQUEST_TUNNEL_NACK reason 2 instead
};

struct FakeRTSPStats {
  std::size_t requests = 0;         // client REQUEST_TUNNELs
  std::size_t relay_tunnels = 0;    // kind-3 tunnels opened on the relay
  std::size_t pairs = 0;            // client and relay connections paired
  std::size_t pairs_closed = 0;
};

// Everything the server recorded, as WaitForState predicates see it.
struct FakeRelayState {
  std::vector<FakeDatagram> received;  // not dropped, in arrival order (see KeepDatagrams)
  std::size_t received_count = 0;      // all received, kept or not
  // Of those with a sound header, how many of each type: a wait on a count that stays cheap
  // however many datagrams came (a predicate over received runs at every datagram).
  std::array<std::size_t, 256> received_of_type{};
  std::vector<FakeDatagram> dropped;
  std::size_t sent = 0;
  std::vector<FakeProofCheck> proofs;
  std::vector<FakeRegistration> registrations;
  std::vector<FakePing> pings;
  std::vector<FakeTcpConnection> tcp;
  std::size_t bridge_forwarded = 0;  // tunnel datagrams passed from one side to the other
  std::size_t bridge_ignored = 0;    // datagrams from unregistered senders
  std::size_t bridge_held = 0;       // tunnel data held back: a side had not registered the tunnel
  std::size_t acks_dropped = 0;      // registration ACKs lost by DropAcks
};

// How far a paced slow reader may fall behind its pace and still catch up (see SetSlowReader).
inline constexpr std::chrono::milliseconds kSlowReaderCatchUp{250};

// The REGISTER_NACK text for a registration whose proof fails under AutoAck or bridging.
inline constexpr const char* kFakeBadAuthReason = "invalid auth";

// Reads the 9-byte header: "QB", version 2, type, 32-bit big-endian session id, tunnel id.
FakeHeader ParseFakeHeader(ByteView datagram);

// A header followed by the payload, written the same way.
Bytes BuildFakeEnvelope(std::uint8_t type, std::uint32_t session_id, std::uint8_t tunnel_id,
                        ByteView payload = {});

class FakeRelayServer {
 public:
  // The datagrams to send back to the sender of `in`, in order; empty for none.
  using ReplyRule = std::function<std::vector<Bytes>(const FakeDatagram& in)>;
  // True: the datagram is lost on its way to the server (not recorded, not answered).
  using DropRule = std::function<bool(const FakeDatagram& in)>;
  // Milliseconds to hold back one outgoing datagram; differing delays reorder them.
  using DelayRule = std::function<int(const Bytes& out)>;
  // Milliseconds to hold back one incoming datagram before it is recorded and handled.
  using InboundDelayRule = std::function<int(const FakeDatagram& in)>;
  // True: the outgoing datagram is lost.
  using OutboundDropRule = std::function<bool(const Bytes& out)>;

  // Binds 127.0.0.1 on a free UDP port and a free TCP port and starts the server thread.
  FakeRelayServer();
  // The same on another local address (an emulated link's far end). on_thread, when given, runs
  // first on the server's thread, before any socket is made (FieldLink::EnterFarEnd: every socket
  // of the server then lives in the rig's far namespace).
  explicit FakeRelayServer(const QHostAddress& host, const std::function<void()>& on_thread = {});
  ~FakeRelayServer();
  FakeRelayServer(const FakeRelayServer&) = delete;
  FakeRelayServer& operator=(const FakeRelayServer&) = delete;

  // Closes the sockets, drops pending delayed sends and ends the thread. Idempotent; not from a
  // rule.
  void Stop();

  // Down closes both sockets and every TCP connection and drops pending delayed datagrams; the
  // ports are free until Up binds the same two ports again (false if one cannot be bound). A
  // server that went down has forgotten every registration, tunnel registration and pairing:
  // like a fresh server it knows no sender until it registers again. Records, session keys,
  // rules and settings stay.
  void Down();
  bool Up();
  bool Restart();  // Down, then Up
  // A server restarted in no time: it forgets what Down forgets and closes every TCP connection,
  // but its UDP socket and TCP listener stay, so no engine ever meets a refusal.
  void Forget();

  quint16 Port() const { return port_; }
  quint16 TcpPort() const { return tcp_port_; }
  QHostAddress Address() const { return host_; }

  // Received (not dropped) datagrams.
  std::vector<FakeDatagram> Datagrams() const;
  std::size_t Count() const;
  // Datagrams lost by DropNext or the drop rule.
  std::vector<FakeDatagram> Dropped() const;
  // Datagrams the server actually sent (replies, Reply, SendTo, scripted and bridged), after
  // drops and delays.
  std::size_t SentCount() const;
  // Forgets received and dropped datagrams and the sent count (rules and settings stay).
  void Clear();
  // Off: received datagrams are handled and counted (State().received_count) but not kept, for
  // long runs such as benchmarks. On by default.
  void KeepDatagrams(bool on);
  // For a server that runs for days (fake-cloud): each list of records (received and dropped
  // datagrams, proofs, registrations, pings) keeps only its newest entries, at least n and fewer
  // than 2n; the counts (received_count, RegisterCount, FakeRegistration::seq) go on. 0, the
  // default: everything is kept.
  void LimitRecords(std::size_t n);
  // A copy of everything recorded.
  FakeRelayState State() const;

  // Waits until at least n datagrams were received, running the calling thread's event loop
  // meanwhile so that code under test on that thread keeps going. False on time-out.
  bool WaitForCount(std::size_t n, int timeout_ms = 5000) const;
  // Same for any condition on the received datagrams.
  bool WaitFor(const std::function<bool(const std::vector<FakeDatagram>&)>& pred,
               int timeout_ms = 5000) const;
  // Same for any condition on the whole record.
  bool WaitForState(const std::function<bool(const FakeRelayState&)>& pred,
                    int timeout_ms = 5000) const;

  void SetReplyRule(ReplyRule rule);
  void SetDropRule(DropRule rule);
  // The next n received datagrams are lost.
  void DropNext(std::size_t n);
  // The next n outgoing datagrams are lost.
  void DropNextReplies(std::size_t n);
  void SetOutboundDropRule(OutboundDropRule rule);
  // The next n registration ACKs (type 16) towards a registration of that role are lost, in
  // every mode (AutoAck, bridging, reply rules); State().acks_dropped counts them.
  void DropAcks(std::uint8_t role, std::size_t n = 1);
  // While silent, datagrams are still recorded but nothing is sent: no rule is asked and
  // Reply/SendTo send nothing.
  void SetSilent(bool silent);
  // A side that is gone without a goodbye (its program closed, its network lost), for bridging
  // mode: while a role is vanished, every datagram from a registration of that role, and every
  // REGISTER in that role, is lost on its way in (kept in Dropped()), and nothing is sent to a
  // registration of that role. Its registration stays, so the bridge goes on telling the other
  // side that the peer is up, as a relay server does until its own timeout. Cleared with
  // gone=false: the side's next REGISTER pairs as usual.
  void SetVanished(std::uint8_t role, bool gone);
  void SetDelayRule(DelayRule rule);
  void SetReplyDelay(int ms);
  void SetInboundDelayRule(InboundDelayRule rule);
  // A receiver that reads far slower than an engine writes: the control socket's receive buffer
  // is set to receiveBufferBytes (the kernel may double it) and the server reads at most
  // datagramsPerPause datagrams per pause. The pace is kept against the clock, not by a pause
  // after every so many: a late wake-up (a coarse sleep, a loaded machine) is caught up by
  // reading on without pausing, for up to kSlowReaderCatchUp, so the reader's rate does not depend
  // on how precisely its machine sleeps. What does not fit the buffer meanwhile is lost in the
  // kernel, as with a real overloaded receiver. 0 datagramsPerPause: no pacing.
  void SetSlowReader(int receiveBufferBytes, int datagramsPerPause, std::chrono::microseconds pause);

  // Sends one datagram from the server's socket. False when silent or no socket.
  bool SendTo(const Bytes& bytes, const QHostAddress& host, quint16 port);
  // Sends to the sender of the last received datagram. False when there was none.
  bool Reply(const Bytes& bytes);

  // ---- Proofs ----

  // The key of a session, its bytes exactly as the engines hold it. Proofs of a session without
  // a key fail.
  void SetSessionKey(std::uint32_t session_id, ByteView key);
  void SetSessionKey(std::uint32_t session_id, std::string_view key);
  std::vector<FakeProofCheck> ProofChecks() const;
  std::vector<FakeProofCheck> ProofFailures() const;

  // ---- Scripting by role (1 relay, 2 client) ----

  // ACK every REGISTER whose proof holds and REGISTER_NACK kFakeBadAuthReason the others. Off
  // by default (the reply rule alone answers).
  void AutoAck(bool on = true);
  // REGISTER_NACK every REGISTER with this reason instead (until AutoAck or NackRegister(nullopt)).
  void NackRegister(std::optional<std::string> reason);
  // KEEPALIVE_ACK every keepalive from a registered sender. Off by default; on in bridging.
  void AnswerKeepalives(bool on = true);

  // Registrations: every REGISTER, in order; whether the last proven one of a role is current
  // (not forgotten by Down or a DISCONNECT); how many proven REGISTERs a role sent.
  std::vector<FakeRegistration> Registrations() const;
  bool Registered(std::uint8_t role) const;
  std::size_t RegisterCount(std::uint8_t role) const;
  bool WaitForRegisterCount(std::uint8_t role, std::size_t n, int timeout_ms = 5000) const;

  // To the sender of the last REGISTER of that role that was not forgotten (one whose proof
  // failed counts too, unless a sound registration of that role and session already stood).
  // False when there is none or when silent.
  bool SendToRole(std::uint8_t role, const Bytes& bytes);
  // A control message under the session id of that registration.
  bool SendControl(std::uint8_t role, std::uint8_t type, const Bytes& payload = {});
  bool SendTunnelData(std::uint8_t role, std::uint16_t tunnel_id, const Bytes& data);
  // Sends a PING to that sender and records it; a PONG with the same sequence and timestamp
  // marks it answered.
  bool Ping(std::uint8_t role, std::uint16_t seq, std::uint64_t timestamp);
  std::vector<FakePing> Pings() const;
  bool PongReceived(std::uint16_t seq, std::uint64_t timestamp) const;
  bool WaitForPong(std::uint16_t seq, std::uint64_t timestamp, int timeout_ms = 5000) const;

  // Payloads of TUNNEL_DATA that a role's sender sent on a tunnel (low byte), in order.
  std::vector<Bytes> TunnelDataFrom(std::uint8_t role, std::uint8_t tunnel_id) const;
  bool WaitForTunnelData(std::uint8_t role, std::uint8_t tunnel_id, std::size_t n,
                         int timeout_ms = 5000) const;
  // Tunnel ids a role's current registration has proven with TUNNEL_REGISTER envelopes.
  std::set<std::uint8_t> RegisteredTunnels(std::uint8_t role) const;
  bool WaitForTunnelRegistered(std::uint8_t role, std::uint8_t tunnel_id,
                               int timeout_ms = 5000) const;

  // ---- TCP tunnel listener ----

  // Where connections with a sound 42-byte prefix are bridged to; without a target they are
  // held open and their bytes counted.
  void SetTcpTarget(const QHostAddress& host, quint16 port);
  std::vector<FakeTcpConnection> TcpConnections() const;
  // The connections the listener still holds: open, or writing out what they had. A closed one
  // is released once its bytes are out (its record in TcpConnections() stays).
  std::size_t TcpLinksHeld() const;
  // While held, no byte passes from either side of any connection to the other (nor a close),
  // as over a link that carries nothing for a while; what arrives waits in the fake. Released,
  // what waited goes on in order. Off by default.
  void HoldTcp(bool held);

  // The receive buffer (SO_RCVBUF as read back) of every UDP socket the server has open: the
  // control socket first, then each FEC encoder's output socket.
  std::vector<int> ReceiveBufferSizes() const;

  // ---- Bridging mode ----

  // Pairs a relay and a client of one session: ACKs each proven REGISTER (WAIT_PEER while the
  // other side is missing), then sends PEER_STATUS up to both and opens the configured tunnel on
  // each; forwards TUNNEL_DATA from one side's tunnel to the other's once both sides registered
  // their tunnel; answers keepalives; a DISCONNECT sends PEER_STATUS down to the other side.
  // Datagrams from senders without a current registration are ignored (still recorded).
  void EnableBridge(const FakeBridgeConfig& cfg = {});

  // ---- RTSP in bridging mode ----

  // With EnableBridge (and EnableVideo with client_port_from_request for the SETUPs' RTP).
  void EnableRTSP(const FakeRTSPConfig& cfg = {});
  FakeRTSPStats RTSPStats() const;
  bool WaitForRTSP(const std::function<bool(const FakeRTSPStats&)>& pred,
                   int timeout_ms = 5000) const;

  // ---- Video in bridging mode ----

  // With EnableBridge; call before the engines register. Datagrams of the video tunnels follow
  // the bridge's rule: nothing passes until both sides proved their tunnel (bridge_held).
  void EnableVideo(const FakeVideoConfig& cfg);
  FakeVideoStats VideoStats() const;
  // Pumps the caller's loop like the other WaitFor helpers; pred runs under the server's lock.
  bool WaitForVideo(const std::function<bool(const FakeVideoStats&)>& pred,
                    int timeout_ms = 5000) const;

 private:
  struct Sender {
    QHostAddress host;
    quint16 port = 0;
  };
  // A current registration: a session and role answered from one endpoint.
  struct Peer {
    std::uint32_t session_id = 0;
    Sender at;
    bool proven = false;
    std::set<std::uint8_t> tunnels;  // proven tunnel registrations
  };
  struct Out {
    Bytes bytes;
    Sender to;
  };
  // Where the fast path sends the datagram in hand, re-headed.
  struct FastRoute {
    bool send = false;
    std::uint32_t session_id = 0;
    std::uint16_t tunnel_id = 0;
    Sender to;
  };
  struct TcpLink;
  struct VideoLink;  // one opened pair of kind-5 tunnels; fake_relay_video.cpp
  struct VideoLinkDelete {
    void operator()(VideoLink* link) const;
  };
  using VideoLinkPtr = std::unique_ptr<VideoLink, VideoLinkDelete>;
  struct HeldRequest {
    std::uint32_t session_id = 0;
    std::uint16_t request_id = 0;
    std::uint16_t port = 0;
  };

  void bindAll();                                       // server thread
  bool onDatagram(ByteView bytes, const DatagramPeer& from); // server thread
  void paceSlowReader(int every);  // server thread
  // Tunnel data between registered sides that nothing records, scripts or delays: re-headed in
  // the read buffer and written on. False when the full path must handle it.
  bool bridgeFast(ByteView bytes, const DatagramPeer& from);  // server thread
  // The video part of it, mu_ held: -1 not for the fast path, 0 not video, 1 handled (r set
  // when it goes on).
  int videoFastLocked(ByteView payload, std::uint8_t tunnel_id, Peer& peer, std::uint8_t role,
                      Peer* other, FastRoute& r);
  void handle(FakeDatagram d);                          // server thread
  // Records d (with its sender's role), checks its proofs, collects the answers.
  void handleLocked(FakeDatagram& d, std::vector<Out>& out);  // server thread, mu_ held
  void bridgeLocked(const FakeDatagram& d, std::vector<Out>& out);  // server thread, mu_ held
  // Video, server thread, mu_ held. videoLocked: true when d belonged to the video path.
  bool videoLocked(const FakeDatagram& d, Peer& peer, std::uint8_t role, Peer* other,
                   std::vector<Out>& out);
  void videoRequestLocked(const Peer& relay, const Peer* client, const HeldRequest& r,
                          std::vector<Out>& out);
  void videoRelayRegisteredLocked(std::uint32_t session_id, std::vector<Out>& out);
  void videoPairedLocked(const Peer& relay, const Peer& client, std::vector<Out>& out);
  static auto toOut(std::vector<Out>& out);
  // Emit (how a datagram goes on): void(ByteView data, std::uint32_t session_id, std::uint16_t tunnel_id, const Sender&).
  template <typename Emit>
  void videoFromRelayLocked(VideoLink& link, ByteView data, Emit&& pass);
  void videoFromClientLocked(VideoLink& link, const Bytes& data, std::vector<Out>& out);
  // A tunnel id for a new tunnel of session sid on one side (relay: the drone side), from `from`
  // on and wrapping within 2..255: the first whose low byte (all the wire carries) no open tunnel
  // of that side holds (the bridge's, RTSP's, the video pairs'); 0 when none is left.
  std::uint16_t freeTunnelIdLocked(std::uint32_t sid, bool relay, std::uint16_t from) const;
  // A first transmission towards the client: through the drop pattern.
  template <typename Emit>
  void videoFirstToClientLocked(VideoLink& link, ByteView data, bool fec, Emit&& pass);
  // False when the client's side is not there (counted in bridge_held).
  template <typename Emit>
  bool videoToClientLocked(VideoLink& link, ByteView data, Emit&& pass);
  VideoLink* videoLinkLocked(std::uint32_t session_id, std::uint8_t tunnel_id, bool from_relay,
                             std::uint8_t* theirs);
  void videoToRelayLocked(VideoLink& link, const Bytes& data, std::vector<Out>& out);
  void videoStartPipelineLocked(VideoLink& link);
  void videoPollPipeline(VideoLink* link);  // server thread
  void videoOnPipelineOutput(VideoLink* link, ByteView d);  // server thread
  void videoForgetLocked();  // every link goes to the graveyard
  void videoBuryDead();      // server thread, mu_ not held: ends the graveyard's pipelines
  void tcpAbortAll();        // server thread: every TCP link's sockets aborted and released
  bool send(Bytes bytes, QHostAddress host, quint16 port);  // server thread
  void write(const Bytes& bytes, const QHostAddress& host, quint16 port);  // server thread
  void runOnServer(const std::function<void()>& fn) const { server_thread_.Run(fn); }
  bool waitLocked(const std::function<bool()>& pred, int timeout_ms) const;

  // Proof checks; each records its result. mu_ held.
  FakeProofCheck checkRegisterLocked(const FakeDatagram& d);
  // want_role 0: any role.
  FakeProofCheck checkTunnelProofLocked(ByteView envelope, const char* kind,
                                        std::uint8_t want_type, std::uint8_t want_role);
  FakeProofCheck checkOperatorLocked(const FakeDatagram& d);
  const Bytes* keyLocked(std::uint32_t session_id) const;

  Peer* peerAtLocked(const QHostAddress& host, quint16 port, std::uint8_t* role);
  Peer* peerAtLocked(const DatagramPeer& at, std::uint8_t* role);
  Peer* peerOfRoleLocked(std::uint8_t role);
  const Peer* peerOfRoleLocked(std::uint8_t role) const;

  // RTSP, server thread, mu_ held. rtspLocked: true when d was a client's RTSP request.
  bool rtspLocked(const FakeDatagram& d, const Peer& peer, std::uint8_t role,
                  std::vector<Out>& out);
  // A TCP connection proved itself: a client's opens kind 3 on the relay and waits; a relay's
  // for such a tunnel returns the waiting client link to pair with.
  TcpLink* rtspProvenLocked(TcpLink* link, const FakeProofCheck& c, std::vector<Out>& out);
  void rtspClosedLocked(TcpLink* link);

  void onTcpConnection();                    // server thread
  void onTcpReadable(TcpLink* link);         // server thread
  void onTcpDisconnected(TcpLink* link);     // server thread
  void onTargetReadable(TcpLink* link);      // server thread
  void closeTcpLink(TcpLink* link);          // server thread
  void releaseWhenFlushed(TcpLink* link);    // server thread, after closeTcpLink

  ServerThread server_thread_{"fake-relay-server"};
  QObject* ctx_ = server_thread_.Context();  // parent of `live_`
  QObject* live_ = nullptr;  // parent of the sockets and timers of one Up; server thread only
  QUdpSocket* socket_ = nullptr;  // touched only on the server thread
  std::unique_ptr<UDPReader> reader_;  // socket_'s; server thread
  QTcpServer* tcp_ = nullptr;     // touched only on the server thread
  QHostAddress host_{QHostAddress::LocalHost};
  quint16 port_ = 0;
  quint16 tcp_port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  FakeRelayState state_;
  bool have_last_ = false;
  DatagramPeer last_;
  ReplyRule reply_rule_;
  DropRule drop_rule_;
  DelayRule delay_rule_;
  InboundDelayRule inbound_delay_rule_;
  int slow_buffer_ = 0;  // server thread only, like the counter
  std::atomic<int> slow_every_{0};
  std::atomic<std::int64_t> slow_pause_us_{0};
  std::chrono::steady_clock::time_point slow_due_{};  // server thread only: the next read's turn
  OutboundDropRule outbound_drop_rule_;
  std::size_t drop_next_ = 0;
  std::size_t drop_next_replies_ = 0;
  std::map<std::uint8_t, std::size_t> drop_acks_;  // by role
  bool silent_ = false;
  bool tcp_held_ = false;  // server thread only
  bool keep_datagrams_ = true;
  std::size_t record_limit_ = 0;  // see LimitRecords
  std::size_t registrations_seen_ = 0;
  // Appends to one of state_'s record lists within record_limit_. mu_ held.
  template <typename T>
  void recordLocked(std::vector<T>& list, T item) {
    list.push_back(std::move(item));
    if (record_limit_ > 0 && list.size() >= 2 * record_limit_) {
      list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - record_limit_));
    }
  }
  std::set<std::uint8_t> vanished_;  // roles

  // A datagram from a vanished side (under mu_).
  bool vanishedLocked(const FakeDatagram& d);

  std::map<std::uint32_t, Bytes> keys_;
  bool auto_ack_ = false;
  std::optional<std::string> nack_reason_;
  bool answer_keepalives_ = false;
  // Current registrations by role, then session id; last_session_ names the last REGISTER of
  // each role, the one SendToRole addresses.
  std::map<std::uint8_t, std::map<std::uint32_t, Peer>> peers_;
  std::map<std::uint8_t, std::uint32_t> last_session_;
  std::map<std::uint8_t, std::size_t> proven_registers_;
  std::optional<FakeBridgeConfig> bridge_;
  std::optional<FakeVideoConfig> video_;
  FakeVideoStats video_stats_;
  // Server thread and mu_: the links own their GStreamer children and sockets, which are deleted
  // on the server thread outside the lock (video_dead_).
  std::vector<VideoLinkPtr> video_links_;
  std::vector<VideoLinkPtr> video_dead_;
  std::vector<HeldRequest> video_held_;
  std::size_t video_next_ = 0;  // requests granted or refused under the current relay registration
  std::optional<FakeRTSPConfig> rtsp_;
  FakeRTSPStats rtsp_stats_;
  std::map<std::uint16_t, TcpLink*> rtsp_waiting_;  // relay kind-3 id -> client link
  std::uint16_t rtsp_next_ = 0;
  std::map<TcpLink*, std::uint8_t> rtsp_relay_open_;  // the relay's paired connections: kind-3 id
  std::optional<Sender> tcp_target_;
  int tcp_next_ = 0;
  std::set<TcpLink*> tcp_links_;  // server thread only: the links under live_ not yet released
};

}  // namespace quibo::testsupport
