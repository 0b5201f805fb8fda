/*
 * Joins two pseudo-terminals through a socat process and plays a radio on one of them. FakeRadio
 * keeps its serial port on a thread of its own: incoming bytes gather in a buffer, are cut into
 * commands, recorded under a mutex and then answered by command code. Test threads reach the port
 * only through calls invoked on that thread's context object, and read the recorded commands under
 * the mutex. The pair must exist before a FakeRadio opens its path, as the port is opened once, in
 * the constructor.
 */
#include "support/fake_radio.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QSerialPort>
#include <QThread>
#include <QTimer>
#include <chrono>
#include <sstream>
#include <utility>

namespace quibo::testsupport {

SocatPty::SocatPty(std::string hostName) : hostName_(std::move(hostName)) {
  if (!dir_.isValid()) {
    error_ = "no temporary folder";
    return;
  }
  if (UnderWine()) {
    // Seen: socat makes both links, silently, and for 20 s the Windows side sees neither.
    error_ = "under wine a Windows program sees no file for socat's links to Linux pseudo-terminals";
    return;
  }
  const QString host = QString::fromStdString(HostPath()), radio = dir_.filePath("radio0");
  // socat names the links by the Linux side's names.
  const QString linuxDir = LinuxPathOf(dir_.path());
  // Raw mode without echo keeps the terminals from altering binary frames or sending them back to
  // their writer.
  if (!proc_.Start("socat", {"pty,raw,echo=0,link=" + linuxDir + "/" + QString::fromStdString(hostName_),
                             "pty,raw,echo=0,link=" + linuxDir + "/radio0"})) {
    error_ = "socat did not start: " + proc_.Error().toStdString();
    return;
  }
  QDeadlineTimer deadline(20000);
  while (!deadline.hasExpired()) {
    if (QFileInfo::exists(host) && QFileInfo::exists(radio)) {
      ok_ = true;
      return;
    }
    // Serves as the pause between looks at the folder, and ends the wait early if socat has
    // exited, so its output can go into the error.
    if (proc_.WaitForFinished(20)) break;
  }
  error_ = "socat made no links: " + (proc_.Stdout() + proc_.Stderr()).toStdString();
}

SocatPty::~SocatPty() { Kill(); }

std::string SocatPty::HostPath() const {
  return dir_.filePath(QString::fromStdString(hostName_)).toStdString();
}
std::string SocatPty::RadioPath() const { return dir_.filePath("radio0").toStdString(); }

void SocatPty::Kill() { proc_.Kill(); }

FakeRadio::FakeRadio(const std::string& path, FakeRadioConfig cfg) : cfg_(std::move(cfg)) {
  if (cfg_.selfInfo.empty()) cfg_.selfInfo = meshframes::SelfInfo({});
  if (cfg_.deviceInfo.empty()) cfg_.deviceInfo = meshframes::DeviceInfo(9, "FakeRadio", "1 Jan 2026", "v1.13");
  thread_ = new QThread;
  ctx_ = new QObject;
  // Callbacks with ctx_ as their context run on thread_. The port is created inside such a call so
  // that it belongs to that thread too.
  ctx_->moveToThread(thread_);
  thread_->start();
  // Blocking until the lambda is done means opened_ and openError_ are settled before the
  // constructor returns, so their getters need no lock.
  QMetaObject::invokeMethod(
      ctx_,
      [this, path] {
        port_ = new QSerialPort(ctx_);
        port_->setPortName(QString::fromStdString(path));
        port_->setBaudRate(115200);
        if (!port_->open(QIODevice::ReadWrite)) {
          openError_ = port_->errorString().toStdString();
          return;
        }
        opened_ = true;
        QObject::connect(port_, &QSerialPort::readyRead, ctx_, [this] { onBytes(port_->readAll()); });
      },
      Qt::BlockingQueuedConnection);
}

FakeRadio::~FakeRadio() {
  // Must come before quit(), since the blocking call needs a running event loop. Deleting ctx_ on
  // its own thread also deletes the port, its child, and cancels delayed answers that use it as
  // context.
  QMetaObject::invokeMethod(ctx_, [this] { delete ctx_; }, Qt::BlockingQueuedConnection);
  thread_->quit();
  thread_->wait();
  delete thread_;
}

void FakeRadio::Push(const Bytes& payload) { PushRaw(meshframes::Wire(payload)); }

void FakeRadio::PushRaw(const Bytes& bytes) {
  // From another thread this is queued and returns before the write, so the lambda carries its own
  // copy of the bytes.
  QMetaObject::invokeMethod(ctx_, [this, bytes] {
    if (port_ != nullptr && port_->isOpen()) {
      port_->write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
    }
  });
}

void FakeRadio::onBytes(const QByteArray& b) {
  // A read may end inside a command or hold several, so leftovers stay in in_ and the loop runs
  // until no whole command remains.
  in_.insert(in_.end(), b.begin(), b.end());
  // Frames start with '<'; anything else is a text line up to CR LF.
  for (;;) {
    if (in_.empty()) return;
    Bytes cmd;
    if (in_[0] == '<') {
      if (in_.size() < 3) return;
      // Low byte first: length bytes 05 01 give 5 + 256 = 261, so the frame is complete at 264
      // bytes.
      const std::size_t len = in_[1] | (in_[2] << 8);
      if (in_.size() < 3 + len) return;
      cmd.assign(in_.begin() + 3, in_.begin() + 3 + static_cast<std::ptrdiff_t>(len));
      in_.erase(in_.begin(), in_.begin() + 3 + static_cast<std::ptrdiff_t>(len));
    } else {
      std::size_t i = 0;
      while (i + 1 < in_.size() && !(in_[i] == '\r' && in_[i + 1] == '\n')) ++i;
      // No CR LF yet, so the bytes stay for the next read. For "ver" CR LF, i stops at 3 and five
      // bytes are removed.
      if (i + 1 >= in_.size()) return;
      cmd.assign(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(i));
      in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(i + 2));
    }
    {
      std::lock_guard lock(mu_);
      commands_.push_back(cmd);
    }
    cv_.notify_all();
    // An empty frame or blank line is recorded but not answered, because answer() reads cmd[0].
    // The mutex is already free here.
    if (!cmd.empty()) answer(cmd);
  }
}

