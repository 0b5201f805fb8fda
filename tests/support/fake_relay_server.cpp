/*
 * Runs the scripted far end of the UDP protocol: each datagram goes through onDatagram (pacing,
 * fast path, losses, delay), then handle, which records and answers it under mu_ and passes the
 * answers to send and write. Sockets, timers and the reader belong to the server thread, so public
 * calls that touch them go through runOnServer, while records, rules and registrations are shared
 * under mu_. That mutex is not recursive, so answers are collected first and sent after it is
 * released. The waiting helpers poll the same records and pump the caller's event loop.
 */
#include "support/fake_relay_server.h"

#include "support/fake_relay_wire.h"

#include "base/udp_socket.h"

#include <algorithm>

#include <QAbstractSocket>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMetaObject>
#include <QObject>
#include <QTimer>
#include <QVariant>
#include <QTcpServer>
#include <QUdpSocket>
#include <chrono>
#include <thread>
#include <utility>

namespace quibo::testsupport {

// Any datagram that fails the check comes back with valid false and all other fields at zero, so
// callers test valid before using type or session_id.
FakeHeader ParseFakeHeader(ByteView d) {
  FakeHeader h;
  // The size is tested first, so the three bytes after it exist when they are read. Exactly 9
  // bytes is still a sound header, with an empty payload.
  if (d.size() < kFakeHeaderSize || d[0] != 'Q' || d[1] != 'B' || d[2] != 2) return h;
  h.valid = true;
  h.type = d[3];
  // Each byte is widened to 32 bits before its shift; as a plain int, a first byte of 0x80 or more
  // would run into the sign bit. Bytes 00 00 01 02 give session 258.
  h.session_id = (std::uint32_t{d[4]} << 24) | (std::uint32_t{d[5]} << 16) |
                 (std::uint32_t{d[6]} << 8) | std::uint32_t{d[7]};
  h.tunnel_id = d[8];
  h.payload.assign(d.begin() + kFakeHeaderSize, d.end());
  return h;
}

Bytes BuildFakeEnvelope(std::uint8_t type, std::uint32_t session_id, std::uint8_t tunnel_id,
                        ByteView payload) {
  Bytes b(9 + payload.size());
  b[0] = 'Q';
  b[1] = 'B';
  b[2] = 2;
  b[3] = type;
  // Each cast keeps the low 8 bits after the shift, so the id is written high byte first:
  // 0x01020304 becomes 01 02 03 04, the order ParseFakeHeader reads.
  b[4] = static_cast<std::uint8_t>(session_id >> 24);
  b[5] = static_cast<std::uint8_t>(session_id >> 16);
  b[6] = static_cast<std::uint8_t>(session_id >> 8);
  b[7] = static_cast<std::uint8_t>(session_id);
  b[8] = tunnel_id;
  std::copy(payload.begin(), payload.end(), b.begin() + 9);
  return b;
}

namespace wire = fakewire;

FakeRelayServer::FakeRelayServer() : FakeRelayServer(QHostAddress(QHostAddress::LocalHost)) {}

FakeRelayServer::FakeRelayServer(const QHostAddress& host, const std::function<void()>& on_thread)
    : host_(host) {
  // on_thread is captured by reference and must run before bindAll, which creates the first
  // sockets.
  runOnServer([this, &on_thread] {
    if (on_thread) on_thread();
    bindAll();
  });
}

FakeRelayServer::~FakeRelayServer() { Stop(); }

// The cleanup is handed to the thread's own Stop because it touches objects that belong to that
// thread. The video links are given up under mu_ but ended after it is released.
void FakeRelayServer::Stop() {
  server_thread_.Stop([this] {
    {
      std::lock_guard lock(mu_);
      videoForgetLocked();
    }
    videoBuryDead();
    // The reader was built on a reference to *socket_, so it has to go before the socket does.
    reader_.reset();
    tcp_links_.clear();
    socket_ = nullptr;
    tcp_ = nullptr;
    live_ = nullptr;
  });
  ctx_ = nullptr;
}

// Makes one generation of sockets under a fresh live_. The first time both ports are 0 and the
// system picks free ones; these are stored, so a later call asks for the same two. A socket that
// cannot be bound leaves its pointer null and the other is still tried; Up tests both pointers.
void FakeRelayServer::bindAll() {
  live_ = new QObject(ctx_);
  socket_ = new QUdpSocket(live_);
  if (!socket_->bind(host_, port_)) {
    qWarning("fake relay server: bind failed: %s", qPrintable(socket_->errorString()));
    delete socket_;
    socket_ = nullptr;
  } else {
    // Only a bound socket has a native socket to take the option; set before, Qt drops it.
    PrepareUDPSocket(*socket_);
    // The size is kept in slow_buffer_ and applied to each new socket, so the slow-reader setting
    // outlasts a Down and Up.
    if (slow_buffer_ > 0) {
      socket_->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, QVariant(slow_buffer_));
    }
    if (port_ == 0) port_ = socket_->localPort();
    reader_ = std::make_unique<UDPReader>(
        *socket_, [this](ByteView d, const DatagramPeer& from) { return onDatagram(d, from); });
    reader_->Start();
  }
  tcp_ = new QTcpServer(live_);
  if (!tcp_->listen(host_, tcp_port_)) {
    qWarning("fake relay server: listen failed: %s", qPrintable(tcp_->errorString()));
    delete tcp_;
    tcp_ = nullptr;
  } else {
    if (tcp_port_ == 0) tcp_port_ = tcp_->serverPort();
    QObject::connect(tcp_, &QTcpServer::newConnection, live_, [this] { onTcpConnection(); });
  }
}

