#include "clientrun/udp_forward.h"

#include <QHostAddress>
#include <QMetaObject>
#include <QThread>
#include <QTimer>
#include <QUdpSocket>
#include <algorithm>
#include <cstring>

#include "base/socket_error.h"
#include "base/udp_reader.h"
#include "base/udp_send_batch.h"
#include "base/udp_socket.h"
#include "clientrun/rtp_splice.h"
#include "clilog/format.h"
#include "rtpmon/rtpmon.h"

namespace quibo::clientrun {
namespace {
constexpr std::chrono::milliseconds kTick{1};
}  // namespace

UDPForwardStatus& UDPForwardStatus::operator+=(const UDPForwardStatus& o) {
  FECPacketsReceived += o.FECPacketsReceived;
  FECRecoveredOK += o.FECRecoveredOK;
  FECRecoveredSkipped += o.FECRecoveredSkipped;
  FECRecoveredFailed += o.FECRecoveredFailed;
  NacksEmitted += o.NacksEmitted;
  NackSeqsRequested += o.NackSeqsRequested;
  NackDedupHits += o.NackDedupHits;
  NackQueueDepth += o.NackQueueDepth;
  NackSendErrors += o.NackSendErrors;
  Datagrams += o.Datagrams;
  RTCP += o.RTCP;
  return *this;
}

RTPHeaderClient parseRTPHeaderClient(ByteView packet) {
  RTPHeaderClient h;
  if (packet.size() < 12 || (packet[0] >> 6) != 2) return h;
  h.seq = GetU16(packet.data() + 2);
  h.ssrc = GetU32(packet.data() + 8);
  h.ok = true;
  return h;
}

std::uint8_t rtpPayloadType(ByteView packet) {
  return packet.size() < 2 ? 0 : static_cast<std::uint8_t>(packet[1] & 0x7F);
}

bool isRTCP(ByteView packet) { return packet.size() >= 2 && packet[1] >= 192 && packet[1] <= 223; }

void expandMissingSeqs(std::uint16_t first, int count, std::vector<std::uint16_t>& out) {
  out.clear();
  for (int i = 0; i < count; ++i) out.push_back(static_cast<std::uint16_t>(first + i));
}

// Packets that passed before the first FEC packet are not in the decoder's window, so that
// packet can "rebuild" one of them: forwarding it would repeat a packet the ground station
// already has (and a receiver that meets the same sequence number twice in a row, as ffmpeg
// does, takes its payload twice). A rebuilt packet goes out only when its number has not passed.
std::optional<ByteView> FECDemux::fecDemux(ByteView packet) {
  const RTPHeaderClient h = parseRTPHeaderClient(packet);
  if (pt_ == 0 || !h.ok) return packet;
  if (rtpPayloadType(packet) == pt_) {
    ++received_;
    if (!decoder_) {
      decoder_.emplace(fec::NewDecoder(h.ssrc, fecWindowPackets));
      clilog::Logf("[RTP] FEC decoder initialized: ssrc=%08x pt=%d", h.ssrc, pt_);
      if (!haveStream_ || streamSSRC_ != h.ssrc) passed_.reset();
      haveStream_ = true;
      streamSSRC_ = h.ssrc;
    }
    auto rec = decoder_->OnFEC(packet);
    if (!rec) return std::nullopt;
    const RTPHeaderClient r = parseRTPHeaderClient(rec->Packet);
    if (r.ok && passed(r.ssrc, r.seq)) {
      ++duplicates_;
      return std::nullopt;
    }
    ++recovered_;
    rebuilt_ = std::move(rec->Packet);
    if (r.ok) markPassed(r.ssrc, r.seq);
    return ByteView(rebuilt_);
  }
  if (!haveStream_) {
    haveStream_ = true;
    streamSSRC_ = h.ssrc;
  }
  markPassed(h.ssrc, h.seq);
  if (decoder_) decoder_->OnSource(h.seq, packet);
  return packet;
}

std::size_t FECDemux::MediaNumbered(ByteView packet, std::array<ByteView, 3>& out) {
  // An FEC packet of the shared numbering follows the last media packet closely (losses
  // aside); one of its own numbering meets the media's numbers only now and then.
  constexpr int kFollowsWithin = 8;
  const RTPHeaderClient h = parseRTPHeaderClient(packet);
  if (pt_ == 0 || !h.ok || rtpPayloadType(packet) != pt_) return 0;
  std::size_t at = fec::RTPHeaderSize + 4u * (packet[0] & 0x0F);
  if ((packet[0] & 0x10) != 0) {  // header extension: 4 bytes, then its length in words
    if (packet.size() < at + 4) return 0;
    at += 4 + 4u * GetU16(packet.data() + at + 2);
  }
  if (packet.size() < at + 4) return 0;
  const int ahead = static_cast<std::uint16_t>(h.seq - GetU16(packet.data() + at + 2));
  if (ahead < 1 || ahead > fecWindowPackets || h.ssrc != streamSSRC_) {
    votes_ = 0;
    return 0;
  }
  if (votes_ >= kSharedNumberingVotes) {
    out[0] = packet;
    return 1;
  }
  const int follows = static_cast<std::uint16_t>(h.seq - highest_);
  if (!haveHighest_ || follows < 1 || follows > kFollowsWithin) {
    votes_ = 0;
    return 0;
  }
  if (++votes_ < kSharedNumberingVotes) {
    std::copy_n(packet.begin(), voted_[0].size(), voted_[votes_ - 1].begin());
    return 0;
  }
  std::size_t n = 0;
  for (const auto& v : voted_) out[n++] = ByteView(v.data(), v.size());
  out[n++] = packet;
  return n;
}

void FECDemux::markPassed(std::uint32_t ssrc, std::uint16_t seq) {
  if (ssrc != streamSSRC_) return;
  if (!haveHighest_ || static_cast<std::int16_t>(seq - highest_) > 0) highest_ = seq;
  haveHighest_ = true;
  passed_.set(seq);
  passed_.reset(static_cast<std::uint16_t>(seq + 32768));
}

bool FECDemux::passed(std::uint32_t ssrc, std::uint16_t seq) const {
  return haveStream_ && ssrc == streamSSRC_ && passed_.test(seq);
}

// ---------------------------------------------------------------------------------------------

JitterWriter::JitterWriter(const ScopePtr& scope, std::chrono::nanoseconds delay,
                           QUdpSocket& sock, std::string direction, const Clock& clock,
                           std::chrono::milliseconds logInterval)
    : scope_(scope),
      buf_(rtpbuffer::New(delay, clock)),
      sock_(sock),
      direction_(std::move(direction)),
      clock_(clock),
      out_(kMaxTunnelDatagram),
      timer_(std::make_unique<QTimer>()),
      stats_(std::make_unique<QTimer>()) {
  timer_->setTimerType(Qt::PreciseTimer);
  QObject::connect(timer_.get(), &QTimer::timeout, timer_.get(), [this] { runJitterWriter(); });
  scope_->Own(timer_.get());

  stats_->setInterval(std::max(logInterval, std::chrono::milliseconds(1)));
  QObject::connect(stats_.get(), &QTimer::timeout, stats_.get(), [this] { runJitterStats(); });
  scope_->Own(stats_.get());
  if (!scope_->Cancelled()) stats_->start();
}

JitterWriter::~JitterWriter() = default;

bool JitterWriter::Armed() const { return timer_->isActive(); }

void JitterWriter::Enqueue(ByteView packet) {
  if (scope_->Cancelled()) return;
  buf_.Enqueue(packet);
  // The delay is fixed, so the head is always due first: a running timer already aims at it.
  if (!timer_->isActive()) arm();
}

// Idle, the timer waits for the head's release; while packets keep coming it ticks every 1 ms
// without being re-armed (re-arming a Qt timer allocates).
void JitterWriter::arm() {
  if (scope_->Cancelled()) return;
  const auto next = buf_.NextRelease();
  if (!next) {
    timer_->stop();
    return;
  }
  if (timer_->isActive() && timer_->intervalAsDuration() == kTick) return;
  if (timer_->isActive()) {
    timer_->start(kTick);  // the first release of a burst has happened
    return;
  }
  auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - clock_.Now());
  timer_->start(std::max(wait, std::chrono::milliseconds(0)));
}

