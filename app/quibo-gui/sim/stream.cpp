/*
 * Builds the pads' MAVLink frames and sends them over a connected UDP socket that is listed with
 * OwnSenders while open. A held pad runs a timer for active frames until its scope is cancelled,
 * then a second timer spaces the stop frames and ends the event loop. One-shot commands skip the
 * loop and sleep between frames, so both senders block the calling thread until they finish.
 */
#include "quibo-gui/sim/stream.h"

#include <QEventLoop>
#include <QTimer>
#include <QUdpSocket>
#include <thread>

#include "clilog/clilog.h"
#include "quibo-gui/shell/own_senders.h"
#include "simulator/address.h"
#include "simulator/gcs_frames.h"

namespace quibo::gui {
namespace {

constexpr std::uint8_t kTargetSystem = 1;
constexpr std::uint16_t kDoDigicamControl = 203;
// Also the length of a one-shot burst.
constexpr int kStopFrames = 3;

void writeFrame(QUdpSocket& sock, const Bytes& f) {
  sock.write(reinterpret_cast<const char*>(f.data()), static_cast<qint64>(f.size()));
}

// A pad's UDP socket, noted in own from the connect until it is closed.
class padSocket {
 public:
  padSocket(std::unique_ptr<QUdpSocket> sock, OwnSenders* own) : sock_(std::move(sock)), own_(own) {
    if (!own_) return;
    host_ = sock_->localAddress();
    // A system that reports no source for a connected socket sends to loopback from loopback.
    if (host_.isNull() || host_ == QHostAddress::AnyIPv4 || host_ == QHostAddress::AnyIPv6) {
      host_ = sock_->peerAddress();
    }
    port_ = sock_->localPort();
    own_->Add(host_, port_);
  }
  ~padSocket() {
    // Closing comes first, so the entry stays listed for as long as the socket is open. Removal
    // uses the saved host and port because closing clears the socket's own.
    sock_->close();
    if (own_) own_->Remove(host_, port_);
  }
  padSocket(const padSocket&) = delete;
  padSocket& operator=(const padSocket&) = delete;

  QUdpSocket& udp() const { return *sock_; }

 private:
  std::unique_ptr<QUdpSocket> sock_;
  OwnSenders* own_;
  QHostAddress host_;
  quint16 port_ = 0;
};

// A UDP socket connected to address; null when the address does not resolve (silently) or the
// connect fails (logged with the prefix). Connecting binds it: its source address is known
// before the first write.
std::unique_ptr<padSocket> dial(const std::string& address, const char* what, OwnSenders* own) {
  Result<simulator::detail::sockAddr> to = simulator::detail::resolveAddr(address);
  if (!to) return nullptr;
  auto sock = std::make_unique<QUdpSocket>();
  sock->connectToHost(to->host, to->port);
  // Connecting UDP needs no handshake, so the state can be checked straight away.
  if (sock->state() != QAbstractSocket::ConnectedState) {
    clilog::Logf("%s dial: %v", what, Error::New(sock->errorString().toStdString()));
    return nullptr;
  }
  return std::make_unique<padSocket>(std::move(sock), own);
}

}  // namespace

frameBuilder manualFrame(std::int16_t x, std::int16_t y, std::int16_t z, std::int16_t r) {
  return [=](std::uint8_t seq) {
    return simulator::BuildManualControl(x, y, z, r, 0, kTargetSystem, seq);
  };
}

frameBuilder digicamFrame(float p1, float p2, float p3, float p4) {
  return [=](std::uint8_t seq) {
    return simulator::BuildCommandLong(kDoDigicamControl, p1, p2, p3, p4, 0, 0, 0, kTargetSystem,
                                       0, 0, seq);
  };
}

void streamMavFrames(const ScopePtr& scope, const std::string& address, const frameBuilder& active,
                     const frameBuilder& stop, streamTiming timing, OwnSenders* own) {
  std::unique_ptr<padSocket> sock = dial(address, "mavstream", own);
  if (!sock) return;

  // Active and stop frames share this counter, which wraps from 255 to 0. A hold of 100 ms sends
  // active frames 0 and 1 at 40 and 80 ms, then stop frames 2, 3 and 4.
  std::uint8_t seq = 0;
  int stopsLeft = kStopFrames;
  QEventLoop loop;
  QTimer tick;
  tick.setTimerType(Qt::PreciseTimer);
  tick.setInterval(timing.period);
  QObject::connect(&tick, &QTimer::timeout, &loop, [&] { writeFrame(sock->udp(), active(seq++)); });
  QTimer gap;
  gap.setTimerType(Qt::PreciseTimer);
  gap.setSingleShot(true);
  gap.setInterval(timing.stopGap);
  // Each call sends one stop frame and rearms the gap timer. The fourth finds none left and quits,
  // so the last frame also gets its gap before the socket closes.
  auto sendStop = [&] {
    if (stopsLeft == 0) {
      loop.quit();
      return;
    }
    --stopsLeft;
    writeFrame(sock->udp(), stop(seq++));
    gap.start();
  };
  QObject::connect(&gap, &QTimer::timeout, &loop, sendStop);

  bool ended = false;
  const Scope::HookID hook = scope->OnCancel([&] {
    ended = true;
    tick.stop();
    sendStop();
  });
  // A very short press may cancel the scope before the hook is set. If the hook has already run by
  // here, the ticker must stay off and just the stop frames go out.
  if (!ended) tick.start();
  loop.exec();
  // The hook refers to locals of this function, so it must not outlive the call.
  if (hook != 0) scope->RemoveHook(hook);
}

bool sendDigicamBurst(const std::string& address, const char* what, float p1, float p2,
                      std::chrono::milliseconds pause, OwnSenders* own) {
  std::unique_ptr<padSocket> sock = dial(address, what, own);
  if (!sock) return false;
  for (std::uint8_t seq = 0; seq < kStopFrames; ++seq) {
    writeFrame(sock->udp(), simulator::BuildCommandLongFromComp(simulator::gcsCompID, kDoDigicamControl,
                                                          p1, p2, 0, 0, 0, 0, 0, kTargetSystem, 0,
                                                          0, seq));
    std::this_thread::sleep_for(pause);
  }
  return true;
}

}  // namespace quibo::gui