void FakeRelayServer::Down() {
  if (server_thread_.Stopped()) return;
  runOnServer([this] {
    {
      std::lock_guard lock(mu_);
      videoForgetLocked();
    }
    videoBuryDead();  // the GStreamer children first: their sockets live under live_
    reader_.reset();
    tcp_links_.clear();
    // The reader and the set of links are emptied before this, as both refer to objects that die
    // with live_.
    delete live_;  // the sockets, the TCP links and every pending timer
    live_ = nullptr;
    socket_ = nullptr;
    tcp_ = nullptr;
  });
  // These maps can be cleared from the calling thread: with the sockets gone, no datagram can add
  // a registration after the server-thread part above.
  std::lock_guard lock(mu_);
  peers_.clear();
  last_session_.clear();
  rtsp_waiting_.clear();  // its links went with live_
  rtsp_relay_open_.clear();
  have_last_ = false;
}

bool FakeRelayServer::Up() {
  if (server_thread_.Stopped()) return false;
  bool ok = false;
  // ok is a local filled in by reference, so this relies on runOnServer returning only after the
  // lambda has run. A server that is already up keeps its sockets, since live_ is not null.
  runOnServer([&] {
    if (live_ == nullptr) bindAll();
    ok = socket_ != nullptr && tcp_ != nullptr;
    if (!ok) {  // down again, so that a later Up tries once more
      reader_.reset();
      delete live_;
      live_ = nullptr;
      socket_ = nullptr;
      tcp_ = nullptr;
    }
  });
  return ok;
}

void FakeRelayServer::Forget() {
  if (server_thread_.Stopped()) return;
  // All of it runs as one step on the server thread, so no datagram is handled between forgetting
  // the registrations and aborting the TCP links. The RTSP maps hold raw link pointers and are
  // emptied before the links are released.
  runOnServer([this] {
    {
      std::lock_guard lock(mu_);
      videoForgetLocked();
      peers_.clear();
      last_session_.clear();
      rtsp_waiting_.clear();
      rtsp_relay_open_.clear();
      have_last_ = false;
    }
    videoBuryDead();
    tcpAbortAll();
  });
}

bool FakeRelayServer::Restart() {
  Down();
  return Up();
}