void JitterWriter::runJitterWriter() {
  while (!scope_->Cancelled()) {
    auto r = buf_.TryRelease(out_);
    if (!r) {
      // Cannot happen with a buffer for the largest datagram; grow once rather than lose it.
      out_.resize(std::max(out_.size(), buf_.HeadSize()));
      continue;
    }
    if (!*r) break;
    std::string why;
    const qint64 n = WriteSocket(sock_, out_.data(), static_cast<qint64>(**r), why);
    if (n < 0) {
      if (scope_->Cancelled()) return;
      if (writeErrors_.Tick()) clilog::Logf("RTP %s write error: %v", direction_, Error::New(why));
    }
  }
  arm();
}

void JitterWriter::runJitterStats() const {
  clilog::Logf("[RTP] %s buffer stats: enqueued=%d released=%d dropped=%d fill=%d", direction_,
               buf_.Enqueued(), buf_.Released(), buf_.Dropped(), buf_.Count());
}

// ---------------------------------------------------------------------------------------------

UDPForward::UDPForward(UDPForwardParams p)
    : p_(std::move(p)),
      clock_(p_.clock ? *p_.clock : SystemClock()),
      fec_(p_.opts.FECPayloadType),
      fecGaps_(p_.opts.FECPayloadType) {
  if (p_.splices) splice_ = p_.splices->For(p_.localPort);
  missing_.reserve(rtpmon::gapResetThreshold);
  redeclared_.reserve(fec::MaxShortMaskGroup);
}