void FakeRadio::answer(const Bytes& cmd) {
  using A = FakeRadioConfig::Answer;
  if (cfg_.answer == A::Silent) return;
  const std::uint8_t code = cmd[0];
  if (code == 0x01) {
    sendLater(cfg_.answer == A::SelfInfo ? cfg_.selfInfo : meshframes::Ok());
    return;
  }
  if (code == 0x16) {
    sendLater(cfg_.answer == A::OkOnly ? meshframes::Ok() : cfg_.deviceInfo);
    return;
  }
  // Looked up after 0x01 and 0x16, so entries for those two codes have no effect. An entry with an
  // empty list leaves the command unanswered.
  if (auto it = cfg_.replies.find(code); it != cfg_.replies.end()) {
    for (const auto& p : it->second) sendLater(p);
    return;
  }
  sendLater(meshframes::Ok());
}

void FakeRadio::sendLater(Bytes payload) {
  const Bytes w = meshframes::Wire(payload);
  auto send = [this, w] {
    if (port_ != nullptr && port_->isOpen()) port_->write(reinterpret_cast<const char*>(w.data()), static_cast<qint64>(w.size()));
  };
  if (cfg_.answerDelayMs > 0) {
    // Each frame gets its own timer from now, so the frames of one reply share the same delay
    // instead of adding theirs up.
    QTimer::singleShot(std::chrono::milliseconds(cfg_.answerDelayMs), ctx_, send);
  } else {
    send();
  }
}

std::vector<Bytes> FakeRadio::Commands() const {
  std::lock_guard lock(mu_);
  return commands_;
}

bool FakeRadio::WaitForCommands(const std::function<bool(const std::vector<Bytes>&)>& pred, int timeoutMs) const {
  std::unique_lock lock(mu_);
  // The predicate runs with mu_ held, so it must look only at the vector it is given; calling
  // Commands() from it would deadlock. On timeout the result is the predicate's last verdict.
  return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return pred(commands_); });
}

std::string FakeRadio::Dump() const {
  std::ostringstream out;
  static const char* hex = "0123456789abcdef";
  for (const auto& c : Commands()) {
    for (auto b : c) out << hex[b >> 4] << hex[b & 15];
    out << '\n';
  }
  return out.str();
}

}  // namespace quibo::testsupport