// Decides the fate of one datagram: paced, forwarded by the fast path, lost, delayed or handled at
// once. The role in d is still 0 when the drop and delay rules see it; handleLocked fills it in
// later, so a delayed datagram gets the role its sender has when the delay ends.
bool FakeRelayServer::onDatagram(ByteView bytes, const DatagramPeer& from) {
  if (const int every = slow_every_.load(); every > 0) paceSlowReader(every);
  if (bridgeFast(bytes, from)) return true;
  FakeDatagram d;
  d.bytes.assign(bytes.begin(), bytes.end());
  d.sender = DatagramPeerHost(from);
  d.sender_port = from.port;
  d.header = ParseFakeHeader(d.bytes);

  bool drop = false;
  DropRule drop_rule;
  InboundDelayRule delay_rule;
  {
    std::lock_guard lock(mu_);
    // The order matters: a datagram taken by DropNext or lost to a vanished role is not shown to
    // the drop rule, and one from a vanished role still uses up a DropNext count.
    if (drop_next_ > 0) {
      --drop_next_;
      drop = true;
    } else if (vanishedLocked(d)) {
      drop = true;
    } else {
      drop_rule = drop_rule_;
    }
    delay_rule = inbound_delay_rule_;
  }
  // The rules are called on copies with mu_ released, so a setter can replace a rule while it
  // runs, and a rule that reads the server's records does not lock mu_ twice.
  if (!drop && drop_rule) drop = drop_rule(d);
  if (drop) {
    {
      std::lock_guard lock(mu_);
      recordLocked(state_.dropped, std::move(d));
    }
    changed_.notify_all();
    return true;
  }
  const int delay = delay_rule ? delay_rule(d) : 0;
  if (delay <= 0) {
    handle(std::move(d));
    return true;
  }
  // The timer is a child of live_, so Down destroys it together with the datagram it holds. The
  // precise type matters because delays a few milliseconds apart are meant to reorder datagrams.
  auto* timer = new QTimer(live_);
  timer->setSingleShot(true);
  timer->setTimerType(Qt::PreciseTimer);
  QObject::connect(timer, &QTimer::timeout, live_, [this, timer, d = std::move(d)]() mutable {
    // The timer is still delivering its signal here, so it is deleted later from the event loop,
    // not on the spot.
    timer->deleteLater();
    handle(std::move(d));
  });
  timer->start(delay);
  return true;
}

// Gives each datagram a due time one step after the last. With a pause of 10000 us and every = 5
// the step is 2 ms; a reader 100 ms late takes about 50 datagrams without sleeping until it is
// back on pace. The caller passes only every > 0, which the division needs.
void FakeRelayServer::paceSlowReader(int every) {
  using namespace std::chrono;
  const auto step = duration_cast<steady_clock::duration>(microseconds(slow_pause_us_.load())) / every;
  const auto now = steady_clock::now();
  // Behind by more than the catch-up allowance (or idle for that long): the pace starts afresh.
  if (slow_due_ < now - kSlowReaderCatchUp) slow_due_ = now;
  // The sleep blocks the whole server thread on purpose: the socket is not read meanwhile, so its
  // receive buffer fills up.
  if (slow_due_ > now) std::this_thread::sleep_for(slow_due_ - now);
  slow_due_ += step;
}

// handleLocked only collects answers, because send locks mu_ itself. Waiters are notified before
// anything is sent, so a test may see a datagram recorded before its answer is out. Scripted
// answers leave first, then those of the reply rule, which is skipped while silent.
void FakeRelayServer::handle(FakeDatagram d) {
  std::vector<Out> out;
  ReplyRule reply_rule;
  const Sender from{d.sender, d.sender_port};
  {
    std::lock_guard lock(mu_);
    handleLocked(d, out);
    have_last_ = true;
    last_ = DatagramPeerOf(d.sender, d.sender_port);
    if (!silent_) reply_rule = reply_rule_;
  }
  changed_.notify_all();
  videoBuryDead();
  for (Out& o : out) send(std::move(o.bytes), o.to.host, o.to.port);
  if (!reply_rule) return;
  for (Bytes& b : reply_rule(d)) send(std::move(b), from.host, from.port);
}