UDPForward::~UDPForward() {
  if (p_.inbound) p_.inbound->SetWakeup(nullptr);
}

Result<std::unique_ptr<UDPForward>> startUDPForward(UDPForwardParams p) {
  if (!p.scope || !p.inbound) return Error::New("start udp forward: no tunnel scope or queue");
  std::unique_ptr<UDPForward> f(new UDPForward(std::move(p)));
  UDPForwardParams& q = f->p_;

  f->sock_ = std::make_unique<QUdpSocket>();
  f->sock_->connectToHost(QHostAddress(QHostAddress::LocalHost), q.localPort);
  if (f->sock_->state() != QAbstractSocket::ConnectedState) {
    return clilog::Errorf("dial local: %w",
                          Error::New(clilog::Format("dial udp 127.0.0.1:%d: %s", q.localPort,
                                                    f->sock_->errorString().toStdString())));
  }
  PrepareUDPSocket(*f->sock_);
  q.scope->Own(f->sock_.get());
  UDPForward* self = f.get();
  // Nothing comes back from the ground station on this path, but a refused write leaves an
  // error that only a read consumes; the reader reads and drops whatever arrives.
  f->readBack_ = std::make_unique<UDPReader>(
      *f->sock_, [](ByteView, const DatagramPeer&) { return true; },
      [](const Error&) { return true; }, 2048);
  f->readBack_->Start();
  f->batch_ = std::make_unique<UDPSendBatch>(*f->sock_);
  clilog::Logf("RTP forward started (v2 mux): tunnel %d -> localhost:%d", q.tunnelID,
               q.localPort);

  f->startNackEmitter();
  if (q.opts.RTPBuffer.count() > 0) {
    f->jitter_ = std::make_unique<JitterWriter>(q.scope, q.opts.RTPBuffer, *f->sock_,
                                                q.opts.Direction, f->clock_, q.opts.logInterval);
    clilog::Logf("[RTP] %s jitter buffer enabled: delay=%v capacity=%d", q.opts.Direction,
                 q.opts.RTPBuffer, f->jitter_->Buffer().Capacity());
  }

  q.inbound->SetWakeup([self] { self->post(); });
  if (q.inbound->Size() > 0) f->post();  // what arrived before the forward was up
  return f;
}

