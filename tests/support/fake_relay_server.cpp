#include "support/fake_relay_server.h"

#include <algorithm>

#include <QAbstractSocket>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMetaObject>
#include <QNetworkDatagram>
#include <QObject>
#include <QThread>
#include <QTimer>
#include <QVariant>
#include <QUdpSocket>
#include <chrono>
#include <utility>

namespace quibo::testsupport {

FakeHeader ParseFakeHeader(ByteView d) {
  FakeHeader h;
  if (d.size() < kFakeHeaderSize || d[0] != 'Q' || d[1] != 'B' || d[2] != 2) return h;
  h.valid = true;
  h.type = d[3];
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
  b[4] = static_cast<std::uint8_t>(session_id >> 24);
  b[5] = static_cast<std::uint8_t>(session_id >> 16);
  b[6] = static_cast<std::uint8_t>(session_id >> 8);
  b[7] = static_cast<std::uint8_t>(session_id);
  b[8] = tunnel_id;
  std::copy(payload.begin(), payload.end(), b.begin() + 9);
  return b;
}

FakeRelayServer::FakeRelayServer() {
  runOnServer([this] {
    socket_ = new QUdpSocket(ctx_);
    socket_->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, QVariant(4 << 20));
    if (!socket_->bind(QHostAddress(QHostAddress::LocalHost), 0)) {
      qWarning("fake relay server: bind failed: %s", qPrintable(socket_->errorString()));
      return;
    }
    port_ = socket_->localPort();
    QObject::connect(socket_, &QUdpSocket::readyRead, ctx_, [this] { onReadable(); });
  });
}

FakeRelayServer::~FakeRelayServer() { Stop(); }

void FakeRelayServer::Stop() {
  server_thread_.Stop([this] { socket_ = nullptr; });
  ctx_ = nullptr;
}

void FakeRelayServer::onReadable() {
  while (socket_ != nullptr && socket_->hasPendingDatagrams()) {
    QNetworkDatagram nd = socket_->receiveDatagram();
    if (!nd.isValid()) break;
    FakeDatagram d;
    QByteArray data = nd.data();
    d.bytes.assign(data.begin(), data.end());
    d.sender = nd.senderAddress();
    d.sender_port = static_cast<quint16>(nd.senderPort());
    d.header = ParseFakeHeader(d.bytes);

    bool drop = false;
    DropRule drop_rule;
    {
      std::lock_guard lock(mu_);
      if (drop_next_ > 0) {
        --drop_next_;
        drop = true;
      } else {
        drop_rule = drop_rule_;
      }
    }
    if (!drop && drop_rule) drop = drop_rule(d);

    ReplyRule reply_rule;
    {
      std::lock_guard lock(mu_);
      if (drop) {
        dropped_.push_back(d);
      } else {
        received_.push_back(d);
        have_last_ = true;
        last_host_ = d.sender;
        last_port_ = d.sender_port;
        if (!silent_) reply_rule = reply_rule_;
      }
    }
    changed_.notify_all();
    if (drop || !reply_rule) continue;
    for (Bytes& out : reply_rule(d)) send(std::move(out), d.sender, d.sender_port);
  }
}

bool FakeRelayServer::send(Bytes bytes, QHostAddress host, quint16 port) {
  if (socket_ == nullptr) return false;
  DelayRule delay_rule;
  {
    std::lock_guard lock(mu_);
    if (silent_) return false;
    if (drop_next_replies_ > 0) {
      --drop_next_replies_;
      return true;
    }
    delay_rule = delay_rule_;
  }
  int delay = delay_rule ? delay_rule(bytes) : 0;
  if (delay <= 0) {
    write(bytes, host, port);
    return true;
  }
  auto* timer = new QTimer(ctx_);
  timer->setSingleShot(true);
  timer->setTimerType(Qt::PreciseTimer);
  QObject::connect(timer, &QTimer::timeout, ctx_,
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
    ++sent_;
  }
  qint64 n = socket_->writeDatagram(reinterpret_cast<const char*>(bytes.data()),
                                    static_cast<qint64>(bytes.size()), host, port);
  if (n < 0) {
    qWarning("fake relay server: send failed: %s", qPrintable(socket_->errorString()));
    std::lock_guard lock(mu_);
    --sent_;
  }
}

std::vector<FakeDatagram> FakeRelayServer::Datagrams() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::size_t FakeRelayServer::Count() const {
  std::lock_guard lock(mu_);
  return received_.size();
}

std::vector<FakeDatagram> FakeRelayServer::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

std::size_t FakeRelayServer::SentCount() const {
  std::lock_guard lock(mu_);
  return sent_;
}

void FakeRelayServer::Clear() {
  std::lock_guard lock(mu_);
  received_.clear();
  dropped_.clear();
  sent_ = 0;
}

bool FakeRelayServer::WaitForCount(std::size_t n, int timeout_ms) const {
  return WaitFor([n](const std::vector<FakeDatagram>& d) { return d.size() >= n; }, timeout_ms);
}

bool FakeRelayServer::WaitFor(const std::function<bool(const std::vector<FakeDatagram>&)>& pred,
                              int timeout_ms) const {
  QDeadlineTimer deadline(timeout_ms);
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (pred(received_)) return true;
      if (deadline.hasExpired()) return false;
      // Short waits: the caller's own loop has to be pumped between them.
      changed_.wait_for(lock, std::chrono::milliseconds(2));
      if (pred(received_)) return true;
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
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
  drop_next_ = n;
}

void FakeRelayServer::DropNextReplies(std::size_t n) {
  std::lock_guard lock(mu_);
  drop_next_replies_ = n;
}

void FakeRelayServer::SetSilent(bool silent) {
  std::lock_guard lock(mu_);
  silent_ = silent;
}

void FakeRelayServer::SetDelayRule(DelayRule rule) {
  std::lock_guard lock(mu_);
  delay_rule_ = std::move(rule);
}

void FakeRelayServer::SetReplyDelay(int ms) {
  SetDelayRule(ms > 0 ? DelayRule([ms](const Bytes&) { return ms; }) : DelayRule());
}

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
    std::lock_guard lock(mu_);
    if (!have_last_) return false;
    host = last_host_;
    port = last_port_;
  }
  return SendTo(bytes, host, port);
}

}  // namespace quibo::testsupport