// Updates the registrations first, then records the datagram, then acts on its type. That order
// gives a REGISTER the role it has just obtained, and lets the later steps use the peer it has
// just created.
void FakeRelayServer::handleLocked(FakeDatagram& d, std::vector<Out>& out) {
  const FakeHeader& h = d.header;
  const Sender from{d.sender, d.sender_port};
  std::uint8_t role = 0;
  Peer* peer = peerAtLocked(d.sender, d.sender_port, &role);

  if (h.valid && h.tunnel_id == 0 && h.type == wire::TypeRegister) {
    const FakeProofCheck check = checkRegisterLocked(d);
    if (auto reg = wire::ReadRegister(h.payload); reg && (reg->role == 1 || reg->role == 2)) {
      recordLocked(state_.registrations, FakeRegistration{h.session_id, reg->role, d.sender, d.sender_port,
                                                           check.ok, registrations_seen_++});
      // One endpoint holds one registration: a socket that registers again, in any role or
      // session, gives up the one it had.
      if (peer != nullptr) {
        // After this loop peer points at an erased entry; both branches below set it again before
        // it is used.
        for (auto& [r, by_session] : peers_) {
          for (auto it = by_session.begin(); it != by_session.end();) {
            it = (&it->second == peer) ? by_session.erase(it) : std::next(it);
          }
        }
      }
      role = reg->role;
      // Creates an empty, unproven slot if there was none, so a first REGISTER is stored even when
      // its proof fails. If endpoint A holds a proven slot and B sends a failing REGISTER for the
      // same role and session, A stays and B is recorded with role 0.
      Peer& slot = peers_[role][h.session_id];
      // A registration that fails its proof does not push out one that passed.
      if (check.ok || !slot.proven) {
        // The new entry starts with no tunnels, so a side that registers again has to prove its
        // tunnels again.
        slot = Peer{h.session_id, from, check.ok, {}};
        peer = &slot;
        last_session_[role] = h.session_id;
      } else {
        peer = nullptr;
        role = 0;
      }
      if (check.ok) ++proven_registers_[role];
      // In bridging mode the answer is left to bridgeLocked. Otherwise a set NACK reason wins over
      // AutoAck; it changes only the reply, as the slot and the proven count already follow the
      // proof.
      if (!bridge_) {
        if (nack_reason_) {
          out.push_back({wire::RegisterNACK(h.session_id, *nack_reason_), from});
        } else if (auto_ack_) {
          out.push_back({check.ok ? wire::Ack(h.session_id)
                                  : wire::RegisterNACK(h.session_id, kFakeBadAuthReason),
                         from});
        }
      }
    }
  }
  d.role = role;
  // Counts unsound datagrams too, whereas received_of_type below counts only those with a valid
  // header.
  ++state_.received_count;
  if (keep_datagrams_) recordLocked(state_.received, d);
  if (!h.valid) return;
  ++state_.received_of_type[h.type];

  if (h.type == wire::TypeTunnelRegister) {
    const FakeProofCheck c =
        checkTunnelProofLocked(d.bytes, "tunnel-register", wire::TypeTunnelRegister, role);
    // An unregistered sender has role 0, which the check takes as any role. Its proof is therefore
    // checked, but without a proven peer no tunnel is marked.
    if (c.ok && peer != nullptr && peer->proven) peer->tunnels.insert(c.tunnel_id);
  } else if (h.type == wire::TypeOperatorIdentity) {
    checkOperatorLocked(d);
  } else if (h.type == wire::TypePong && h.tunnel_id == 0) {
    if (auto pong = wire::ReadPong(h.payload)) {
      // Marks only the first unanswered match, so two identical pings need two PONGs. The sender's
      // role is not compared.
      for (FakePing& p : state_.pings) {
        if (!p.answered && p.seq == pong->seq && p.timestamp == pong->timestamp) {
          p.answered = true;
          break;
        }
      }
    }
  }

  const bool current = peer != nullptr && peer->proven;
  if (h.type == wire::TypeKeepalive && h.tunnel_id == 0 && current &&
      (answer_keepalives_ || bridge_)) {
    out.push_back({wire::KeepaliveACK(peer->session_id), from});
  }
  if (bridge_) bridgeLocked(d, out);
  // The registration is removed last, so bridgeLocked above still finds the side that is leaving.
  if (h.type == wire::TypeDisconnect && h.tunnel_id == 0 && peer != nullptr) {
    peers_[role].erase(peer->session_id);
  }
}

