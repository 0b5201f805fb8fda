/*
 * Runs one connected UDP socket on the Qt event loop for control envelopes and tunnel data.
 * Connect creates the socket and its send batch, and StartReading, which does nothing without that
 * socket, passes datagrams to the handler until the scope is cancelled. Direct sends meet in
 * writeDatagram, while gathered tunnel data waits in the batch. Close aborts the socket but keeps
 * the objects.
 */
#include "protocol/control_link.h"

#include <QTimer>
#include <QUdpSocket>

#include "base/host_port.h"
#include "base/socket_error.h"
#include "base/udp_reader.h"
#include "base/udp_send_batch.h"
#include "base/udp_socket.h"
#include "clilog/clilog.h"
#include "clilog/format.h"

namespace quibo::protocol {
namespace {

constexpr std::size_t kReadBufferBytes = 65535;

}  // namespace

ControlLink::ControlLink(std::uint32_t sessionID) : sessionID_(sessionID) {}

ControlLink::~ControlLink() { Close(); }

Result<void> ControlLink::Connect(const QHostAddress& host, quint16 port) {
  // Built in a local, so a failed dial leaves the members as they were.
  auto sock = std::make_unique<QUdpSocket>();
  sock->connectToHost(host, port);
  // A UDP connect to a numeric address has no lookup or handshake to wait for, so the state can be
  // tested at once.
  if (sock->state() != QAbstractSocket::ConnectedState) {
    return Error::New(clilog::Format(
        "dial udp %s: %s", JoinHostPort(host.toString().toStdString(), std::to_string(port)),
        sock->errorString().toStdString()));
  }
  PrepareUDPSocket(*sock);
  batch_.reset();  // it names the socket it sends on
  sock_ = std::move(sock);
  batch_ = std::make_unique<UDPSendBatch>(*sock_);
  return {};
}

bool ControlLink::Dialed() const {
  // Close leaves sock_ set, so the state is what tells a closed link from an open one.
  return sock_ && sock_->state() == QAbstractSocket::ConnectedState;
}

void ControlLink::StartReading(const ScopePtr& scope, DatagramHandler onDatagram) {
  if (!sock_ || scope->Cancelled()) return;
  scope_ = scope;
  onDatagram_ = std::move(onDatagram);
  // Refused or reset on UDP is transient (a restarting server): the next datagram may well arrive.
  // A read consumes the refusal and reads on; a write that meets it first reports it through Qt.
  reader_ = std::make_unique<UDPReader>(
      *sock_,
      [this](ByteView d, const DatagramPeer&) {
        if (scope_->Cancelled()) return false;
        onDatagram_(d);
        // Tested again because the handler may itself have ended the scope.
        return sock_ != nullptr && !scope_->Cancelled();
      },
      [this](const Error& e) {
        if (scope_->Cancelled()) return false;
        clilog::Logf("Control read error: %v", e);
        if (e.Is(ErrRefused) && onRefused_) onRefused_();
        return sock_ != nullptr && !scope_->Cancelled();
      },
      kReadBufferBytes);
  // The socket is also the context object, so the connection ends with it.
  QObject::connect(sock_.get(), &QUdpSocket::errorOccurred, sock_.get(),
                   [this](QAbstractSocket::SocketError) {
                     if (scope_->Cancelled()) return;
                     clilog::Logf("Control read error: %v",
                                  Error::New(sock_->errorString().toStdString()));
                   });
  reader_->Start();  // and whatever arrived already
}

Result<void> ControlLink::writeDatagram(ByteView datagram) {
  // Only the socket's presence is tested here; the senders in this class check Dialed first.
  if (!sock_) return ErrControlNotDialed;
  if (batch_) batch_->Flush();  // gathered datagrams were written first
  std::string why;
  int code = 0;
  const qint64 n =
      WriteSocket(*sock_, datagram.data(), static_cast<qint64>(datagram.size()), why, &code);
  if (n != static_cast<qint64>(datagram.size())) {
    if (IsRefusalCode(code) && onRefused_) onRefused_();
    return Error::New("write udp: " + why);
  }
  return {};
}

Result<void> ControlLink::sendV2Control(const Packet& pkt) {
  if (!Dialed()) return ErrControlNotDialed;
  // The envelope carries the packet's own SessionID, whereas tunnel data and the goodbye use
  // sessionID_.
  return writeDatagram(EncodeEnvelope(Envelope{pkt.Type, pkt.SessionID, TunnelIDControl, pkt.Payload}));
}

Result<std::size_t> ControlLink::sendV2TunnelData(std::uint16_t tunnelID, ByteView payload) {
  if (!Dialed()) return ErrTunnelDataNotDialed;
  // One buffer for every send: the video path writes a datagram per packet.
  sendBuf_.resize(HeaderSizeV2 + payload.size());
  // Only the low byte of the tunnel id is sent: 0x0102 goes out as 2.
  auto n = EncodeEnvelope(
      Envelope{TypeTunnelData, sessionID_, static_cast<std::uint8_t>(tunnelID & 0xFF), payload},
      sendBuf_);
  if (!n) return n.error();
  const ByteView d(sendBuf_.data(), *n);
  if (auto r = writeDatagram(d); !r) return r.error();
  // Reached only after a complete write, so failed sends are not counted.
  tunnelBytesToServer_ += d.size();
  return d.size();
}

Result<std::size_t> ControlLink::gatherV2TunnelData(std::uint16_t tunnelID, ByteView payload) {
  if (!batch_ || !UDPSendBatch::Gathering()) return sendV2TunnelData(tunnelID, payload);
  if (!Dialed()) return ErrTunnelDataNotDialed;
  const std::span<std::uint8_t> room = batch_->Reserve(HeaderSizeV2 + payload.size());
  // Without room the datagram is written directly; writeDatagram flushes the batch first, which
  // keeps it behind those already gathered.
  if (room.empty()) return sendV2TunnelData(tunnelID, payload);
  auto n = EncodeEnvelope(
      Envelope{TypeTunnelData, sessionID_, static_cast<std::uint8_t>(tunnelID & 0xFF), payload},
      room);
  if (!n) return n.error();
  batch_->Commit(*n);
  // This size means the envelope was queued, not that the socket took it.
  return *n;
}

std::uint64_t ControlLink::tunnelBytesToServer() const {
  // The sums do not overlap: a send is counted either here or by the batch.
  return tunnelBytesToServer_ + (batch_ ? batch_->SentBytes() : 0);
}

void ControlLink::WriteRepeated(const ScopePtr& until, Bytes datagram, int times,
                                std::chrono::milliseconds gap,
                                std::function<void(int n, const Error& err)> onError) {
  if (!sock_) return;
  auto write = std::make_shared<std::function<void(int)>>();
  std::weak_ptr<Scope> weakScope = until;
  // A strong pointer inside the closure would form a cycle and never be freed, so only the pending
  // timer holds one.
  std::weak_ptr<std::function<void(int)>> self = write;
  auto bytes = std::make_shared<const Bytes>(std::move(datagram));
  *write = [this, weakScope, self, bytes, times, gap, onError = std::move(onError)](int n) {
    auto scope = weakScope.lock();
    if (!scope || scope->Cancelled()) return;
    // A turn that finds the link not dialed writes nothing but still uses up its number.
    if (Dialed()) {
      if (auto r = writeDatagram(*bytes); !r && onError) onError(n, r.error());
    }
    // With times = 3 and a gap of 100 ms, writes fall at about 0, 100 and 200 ms, and the third
    // sets no timer.
    if (n >= times) return;
    if (auto next = self.lock()) {
      QTimer::singleShot(gap, sock_.get(), [next, n] { (*next)(n + 1); });
    }
  };
  // The chain keeps itself alive through its pending timer; the socket's end stops it.
  QTimer::singleShot(0, sock_.get(), [write] { (*write)(1); });
}

// Has to come before Close: once the socket is aborted, Dialed is false and nothing is sent.
void ControlLink::SendBye() {
  if (!Dialed()) return;
  // A UDP write does not block, so there is no write deadline to bound.
  const Bytes reason{DisconnectReasonUserQuit};
  (void)writeDatagram(EncodeEnvelope(Envelope{TypeDisconnect, sessionID_, TunnelIDControl, reason}));
}

void ControlLink::Close() {
  // Flushed first, since an aborted socket can no longer send what was gathered.
  if (batch_) batch_->Flush();
  if (reader_) reader_->Stop();
  // Aborted rather than deleted, because a handler may call Close while the reader's callback is
  // still running on this socket.
  if (sock_) sock_->abort();
}

}  // namespace quibo::protocol
