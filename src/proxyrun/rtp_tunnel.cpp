/*
 * Relays RTP between local UDP listeners and the server, one tunnel per port. Camera datagrams
 * pass from the reader to handleCameraDatagram, are held until Connect, and after that are sent,
 * cached and copied by forward. Server datagrams wait in a queue that drainInbound empties: NACKs
 * feed the pacer, which calls retransmit to resend from the cache, and the rest goes back to the
 * camera. The table owns the tunnels and takes an entry out before closing it, because closing
 * cancels a scope whose hook searches the same table.
 */
#include "proxyrun/rtp_tunnel.h"

#include <QMetaObject>
#include <QThread>
#include <QTimer>
#include <QUdpSocket>
#include <algorithm>

#include "base/host_port.h"
#include "base/udp_send_batch.h"
#include "base/udp_socket.h"
#include "clilog/format.h"
#include "protocol/envelope.h"
#include "protocol/messages.h"
#include "protocol/nack.h"
#include "rtpcache/rtpcache.h"
#include "rtpmon/rtpmon.h"

namespace quibo::proxyrun {
namespace {

// Server datagrams handled per posted pass; the listener is read between passes, so a flood of
// requests cannot hold the camera's datagrams back.
constexpr int kInboundPerPass = 128;

// Turns an IPv4-mapped IPv6 address into plain IPv4, so a host written either way ends up in one
// form.
QHostAddress unmapped(const QHostAddress& a) {
  bool ok = false;
  const quint32 v4 = a.toIPv4Address(&ok);
  return ok ? QHostAddress(v4) : a;
}

// 127.0.0.1 or ::1: the relay's own writes to its listeners.
bool isLocalHost(const DatagramPeer& a) {
  return a.v6 ? a.IsLoopback() : a.ip[0] == 127 && a.ip[1] == 0 && a.ip[2] == 0 && a.ip[3] == 1;
}

const char* reasonText(std::uint8_t reason) {
  switch (reason) {
    case protocol::NACKReasonNoClient:
      return "client not connected";
    case protocol::NACKReasonPortExhausted:
      return "server ports exhausted";
    case protocol::NACKReasonDuplicate:
      return "duplicate request";
    default:
      return "unknown";
  }
}

// Sockets may be in the middle of their own readyRead when a tunnel goes: deleted from the loop.
void dispose(std::unique_ptr<QUdpSocket>& sock) {
  if (!sock) return;
  sock->close();
  sock.release()->deleteLater();
}

}  // namespace

namespace detail {

// Accepts numeric hosts only, as setAddress resolves no names. With a DNS name the tunnel has no
// fixed camera, and acceptSender falls back to locking onto a sender.
std::optional<QHostAddress> cameraHostOf(const std::string& hostPort) {
  std::string host, port;
  if (!SplitHostPort(hostPort, host, port) || host.empty()) return std::nullopt;
  QHostAddress a;
  if (!a.setAddress(QString::fromStdString(host))) return std::nullopt;
  return unmapped(a);
}

}  // namespace detail

RTPTunnel::RTPTunnel(int p, std::uint16_t id, std::unique_ptr<QUdpSocket> sock, ScopePtr s,
                     const RTPTunnelEnv& env)
    : port(p),
      requestID(id),
      clock(env.clock ? *env.clock : SystemClock()),
      listener(std::move(sock)),
      scope_(std::move(s)),
      monitor(env.monitor),
      copy(env.copy),
      cache(rtpcache::NewBuffer(kRTPCachePackets)),
      pacer(newNackPacer(env.pacer, clock, env.pacerPeriods)),
      createdAt(clock.Now()) {
  // Port 0 is a placeholder: only the host is compared, and handleServerDatagram fills in a port
  // when it needs one.
  if (auto host = detail::cameraHostOf(env.droneRTSP)) cameraHost = DatagramPeerOf(*host, 0);
  hold.reserve(kRTPHoldReserve);
  seqsScratch.reserve(protocol::MaxNACKSeqs);
}

RTPTunnel::~RTPTunnel() {
  // Expires first, so a queued drain sees that the tunnel is gone. The wake-up hook holds this and
  // must come off the queue, and the reader goes before the listener it refers to.
  alive.reset();
  if (inbound) inbound->SetWakeup(nullptr);
  reader.reset();
  dispose(listener);
}

quint16 RTPTunnel::ListenPort() const { return listener ? listener->localPort() : 0; }
// A bound QUdpSocket is not an open QIODevice: its state tells whether it still listens.
bool RTPTunnel::ListenerOpen() const {
  return listener && listener->state() == QAbstractSocket::BoundState;
}

// Stops the traffic but frees nothing, since the call may come from inside the listener's own
// read. The objects go with the destructor.
void RTPTunnel::Close() {
  scope_->Cancel();
  if (reader) reader->Stop();
  if (listener) listener->close();
}

void RTPTunnel::StartReader() {
  if (!listener || reader) return;
  reader = std::make_unique<UDPReader>(
      *listener,
      [this](ByteView d, const DatagramPeer& from) {
        if (scope_->Cancelled()) return false;
        // Handling a datagram may destroy this tunnel. The guard is a local and is tested before
        // scope_, which would be gone with the tunnel.
        std::weak_ptr<bool> guard = alive;
        handleCameraDatagram(d, from);
        return !guard.expired() && !scope_->Cancelled();
      },
      UDPReader::OnError{}, kRTPReadBufferBytes);
  reader->Start();
}

// With a known camera, only that host and the local host may send. Otherwise the first sender's
// host holds a lock until it has been silent too long. If the limit were 5 s and host A last sent
// at 10 s, host B would be refused at 14 s and take over at 15.1 s.
bool RTPTunnel::acceptSender(const DatagramPeer& from) {
  if (cameraHost) return from.SameHost(*cameraHost) || isLocalHost(from);
  const bool lockIdle = !lastPacketAt || clock.Now() - *lastPacketAt > kRTPSenderIdle;
  if (!lockedHost || lockIdle) {
    lockedHost = from;
    return true;
  }
  return from.SameHost(*lockedHost);
}

void RTPTunnel::handleCameraDatagram(ByteView d, const DatagramPeer& from) {
  if (!acceptSender(from)) {
    ++counters.ForeignDrops;
    // Each drop is counted, but the log line appears only when foreignLog allows it.
    if (foreignLog.Tick()) {
      clilog::Logf("WARN: [RTP] dropped datagram from %s on :%d — not the camera (drop #%d)",
                   DatagramPeerText(from), port, foreignLog.Count());
    }
    return;
  }
  // Set only for accepted senders, so foreign datagrams neither prolong the lock nor keep an
  // otherwise silent tunnel from the idle sweep.
  lastPacketAt = clock.Now();
  ++counters.Packets;
  lastSource = from;
  haveSource = true;

  // The top bit of the second RTP byte is the marker, the lower seven the payload type: 0xE0 gives
  // 96.
  if (d.size() >= 2 && !detail::isRTCP(d)) lastPayloadType = d[1] & 0x7F;
  if (monitor && !detail::isRTCP(d)) {
    if (auto gap = monitor->Track(d)) {
      clilog::Logf("[RTP] LOSS drone->proxy: SSRC=%08x expected=%d got=%d lost=%d", gap->SSRC,
                   gap->Expected, gap->Got, gap->Lost);
    }
  }
  if (ready) {
    forward(d);
    return;
  }
  // Before Connect the earliest datagrams are kept, as copies because the view belongs to the
  // reader; once the hold is full, newer ones are dropped and counted.
  if (hold.size() < kRTPHoldMax) {
    hold.emplace_back(d.begin(), d.end());
  } else {
    ++counters.HoldDrops;
  }
}

// RTCP is sent and copied but not cached, since a retransmission is looked up by SSRC and RTP
// sequence number. The pacer is told only of packets the cache took.
void RTPTunnel::forward(ByteView d) {
  if (sendToServer) (void)sendToServer(d);
  if (!detail::isRTCP(d)) {
    if (cache->PutRTP(d)) pacer->ObserveOriginal();
  }
  if (copy) copy(d);
}

std::size_t RTPTunnel::Connect(RTPServerSender send, RTPInboundQueue queue) {
  // A replaced queue must lose its hook, or it would go on waking this tunnel.
  if (inbound && inbound != queue) inbound->SetWakeup(nullptr);
  sendToServer = std::move(send);
  inbound = std::move(queue);
  if (inbound) {
    // Only `this`, so the hook fits std::function's small buffer; the destructor takes it off.
    inbound->SetWakeup([this] { wake(); });
  }
  // Held datagrams leave in arrival order before ready lets live ones through. They go straight to
  // the sender and not through forward, so they are neither cached nor copied. The count returned
  // is of those held, whether or not sending succeeded.
  const std::size_t flushed = hold.size();
  for (const Bytes& d : hold) {
    if (sendToServer) (void)sendToServer(d);
  }
  hold.clear();
  hold.shrink_to_fit();
  ready = true;
  // The pacer is started once, even if Connect is called again: retransmit reads sendToServer at
  // the time of use and so picks up a new sender.
  if (!serverPathStarted) {
    serverPathStarted = true;
    pacer->Run(scope_, [this](std::uint32_t ssrc, std::uint16_t seq) { retransmit(ssrc, seq); });
  }
  // The queue may have been filled before the hook was set, and those datagrams would otherwise
  // wait for the next push.
  postDrain();
  return flushed;
}

// Pushed by the control reader while it hands out what it read: served at once, without a queued
// call per wake-up (the reader's pass is bounded, so the camera's listener still gets its turns).
// Pushed from another thread, from inside a pass, or outside any read (a bulk push), a queued
// call serves the queue in bounded passes.
void RTPTunnel::wake() {
  if (!draining && UDPSendBatch::Gathering() && listener &&
      QThread::currentThread() == listener->thread()) {
    drainInbound();
    return;
  }
  postDrain();
}

void RTPTunnel::postDrain() {
  // One queued pass is enough however many wake-ups arrive before it runs.
  if (drainPosted || !listener || scope_->Cancelled()) return;
  drainPosted = true;
  std::weak_ptr<bool> guard = alive;
  QMetaObject::invokeMethod(
      listener.get(),
      [this, guard] {
        // The listener is deleted from the event loop and can outlive the tunnel for a moment, so
        // having it as the call's context is not enough.
        if (guard.expired()) return;
        // Cleared before the pass, so drainInbound can post the next one.
        drainPosted = false;
        drainInbound();
      },
      Qt::QueuedConnection);
}

// Serves one bounded pass and posts another while datagrams remain: 300 waiting are handled as
// 128, 128 and 44. The draining flag keeps a wake-up during a pass from starting a nested one.
void RTPTunnel::drainInbound() {
  if (!inbound || draining || scope_->Cancelled()) return;
  std::weak_ptr<bool> guard = alive;
  RTPInboundQueue q = inbound;  // a re-connect inside the loop must not free the queue under us
  draining = true;
  for (int i = 0; i < kInboundPerPass; ++i) {
    std::optional<Bytes> d = q->TryPop();
    if (!d) {
      draining = false;
      return;
    }
    handleServerDatagram(*d);
    // Returns without clearing draining, because the members no longer exist.
    if (guard.expired()) return;
    if (scope_->Cancelled()) {
      draining = false;
      return;
    }
    q->Recycle(std::move(*d));
  }
  draining = false;
  if (q->Size() > 0) postDrain();
}

void RTPTunnel::handleServerDatagram(ByteView d) {
  // Set for whatever the server sends, even a NACK that fails to decode. connectRTPTunnel gives
  // the same flag to startRetry.
  regObserved->store(true, std::memory_order_release);
  if (protocol::IsNACK(d)) {
    ++counters.NackReceived;
    auto req = protocol::DecodeNACK(d);
    if (!req) {
      clilog::Logf("[NACK] rx decode failed: %v", req.error());
      return;
    }
    counters.NackSeqsReceived += req->Seqs.size();
    int enqueued = 0, dropped = 0;
    for (std::uint16_t seq : req->Seqs) {
      // A refusal by the pacer drops only that sequence number; the rest of the request goes on.
      if (pacer->Enqueue(req->SSRC, seq)) {
        ++enqueued;
      } else {
        ++dropped;
      }
    }
    clilog::Logf("[NACK] rx ssrc=%08x seqs=%v enqueued=%d dropped_overflow=%d", req->SSRC,
                 req->Seqs, enqueued, dropped);
    return;
  }
  if (!ListenerOpen() || !reader) return;
  DatagramPeer to;
  // The reply goes to the latest accepted sender. Before one has been heard, the configured camera
  // is tried on the tunnel's own port number, and without either the datagram is counted as
  // dropped.
  if (haveSource) {
    to = lastSource;
  } else if (cameraHost && port > 0 && port <= 65535) {
    to = *cameraHost;
    to.port = static_cast<std::uint16_t>(port);
  } else {
    ++counters.ReturnDrops;
    return;
  }
  if (reader->WriteTo(d, to)) ++counters.ToCamera;
}

// Resends the cached bytes unchanged, with the original sequence number. A miss counts as evicted,
// also when the packet was never cached.
void RTPTunnel::retransmit(std::uint32_t ssrc, std::uint16_t seq) {
  auto pkt = cache->Get(ssrc, seq);
  if (!pkt) {
    ++counters.NackEvicted;
    return;
  }
  if (sendToServer && sendToServer(*pkt)) ++counters.Retransmits;
}

// ---- the table ----

RTPTunnelTable::RTPTunnelTable(RTPTunnelEnv e)
    : env(std::move(e)), clk(env.clock ? *env.clock : SystemClock()) {
  // From here env.clock is not null, so tunnels built from env share the table's clock even if the
  // caller gave none.
  env.clock = &clk;
}

RTPTunnelTable::~RTPTunnelTable() {
  // Expires before CloseAll, so the cancel hooks return at their guard and leave the dying table
  // alone.
  alive.reset();
  CloseAll();
}

void RTPTunnelTable::CloseAll() {
  if (sweepTimer) sweepTimer->stop();
  // Moved out first: a hook set off by Close must not erase from the map this loop walks.
  auto all = std::move(table);
  table.clear();
  for (auto& [port, t] : all) t->Close();
}

bool RTPTunnelTable::hasRTPTunnel(int port) const { return table.count(port) != 0; }

RTPTunnel* RTPTunnelTable::find(int port) const {
  auto it = table.find(port);
  return it == table.end() ? nullptr : it->second.get();
}

// A port that already has a tunnel is left as it is. Without a parent the new tunnel hangs on
// env.generation.
void RTPTunnelTable::requestRTPTunnel(int port) {
  if (hasRTPTunnel(port)) return;
  auto sock = std::make_unique<QUdpSocket>();
  if (port < 0 || port > 65535 ||
      !sock->bind(QHostAddress::Any, static_cast<quint16>(port), ListenBindMode())) {
    clilog::Logf("[RTP] Failed to listen on :%d: %v", port,
                 Error::New(sock->errorString().toStdString()));
    return;
  }
  registerRTPTunnelWithParent(port, std::move(sock), nullptr);
}

void RTPTunnelTable::requestRTPTunnelWithListenerCtx(const ScopePtr& parent, int port,
                                                     std::unique_ptr<QUdpSocket> sock) {
  // An existing tunnel wins and the new socket is closed, so a caller that wants to replace one
  // must remove it first.
  if (hasRTPTunnel(port)) {
    if (sock) sock->close();
    return;
  }
  registerRTPTunnelWithParent(port, std::move(sock), parent);
}

RTPTunnel* RTPTunnelTable::registerRTPTunnelWithParent(int port, std::unique_ptr<QUdpSocket> sock,
                                                       const ScopePtr& parent) {
  if (!sock) return nullptr;
  const ScopePtr& base = parent ? parent : env.generation;
  if (base && base->Cancelled()) {  // the requester has gone already
    sock->close();
    return nullptr;
  }
  // A child scope lets one tunnel be cancelled alone, while cancelling the parent ends it too.
  ScopePtr scope = base ? base->NewChild() : Scope::NewRoot();
  // Request IDs are 16 bits wide: after 65535 comes 0, then they repeat.
  const auto id = static_cast<std::uint16_t>(++rtpRequestID & 0xFFFF);
  PrepareUDPSocket(*sock);
  auto t = std::make_shared<RTPTunnel>(port, id, std::move(sock), scope, env);

  if (auto old = remove(port)) old->Close();
  table[port] = t;

  std::weak_ptr<bool> guard = alive;
  std::weak_ptr<RTPTunnel> weak = t;
  scope->OnCancel([this, guard, weak, port] {
    if (guard.expired()) return;
    auto self = weak.lock();
    auto it = table.find(port);
    // Compares the tunnel and not just the port, so the late cancel of a replaced tunnel leaves
    // its successor in place. self keeps the tunnel alive after the erase.
    if (self && it != table.end() && it->second == self) {
      table.erase(it);
      self->Close();
      clilog::Logf("[RTP] Cleaned up tunnel gcsPort=%d on parent-ctx cancel (qib-1ilv)", port);
      return;
    }
    clilog::Logf("[RTP] Cleanup fired for gcsPort=%d but entry was missing/mismatched (ok=%v)",
                 port, it != table.end());
  });

  // Reads before the request goes out, so datagrams that arrive while the server answers are held.
  t->StartReader();
  if (env.sendRequestTunnel) {
    env.sendRequestTunnel(protocol::SerializeRequestTunnel(id, static_cast<std::uint16_t>(port)));
  }
  clilog::Logf("[RTP] Requested tunnel for port %d (reqID=%d)", port, id);
  return t.get();
}

// Repeats requests under their original IDs, so a later rejection still finds its tunnel. Tunnels
// already connected are included only with all set.
void RTPTunnelTable::requestAgain(bool all) {
  for (const auto& [port, t] : table) {
    if ((t->Ready() && !all) || !env.sendRequestTunnel) continue;
    env.sendRequestTunnel(
        protocol::SerializeRequestTunnel(t->RequestID(), static_cast<std::uint16_t>(port)));
    clilog::Logf("[RTP] Requested tunnel for port %d (reqID=%d)", port, t->RequestID());
  }
}

void RTPTunnelTable::markSink(int port) {
  if (auto* t = find(port)) t->MarkSink();
}

void RTPTunnelTable::markKept(int port) {
  if (auto* t = find(port)) t->MarkKept();
}

Result<void> RTPTunnelTable::connectRTPTunnel(std::uint16_t localPort, RTPServerSender send,
                                              RTPInboundQueue inbound,
                                              const RTPRegRetry& startRetry) {
  // A shared copy keeps the tunnel alive should a callback below remove its table entry.
  RTPTunnelPtr t;
  if (auto it = table.find(localPort); it != table.end()) t = it->second;
  if (!t) return Error::New(clilog::Format("no RTP listener for port %d", localPort));
  if (startRetry) startRetry(t->scope(), t->RegObserved());
  const std::size_t flushed = t->Connect(std::move(send), std::move(inbound));
  if (flushed > 0) {
    clilog::Logf("[RTP] Flushed %d buffered packets for port %d", flushed, localPort);
  }
  clilog::Logf("[RTP] Tunnel connected: port=%d (v2 mux)", localPort);
  return {};
}

void RTPTunnelTable::handleRequestTunnelNACK(ByteView payload) {
  auto p = protocol::ParseRequestTunnelNACK(payload);
  if (!p) {
    clilog::Logf("Invalid REQUEST_TUNNEL_NACK: %v", p.error());
    return;
  }
  int port = 0;
  // The table is keyed by port, so the ID needs a scan, which must stop after the erase has
  // invalidated the iterator. An unknown ID closes nothing and is logged with port 0.
  for (auto it = table.begin(); it != table.end(); ++it) {
    if (it->second->RequestID() != p->RequestID) continue;
    port = it->first;
    RTPTunnelPtr t = it->second;
    table.erase(it);
    t->Close();
    break;
  }
  clilog::Logf("[RTP] Tunnel request rejected: reqID=%d port=%d reason=%s", p->RequestID, port,
               reasonText(p->Reason));
}

void RTPTunnelTable::rtpIdleSweep(Clock::Steady now) {
  std::vector<RTPTunnelPtr> idle;
  for (auto it = table.begin(); it != table.end();) {
    const RTPTunnel& t = *it->second;
    const auto last = t.LastPacketAt();
    // Sinks and kept tunnels are exempt. With a 60 s timeout, a tunnel last heard exactly 60 s ago
    // stays, while one never heard goes when it is 60 s old.
    const bool gone = !t.Sink() && !t.Kept() && (last ? now - *last > kRTPIdleTimeout
                                         : now - t.CreatedAt() >= kRTPIdleTimeout);
    if (!gone) {
      ++it;
      continue;
    }
    idle.push_back(it->second);
    it = table.erase(it);
  }
  // Closed only after the walk, since a cancel hook may look into the table.
  for (auto& t : idle) {
    t->Close();
    clilog::Logf("[RTP] Idle-GC'd tunnel gcsPort=%d (no packets for >%v; qib-1ilv)", t->Port(),
                 std::chrono::duration_cast<std::chrono::nanoseconds>(kRTPIdleTimeout));
  }
}

void RTPTunnelTable::rtpIdleCleanupLoop() {
  // CloseAll stops the timer but keeps the object, so a later call does not start the sweep again.
  if (sweepTimer || (env.generation && env.generation->Cancelled())) return;
  sweepTimer = std::make_unique<QTimer>();
  sweepTimer->setInterval(env.sweepInterval);
  QObject::connect(sweepTimer.get(), &QTimer::timeout, sweepTimer.get(),
                   [this] { rtpIdleSweep(clk.Now()); });
  sweepTimer->start();
  if (env.generation) env.generation->Own(sweepTimer.get());
}

// Hands the tunnel over still open: closing it is up to the caller, and null means the port had
// none.
RTPTunnelPtr RTPTunnelTable::remove(int port) {
  auto it = table.find(port);
  if (it == table.end()) return nullptr;
  RTPTunnelPtr t = std::move(it->second);
  table.erase(it);
  return t;
}

}  // namespace quibo::proxyrun