// Applies the losses and delays to one outgoing datagram. True means it was accepted, not that it
// left: a datagram lost on purpose also returns true, while silence or a missing socket returns
// false.
bool FakeRelayServer::send(Bytes bytes, QHostAddress host, quint16 port) {
  if (socket_ == nullptr) return false;
  DelayRule delay_rule;
  OutboundDropRule drop_rule;
  {
    std::lock_guard lock(mu_);
    if (silent_) return false;
    // Tested before the counters below, so a datagram to a vanished side uses up neither
    // DropNextReplies nor DropAcks.
    if (!vanished_.empty()) {
      std::uint8_t role = 0;
      peerAtLocked(host, port, &role);
      if (vanished_.count(role) != 0) return true;
    }
    if (drop_next_replies_ > 0) {
      --drop_next_replies_;
      return true;
    }
    // Byte 3 is the type and byte 8 the tunnel id, as in ParseFakeHeader. The role can be looked
    // up because the registration was stored before its ACK is sent.
    if (!drop_acks_.empty() && bytes.size() >= kFakeHeaderSize && bytes[3] == wire::TypeACK &&
        bytes[8] == 0) {
      std::uint8_t role = 0;
      peerAtLocked(host, port, &role);
      auto it = drop_acks_.find(role);
      if (it != drop_acks_.end() && it->second > 0) {
        --it->second;
        ++state_.acks_dropped;
        return true;
      }
    }
    delay_rule = delay_rule_;
    drop_rule = outbound_drop_rule_;
  }
  if (drop_rule && drop_rule(bytes)) return true;
  int delay = delay_rule ? delay_rule(bytes) : 0;
  if (delay <= 0) {
    write(bytes, host, port);
    return true;
  }
  auto* timer = new QTimer(live_);
  timer->setSingleShot(true);
  timer->setTimerType(Qt::PreciseTimer);
  QObject::connect(timer, &QTimer::timeout, live_,
                   [this, timer, bytes = std::move(bytes), host = std::move(host), port] {
                     write(bytes, host, port);
                     timer->deleteLater();
                   });
  timer->start(delay);
  return true;
}

void FakeRelayServer::write(const Bytes& bytes, const QHostAddress& host, quint16 port) {
  if (socket_ == nullptr) return;
  // Counted first: a peer that has the datagram in hand must already see it counted.
  {
    std::lock_guard lock(mu_);
    ++state_.sent;
  }
  qint64 n = socket_->writeDatagram(reinterpret_cast<const char*>(bytes.data()),
                                    static_cast<qint64>(bytes.size()), host, port);
  if (n < 0) {
    qWarning("fake relay server: send failed: %s", qPrintable(socket_->errorString()));
    std::lock_guard lock(mu_);
    // Takes back the early count, so a failed write does not show in SentCount.
    --state_.sent;
  }
}

std::vector<FakeDatagram> FakeRelayServer::Datagrams() const {
  std::lock_guard lock(mu_);
  return state_.received;
}

// Counts the datagrams still kept, so it stays behind received_count when KeepDatagrams is off or
// LimitRecords has trimmed the list. WaitForCount looks at the same list.
std::size_t FakeRelayServer::Count() const {
  std::lock_guard lock(mu_);
  return state_.received.size();
}

std::vector<FakeDatagram> FakeRelayServer::Dropped() const {
  std::lock_guard lock(mu_);
  return state_.dropped;
}

std::size_t FakeRelayServer::SentCount() const {
  std::lock_guard lock(mu_);
  return state_.sent;
}

// Proofs, registrations, pings and TCP records are left alone.
void FakeRelayServer::Clear() {
  std::lock_guard lock(mu_);
  state_.received.clear();
  state_.received_count = 0;
  state_.received_of_type = {};
  state_.dropped.clear();
  state_.sent = 0;
}

void FakeRelayServer::KeepDatagrams(bool on) {
  std::lock_guard lock(mu_);
  keep_datagrams_ = on;
}

// Takes effect at the next append. With n = 100 a list grows to 200 entries and is then cut to its
// newest 100, so the cost of erasing is spread over many appends.
void FakeRelayServer::LimitRecords(std::size_t n) {
  std::lock_guard lock(mu_);
  record_limit_ = n;
}

FakeRelayState FakeRelayServer::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

// Call it without mu_ held. The predicate is tested before the deadline, so a time-out of 0 still
// checks once. Events are pumped with the lock released, because code run by them may call the
// server.
bool FakeRelayServer::waitLocked(const std::function<bool()>& pred, int timeout_ms) const {
  QDeadlineTimer deadline(timeout_ms);
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (pred()) return true;
      if (deadline.hasExpired()) return false;
      // Short waits: the caller's own loop has to be pumped between them.
      changed_.wait_for(lock, std::chrono::milliseconds(2));
      if (pred()) return true;
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
}

bool FakeRelayServer::WaitForCount(std::size_t n, int timeout_ms) const {
  return WaitFor([n](const std::vector<FakeDatagram>& d) { return d.size() >= n; }, timeout_ms);
}