void UDPForward::startNackEmitter() {
  if (!p_.opts.EnableNACK) return;
  rtpnack::EmitterOptions eo;
  eo.AggWindow = p_.opts.NACKReorderWindow.count() > 0
                     ? p_.opts.NACKReorderWindow
                     : std::chrono::nanoseconds(rtpnack::DefaultAggWindow);
  eo.RequestTTL = nackRequestTTL;
  eo.RateCapPerSec = nackRateCapPerSec;
  eo.BurstSkipMin = nackBurstSkipMin;
  emitter_ = rtpnack::NewEmitter(
      p_.opts.NACKSenderSSRC, 0,
      [this](ByteView nack) {
        if (!p_.sendNack) return;
        auto r = p_.sendNack(nack);
        if (r || p_.scope->Cancelled()) return;
        if (nackSendErrors_.Tick()) {
          clilog::Logf("[RTP] NACK send error on server->local (tunnel=%d): %v", p_.tunnelID,
                       r.error());
        }
      },
      eo, clock_);
  emitter_->Run(p_.scope);

  nackLine_ = std::make_unique<QTimer>();
  nackLine_->setInterval(std::max(p_.opts.logInterval, std::chrono::milliseconds(1)));
  QObject::connect(nackLine_.get(), &QTimer::timeout, nackLine_.get(), [this] {
    const rtpnack::EmitterStats s = emitter_->Stats();
    clilog::Logf(
        "[RTP] NACK %s: emitted=%d seqs=%d sup_burst=%d sup_rate=%d sup_dedup=%d "
        "cancelled_reorder=%d",
        p_.opts.Direction, s.NacksEmitted, s.SeqsRequested, s.SuppressedByBurst,
        s.SuppressedByRateCap, s.SuppressedByDedup, s.CancelledByReorder);
  });
  p_.scope->Own(nackLine_.get());
  if (!p_.scope->Cancelled()) nackLine_->start();
  clilog::Logf("[RTP] NACK emitter enabled on %s", p_.opts.Direction);
}

void UDPForward::post() {
  // Pushed by the control reader on this thread: served at once, without a queued call (and its
  // allocation) per datagram. From another thread, or from inside a pass, a queued call serves it.
  if (!draining_ && QThread::currentThread() == sock_->thread()) {
    relayUDPForwardFromChan();
    return;
  }
  if (posted_.exchange(true)) return;
  QMetaObject::invokeMethod(
      sock_.get(), [this] { relayUDPForwardFromChan(); }, Qt::QueuedConnection);
}

void UDPForward::relayUDPForwardFromChan() {
  posted_.store(false);
  draining_ = true;
  bool more = false;
  for (std::size_t i = 0; i < kForwardBatch && !p_.scope->Cancelled(); ++i) {
    auto d = p_.inbound->TryPop();
    if (!d) break;
    handleDatagram(*d);
    p_.inbound->Recycle(std::move(*d));
    more = i + 1 == kForwardBatch;
  }
  draining_ = false;
  // A full batch yields to the event loop before the rest.
  if (more && p_.inbound->Size() > 0 && !p_.scope->Cancelled()) {
    if (!posted_.exchange(true)) {
      QMetaObject::invokeMethod(
          sock_.get(), [this] { relayUDPForwardFromChan(); }, Qt::QueuedConnection);
    }
  }
}

