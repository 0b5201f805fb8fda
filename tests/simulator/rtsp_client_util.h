/*
 * Lets a test talk RTSP to the real camera emitter over loopback. The client polls: each wait
 * moves the bytes that have arrived from the socket into a message reader, which yields answer
 * heads and counts interleaved frames. The emitter runs on its own thread and reports through
 * hooks that copy its state under a mutex, where the test thread reads it. Stopping the emitter
 * comes before the destruction of that shared state.
 */
#pragma once

// A scripted RTSP client on the test thread, and the camera emitter on a thread of its own.

#include <QTcpSocket>
#include <mutex>
#include <optional>
#include <string>

#include "rtsp/message_reader.h"
#include "simulator/camera_sim.h"
#include "sim_test_util.h"
#include "support/tools.h"

namespace quibo::simulator::testing {

class ScriptClient {
 public:
  bool Connect(quint16 port) {
    sock_.connectToHost(QHostAddress::LocalHost, port);
    return testsupport::WaitUntil([this] { return sock_.state() == QAbstractSocket::ConnectedState; });
  }
  // Queues the bytes in the socket without waiting for them to leave; the waits of the other
  // methods give them time.
  void Send(const std::string& bytes) { sock_.write(bytes.data(), static_cast<qint64>(bytes.size())); }
  // The next answer's head (its body skipped, interleaved frames counted), or none after ms.
  std::optional<rtsp::MessageHead> Read(int ms = 10000) {
    std::optional<rtsp::MessageHead> got;
    testsupport::WaitUntil([&] {
      pump();
      auto h = reader_.Next();
      if (h && *h) got = **h;
      // Ends on a head or on a reader error. An error and a timeout both return none, so failing
      // tests print Raw() to tell them apart.
      return got.has_value() || !h;
    }, ms);
    return got;
  }
  // Waits until the server closed the connection.
  bool WaitClosed(int ms = 10000) {
    return testsupport::WaitUntil([this] {
      pump();
      return sock_.state() == QAbstractSocket::UnconnectedState;
    }, ms);
  }
  // The reader counts frames while it looks for the next head, hence the call to Next(). A head
  // found here is dropped, so expected answers must be read first.
  std::uint64_t Frames() {
    pump();
    (void)reader_.Next();
    return reader_.SkippedFrames();
  }
  const std::string& Raw() const { return raw_; }
  QTcpSocket& Socket() { return sock_; }

 private:
  void pump() {
    const QByteArray b = sock_.readAll();
    // raw_ keeps a bounded sample: up to 4096 bytes of each read, and nothing more once it holds
    // 65536. A read of 10000 bytes adds 4096 here, while the reader below gets all 10000.
    if (raw_.size() < 65536) raw_.append(b.constData(), static_cast<std::size_t>(std::min<qsizetype>(b.size(), 4096)));
    reader_.Append(std::string_view(b.constData(), static_cast<std::size_t>(b.size())));
  }
  QTcpSocket sock_;
  rtsp::MessageReader reader_{true};
  std::string raw_;
};

// runCameraSim on a Runner with a short pause; Status() is the server's latest snapshot.
class CameraRun {
 public:
  explicit CameraRun(std::chrono::nanoseconds pause = std::chrono::milliseconds(2),
                     CameraSimOptions opts = {}) {
    // pause and the hook below replace whatever the caller set in these two options; the caller's
    // onSent is kept and called from the wrapper.
    opts.picturePause = pause;
    opts.onListening = [this](const std::string& a) { run_.SetListening(a); };
    auto user = opts.onSent;
    opts.onSent = [this, user](ByteView nal, std::uint64_t pts, const RTSPServer& srv) {
      // Runs on the camera's thread. The lock is still held while the user's hook runs, so that
      // hook must not call Status() or Listener() on this object.
      std::lock_guard lock(mu_);
      status_ = srv.Status();
      listener_ = srv.Listener();
      if (user) user(nal, pts, srv);
    };
    run_.Start([opts](const ScopePtr& s) { return runCameraSim(s, "127.0.0.1:0", opts); });
    port_ = run_.Port();
  }
  // The hooks use mu_, status_ and listener_, which are destroyed before run_ because they are
  // declared after it. The thread must have stopped by then.
  ~CameraRun() { run_.Stop(); }
  CameraRun(const CameraRun&) = delete;
  CameraRun& operator=(const CameraRun&) = delete;
  quint16 Port() const { return port_; }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  QString Url(const char* path = "/stream") const {
    return QString::fromStdString("rtsp://" + HostPort() + path);
  }
  RTSPServerStatus Status() {
    std::lock_guard lock(mu_);
    return status_;
  }
  // Null until the first unit was sent. The object belongs to the camera's thread, so tests act on
  // it through QMetaObject::invokeMethod.
  QTcpServer* Listener() {
    std::lock_guard lock(mu_);
    return listener_;
  }
  Runner& run() { return run_; }

 private:
  Runner run_;
  quint16 port_ = 0;
  std::mutex mu_;
  RTSPServerStatus status_;
  QTcpServer* listener_ = nullptr;
};

}  // namespace quibo::simulator::testing