bool FakeRelayServer::WaitFor(const std::function<bool(const std::vector<FakeDatagram>&)>& pred,
                              int timeout_ms) const {
  return waitLocked([&] { return pred(state_.received); }, timeout_ms);
}

bool FakeRelayServer::WaitForState(const std::function<bool(const FakeRelayState&)>& pred,
                                   int timeout_ms) const {
  return waitLocked([&] { return pred(state_); }, timeout_ms);
}

void FakeRelayServer::SetReplyRule(ReplyRule rule) {
  std::lock_guard lock(mu_);
  reply_rule_ = std::move(rule);
}

void FakeRelayServer::SetDropRule(DropRule rule) {
  std::lock_guard lock(mu_);
  drop_rule_ = std::move(rule);
}

void FakeRelayServer::DropNext(std::size_t n) {
  std::lock_guard lock(mu_);
  // Replaces what is left of an earlier count and does not add to it.
  drop_next_ = n;
}

void FakeRelayServer::DropNextReplies(std::size_t n) {
  std::lock_guard lock(mu_);
  drop_next_replies_ = n;
}

void FakeRelayServer::DropAcks(std::uint8_t role, std::size_t n) {
  std::lock_guard lock(mu_);
  drop_acks_[role] = n;
}

void FakeRelayServer::SetOutboundDropRule(OutboundDropRule rule) {
  std::lock_guard lock(mu_);
  outbound_drop_rule_ = std::move(rule);
}

void FakeRelayServer::SetSilent(bool silent) {
  std::lock_guard lock(mu_);
  silent_ = silent;
}

void FakeRelayServer::SetVanished(std::uint8_t role, bool gone) {
  std::lock_guard lock(mu_);
  if (gone) {
    vanished_.insert(role);
  } else {
    vanished_.erase(role);
  }
}

// The sender's registration decides first. A REGISTER from a new socket has no role yet, so its
// payload is read: with role 2 vanished, a REGISTER for role 2 from an unknown port is lost as
// well.
bool FakeRelayServer::vanishedLocked(const FakeDatagram& d) {
  if (vanished_.empty()) return false;
  std::uint8_t role = 0;
  peerAtLocked(d.sender, d.sender_port, &role);
  if (vanished_.count(role) != 0) return true;
  const FakeHeader& h = d.header;
  if (!h.valid || h.tunnel_id != 0 || h.type != wire::TypeRegister) return false;
  const auto reg = wire::ReadRegister(h.payload);
  return reg && vanished_.count(reg->role) != 0;
}

void FakeRelayServer::SetDelayRule(DelayRule rule) {
  std::lock_guard lock(mu_);
  delay_rule_ = std::move(rule);
}

// Uses the same slot as SetDelayRule, so it replaces a rule set there; 0 or less removes it.
void FakeRelayServer::SetReplyDelay(int ms) {
  SetDelayRule(ms > 0 ? DelayRule([ms](const Bytes&) { return ms; }) : DelayRule());
}

void FakeRelayServer::SetSlowReader(int receiveBufferBytes, int datagramsPerPause,
                                    std::chrono::microseconds pause) {
  // These two are atomics because onDatagram reads them without taking mu_.
  slow_every_ = datagramsPerPause;
  slow_pause_us_ = pause.count();
  runOnServer([this, receiveBufferBytes] {
    slow_buffer_ = receiveBufferBytes;
    if (socket_ && receiveBufferBytes > 0) {
      socket_->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption,
                               QVariant(receiveBufferBytes));
    }
  });
}

void FakeRelayServer::SetInboundDelayRule(InboundDelayRule rule) {
  std::lock_guard lock(mu_);
  inbound_delay_rule_ = std::move(rule);
}

// Hops to the server thread, the only one that may use the socket. The result is that of send, so
// a datagram dropped by a rule still gives true.
bool FakeRelayServer::SendTo(const Bytes& bytes, const QHostAddress& host, quint16 port) {
  if (server_thread_.Stopped()) return false;
  bool ok = false;
  runOnServer([&] { ok = send(bytes, host, port); });
  return ok;
}

bool FakeRelayServer::Reply(const Bytes& bytes) {
  QHostAddress host;
  quint16 port = 0;
  {
    // The address is copied and the lock released before SendTo: send takes mu_ on the server
    // thread while this thread waits for it, so keeping the lock would deadlock.
    std::lock_guard lock(mu_);
    if (!have_last_) return false;
    host = DatagramPeerHost(last_);
    port = last_.port;
  }
  return SendTo(bytes, host, port);
}

