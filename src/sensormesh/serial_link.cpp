/*
 * Runs one serial link to its end on the calling thread: bytes from the port become frames for the
 * callback, while the link made by StartLink writes back through the same port. A port error, a
 * failed write or a cancelled stop each go through linkEnd::finish, which keeps the first error
 * and quits the local event loop. The link is torn down before the port, because its write
 * function holds a raw pointer to it.
 */
#include <QEventLoop>
#include <QSerialPort>

#include "clilog/format.h"
#include "sensormesh/link.h"
#include "sensormesh/log.h"
#include "sensormesh/serial.h"

namespace quibo::sensormesh {
namespace {

constexpr qint64 kReadBuffer = 1024;

// The end of one serial link: the first reason wins and quits its loop.
struct linkEnd {
  QEventLoop loop;
  std::optional<Error> err;
  void finish(Error e) {
    if (err) return;
    err = std::move(e);
    loop.quit();
  }
};

}  // namespace

Error RunSerialStop(const std::string& port, int baud, Model& m, FrameCallback onFrame, ScopePtr stop,
                    SerialLinkOptions opts) {
  auto opened = opts.Open ? opts.Open(port, baud) : OpenSerialPort(port, baud);
  if (!opened) return opened.error();
  std::unique_ptr<QSerialPort> sp = std::move(*opened);
  auto end = std::make_shared<linkEnd>();

  Deframer deframer(*opts.Clk);
  std::vector<Frame> frames;
  QObject::connect(sp.get(), &QSerialPort::readyRead, sp.get(), [&] {
    char buf[kReadBuffer];
    // Drains the port, as one signal may stand for many bytes: 2500 waiting bytes can take reads
    // of 1024, 1024 and 452.
    for (;;) {
      const qint64 n = sp->read(buf, sizeof buf);
      if (n <= 0) break;
      frames.clear();
      deframer.PushInto(ByteView(reinterpret_cast<const std::uint8_t*>(buf), static_cast<std::size_t>(n)),
                        frames);
      for (const Frame& f : frames) {
        if (onFrame) onFrame(f);
      }
    }
  });
  QObject::connect(sp.get(), &QSerialPort::errorOccurred, sp.get(), [&, end](QSerialPort::SerialPortError e) {
    // The signal is also emitted with NoError when an error is cleared.
    if (e == QSerialPort::NoError) return;
    end->finish(Error::New(clilog::Format("serial %s: %s", port, sp->errorString().toStdString()), &ErrPortIO));
  });

  std::unique_ptr<LinkLoop> loop = NewQtLinkLoop();
  LinkConfig cfg;
  cfg.M = &m;
  cfg.Loop = loop.get();
  cfg.Clk = opts.Clk;
  if (opts.Queue != nullptr) cfg.Queue = opts.Queue;
  cfg.HostDrive = opts.HostDrive.value_or(hostDriveFromEnv());
  QSerialPort* raw = sp.get();
  cfg.Write = [raw, port](const Bytes& b, std::function<void(Result<void>)> done) {
    const qint64 n = raw->write(reinterpret_cast<const char*>(b.data()), static_cast<qint64>(b.size()));
    // Success means Qt took all bytes into its write buffer, not that they were sent; a later
    // failure arrives through errorOccurred.
    if (n != static_cast<qint64>(b.size())) {
      done(Error::New(clilog::Format("write %s: %s", port, raw->errorString().toStdString()), &ErrPortIO));
      return;
    }
    done({});
  };
  cfg.OnWriteError = [end](const Error& e) { end->finish(e); };
  auto link = StartLink(std::move(cfg));
  if (!link) return link.error();

  Scope::HookID hook = 0;
  if (stop) hook = stop->OnCancel([end] { end->finish(ErrLinkStopped); });
  // quit() has no effect on a loop that is not yet running, so an end reached during setup must
  // skip exec(). Past this line err is set.
  if (!end->err) end->loop.exec();
  if (stop && hook != 0) stop->RemoveHook(hook);

  link->reset();
  // The handlers use locals that are destroyed before sp, so they are cut off before close() can
  // raise another signal.
  QObject::disconnect(sp.get(), nullptr, nullptr, nullptr);
  sp->close();
  return *end->err;
}

}  // namespace quibo::sensormesh