void UDPForward::handleDatagram(ByteView datagram) {
  if (p_.scope->Cancelled()) return;
  ++datagrams_;
  if (p_.observed) p_.observed->store(true, std::memory_order_release);
  if (isRTCP(datagram)) {
    ++rtcp_;
    write(datagram);
    return;
  }
  const std::size_t fillers = fec_.MediaNumbered(datagram, fillers_);
  if (fillers > 0 && p_.monitor) {
    // Numbers this FEC packet protects were media, whatever an earlier gap was taken for; so
    // they are lost again before a packet rebuilt here arrives late.
    fecGaps_.Protected(datagram, redeclared_);
    const RTPHeaderClient h = parseRTPHeaderClient(datagram);
    p_.monitor->Redeclare(h.ssrc, redeclared_);
    fecNumbersRedeclared_ += redeclared_.size();
  }
  const auto out = fec_.fecDemux(datagram);
  // A rebuilt packet is counted before its FEC packet's own number, which follows it.
  if (out) track(*out, true);
  for (std::size_t i = 0; i < fillers; ++i) track(fillers_[i], false);
  if (out) write(*out);
}

void UDPForward::track(ByteView pkt, bool media) {
  if (emitter_) {
    if (const RTPHeaderClient h = parseRTPHeaderClient(pkt); h.ok) emitter_->OnArrival(h.seq);
  }
  if (!p_.monitor) return;
  const auto gap = media ? p_.monitor->Track(pkt) : p_.monitor->Fill(pkt);
  // Only a shared numbering holds FEC packets' numbers; its lost FEC packets are no lost video.
  // They are still asked for when NACK is on: the first packets of a frame look the same.
  const bool fecGap = fec_.SharedNumbering() && fecGaps_.Observe(pkt, gap);
  if (!gap) return;
  if (fecGap) {
    p_.monitor->WithdrawGap(*gap);
    ++fecGapsWithdrawn_;
  } else {
    clilog::Logf("[RTP] LOSS server->client: SSRC=%08x expected=%d got=%d lost=%d", gap->SSRC,
                 gap->Expected, gap->Got, gap->Lost);
  }
  if (emitter_) {
    expandMissingSeqs(gap->Expected, gap->Lost, missing_);
    emitter_->OnLoss(gap->SSRC, missing_);
  }
}

// RTCP on a port of its own (next to the RTP port) follows the RTP port's stream.
std::optional<ByteView> UDPForward::splice(ByteView packet) {
  if (isRTCP(packet) && !splice_->HasStream() && p_.localPort > 0) {
    auto media = p_.splices->Find(static_cast<std::uint16_t>(p_.localPort - 1));
    if (media && media->HasStream()) return media->ApplyRTCP(packet);
  }
  return splice_->Apply(packet, clock_.Now());
}

void UDPForward::write(ByteView packet) {
  if (splice_) {
    const auto out = splice(packet);
    if (!out) return;
    packet = *out;
  }
  if (jitter_) {
    jitter_->Enqueue(packet);
    return;
  }
  // The ground station may not be listening yet; such errors are not worth a line.
  if (const auto room = batch_->Reserve(packet.size()); !room.empty()) {
    std::memcpy(room.data(), packet.data(), packet.size());
    batch_->Commit(packet.size());
    return;
  }
  batch_->Flush();
  (void)sock_->write(reinterpret_cast<const char*>(packet.data()),
                     static_cast<qint64>(packet.size()));
}

UDPForwardStatus UDPForward::Status() const {
  UDPForwardStatus s;
  s.FECPacketsReceived = fec_.PacketsReceived();
  s.FECRecoveredOK = fec_.RecoveredOK();
  const fec::DecoderStats d = fec_.DecoderStats();
  s.FECRecoveredSkipped = d.RecoveredSkipped;
  s.FECRecoveredFailed = d.RecoveredFailed;
  if (emitter_) {
    const rtpnack::EmitterStats e = emitter_->Stats();
    s.NacksEmitted = e.NacksEmitted;
    s.NackSeqsRequested = e.SeqsRequested;
    s.NackDedupHits = e.SuppressedByDedup;
    s.NackQueueDepth = e.QueueDepth;
  }
  s.NackSendErrors = nackSendErrors_.Count();
  s.Datagrams = datagrams_;
  s.RTCP = rtcp_;
  return s;
}

}  // namespace quibo::clientrun