// ---- Scripting by role ----

FakeRelayServer::Peer* FakeRelayServer::peerAtLocked(const QHostAddress& host, quint16 port,
                                                     std::uint8_t* role) {
  // The first match is enough, since handleLocked leaves an endpoint at most one registration.
  // role is written in either case, 0 when nothing matches.
  for (auto& [r, by_session] : peers_) {
    for (auto& [sid, p] : by_session) {
      if (p.at.port == port && p.at.host == host) {
        *role = r;
        return &p;
      }
    }
  }
  *role = 0;
  return nullptr;
}

FakeRelayServer::Peer* FakeRelayServer::peerAtLocked(const DatagramPeer& at, std::uint8_t* role) {
  for (auto& [r, by_session] : peers_) {
    for (auto& [sid, p] : by_session) {
      // Ports are compared first, which spares building a DatagramPeer for most entries that
      // differ.
      if (p.at.port == at.port && DatagramPeerOf(p.at.host, p.at.port) == at) {
        *role = r;
        return &p;
      }
    }
  }
  *role = 0;
  return nullptr;
}

// Follows last_session_ alone. After a DISCONNECT that entry still names the session but peers_ no
// longer has it, so the result is null even if the role has another session registered.
FakeRelayServer::Peer* FakeRelayServer::peerOfRoleLocked(std::uint8_t role) {
  auto last = last_session_.find(role);
  if (last == last_session_.end()) return nullptr;
  auto by_session = peers_.find(role);
  if (by_session == peers_.end()) return nullptr;
  auto it = by_session->second.find(last->second);
  return it == by_session->second.end() ? nullptr : &it->second;
}

const FakeRelayServer::Peer* FakeRelayServer::peerOfRoleLocked(std::uint8_t role) const {
  // The cast is sound because the other overload only looks things up and changes nothing.
  return const_cast<FakeRelayServer*>(this)->peerOfRoleLocked(role);
}

void FakeRelayServer::AutoAck(bool on) {
  std::lock_guard lock(mu_);
  auto_ack_ = on;
  if (on) nack_reason_.reset();
}

void FakeRelayServer::NackRegister(std::optional<std::string> reason) {
  std::lock_guard lock(mu_);
  nack_reason_ = std::move(reason);
}

void FakeRelayServer::AnswerKeepalives(bool on) {
  std::lock_guard lock(mu_);
  answer_keepalives_ = on;
}

std::vector<FakeRegistration> FakeRelayServer::Registrations() const {
  std::lock_guard lock(mu_);
  return state_.registrations;
}

bool FakeRelayServer::Registered(std::uint8_t role) const {
  std::lock_guard lock(mu_);
  const Peer* p = peerOfRoleLocked(role);
  return p != nullptr && p->proven;
}

// Down, Forget and Clear do not reset this count, so a test can wait for a reconnect by asking for
// one more than before.
std::size_t FakeRelayServer::RegisterCount(std::uint8_t role) const {
  std::lock_guard lock(mu_);
  auto it = proven_registers_.find(role);
  return it == proven_registers_.end() ? 0 : it->second;
}

bool FakeRelayServer::WaitForRegisterCount(std::uint8_t role, std::size_t n,
                                           int timeout_ms) const {
  return waitLocked(
      [&] {
        auto it = proven_registers_.find(role);
        return it != proven_registers_.end() && it->second >= n;
      },
      timeout_ms);
}

bool FakeRelayServer::SendToRole(std::uint8_t role, const Bytes& bytes) {
  Sender to;
  {
    std::lock_guard lock(mu_);
    const Peer* p = peerOfRoleLocked(role);
    if (p == nullptr) return false;
    to = p->at;
  }
  return SendTo(bytes, to.host, to.port);
}

bool FakeRelayServer::SendControl(std::uint8_t role, std::uint8_t type, const Bytes& payload) {
  std::uint32_t sid = 0;
  {
    std::lock_guard lock(mu_);
    const Peer* p = peerOfRoleLocked(role);
    if (p == nullptr) return false;
    sid = p->session_id;
  }
  return SendToRole(role, wire::Control(type, sid, payload));
}

bool FakeRelayServer::SendTunnelData(std::uint8_t role, std::uint16_t tunnel_id,
                                     const Bytes& data) {
  std::uint32_t sid = 0;
  {
    std::lock_guard lock(mu_);
    const Peer* p = peerOfRoleLocked(role);
    if (p == nullptr) return false;
    sid = p->session_id;
  }
  return SendToRole(role, wire::TunnelData(sid, tunnel_id, data));
}

bool FakeRelayServer::Ping(std::uint8_t role, std::uint16_t seq, std::uint64_t timestamp) {
  if (server_thread_.Stopped()) return false;
  bool ok = false;
  // Recorded and sent on the server thread, so the PONG cannot be handled before the record.
  runOnServer([&] {
    Sender to;
    std::uint32_t sid = 0;
    {
      std::lock_guard lock(mu_);
      const Peer* p = peerOfRoleLocked(role);
      if (p == nullptr) return;
      to = p->at;
      sid = p->session_id;
      // Recorded before the send, so a ping that could not go out, for instance while silent,
      // stays in the list as unanswered.
      recordLocked(state_.pings, FakePing{role, seq, timestamp, false});
    }
    ok = send(wire::Ping(sid, seq, timestamp), to.host, to.port);
  });
  return ok;
}

std::vector<FakePing> FakeRelayServer::Pings() const {
  std::lock_guard lock(mu_);
  return state_.pings;
}

bool FakeRelayServer::PongReceived(std::uint16_t seq, std::uint64_t timestamp) const {
  std::lock_guard lock(mu_);
  for (const FakePing& p : state_.pings) {
    if (p.answered && p.seq == seq && p.timestamp == timestamp) return true;
  }
  return false;
}

bool FakeRelayServer::WaitForPong(std::uint16_t seq, std::uint64_t timestamp,
                                  int timeout_ms) const {
  // Repeats the scan of PongReceived because the predicate already runs under mu_, which
  // PongReceived would lock again.
  return waitLocked(
      [&] {
        for (const FakePing& p : state_.pings) {
          if (p.answered && p.seq == seq && p.timestamp == timestamp) return true;
        }
        return false;
      },
      timeout_ms);
}

namespace {
// Reads only kept datagrams, so with KeepDatagrams off it finds nothing new. The caller holds mu_.
std::vector<Bytes> tunnelData(const std::vector<FakeDatagram>& all, std::uint8_t role,
                              std::uint8_t tunnel_id) {
  std::vector<Bytes> out;
  for (const FakeDatagram& d : all) {
    if (d.role == role && d.header.valid && d.header.type == wire::TypeTunnelData &&
        d.header.tunnel_id == tunnel_id) {
      out.push_back(d.header.payload);
    }
  }
  return out;
}
}  // namespace

std::vector<Bytes> FakeRelayServer::TunnelDataFrom(std::uint8_t role,
                                                   std::uint8_t tunnel_id) const {
  std::lock_guard lock(mu_);
  return tunnelData(state_.received, role, tunnel_id);
}

bool FakeRelayServer::WaitForTunnelData(std::uint8_t role, std::uint8_t tunnel_id, std::size_t n,
                                        int timeout_ms) const {
  return waitLocked([&] { return tunnelData(state_.received, role, tunnel_id).size() >= n; },
                    timeout_ms);
}

std::set<std::uint8_t> FakeRelayServer::RegisteredTunnels(std::uint8_t role) const {
  std::lock_guard lock(mu_);
  const Peer* p = peerOfRoleLocked(role);
  return p == nullptr ? std::set<std::uint8_t>{} : p->tunnels;
}

bool FakeRelayServer::WaitForTunnelRegistered(std::uint8_t role, std::uint8_t tunnel_id,
                                              int timeout_ms) const {
  return waitLocked(
      [&] {
        const Peer* p = peerOfRoleLocked(role);
        return p != nullptr && p->tunnels.count(tunnel_id) > 0;
      },
      timeout_ms);
}

void FakeRelayServer::EnableBridge(const FakeBridgeConfig& cfg) {
  std::lock_guard lock(mu_);
  // From the next datagram on, handleLocked passes valid datagrams to bridgeLocked, no longer
  // consults AutoAck or NackRegister, and answers keepalives whatever AnswerKeepalives says.
  bridge_ = cfg;
}

}  // namespace quibo::testsupport
