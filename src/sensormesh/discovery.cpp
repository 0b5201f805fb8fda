/*
 * Finds the radio gateway by trying serial ports one after another. A scan lists the system's
 * ports, keeps those whose names look like serial devices and gives each a probe on its own
 * thread, which opens the port, sends two commands and listens for a recognised reply. The probe
 * results are then reduced to one outcome, which can be turned into text for the user. Scanning
 * stops at the first port that answers, so later ports are not opened.
 */
#include <QSerialPort>
#include <QSerialPortInfo>
#include <QSysInfo>
#include <QThread>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "clilog/format.h"
#include "sensormesh/commands.h"
#include "sensormesh/serial.h"

namespace quibo::sensormesh {
namespace {

// Upper bound of one read; a longer burst is picked up by the next pass of the probe loop.
constexpr qint64 kProbeReadSize = 512;

Result<std::vector<std::string>> systemPorts() {
  std::vector<std::string> names;
  for (const auto& info : QSerialPortInfo::availablePorts()) {
    names.push_back(serialPortLocation(info.portName().toStdString(), info.systemLocation().toStdString()));
  }
  return names;
}

// The timeout covers each wait, not the whole write. A wait that merely times out still counts as
// success, so the probe goes on to listen; a short write or another port error ends it.
bool writeAll(QSerialPort& sp, const Bytes& b, std::chrono::milliseconds timeout) {
  if (sp.write(reinterpret_cast<const char*>(b.data()), static_cast<qint64>(b.size())) !=
      static_cast<qint64>(b.size())) {
    return false;
  }
  while (sp.bytesToWrite() > 0) {
    if (!sp.waitForBytesWritten(static_cast<int>(timeout.count()))) {
      return sp.error() == QSerialPort::TimeoutError || sp.error() == QSerialPort::NoError;
    }
  }
  return true;
}

}  // namespace

// A case-sensitive substring match anywhere in the name: "/dev/ttyACM0" and "COM3" pass,
// "/dev/ttyS0" does not and is never opened by a scan.
bool looksLikeSerialDevice(const std::string& name) {
  for (const char* s : {"usbmodem", "usbserial", "ttyUSB", "ttyACM", "COM"}) {
    if (name.find(s) != std::string::npos) return true;
  }
  return false;
}

// A system location that is a path wins, as in "/dev/ttyUSB0". Otherwise the short name is used,
// so "COM3" is chosen over "\\.\COM3"; the location is the fallback when the short name is empty.
std::string serialPortLocation(const std::string& portName, const std::string& systemLocation) {
  if (!systemLocation.empty() && systemLocation.front() == '/') return systemLocation;
  return portName.empty() ? systemLocation : portName;
}

// Blocks the calling thread. The result separates three stages that classifyScan relies on: not
// opened (openErr set), opened but silent, and responded.
portProbe probePort(const std::string& port, const ScanConfig& cfg) {
  portProbe pr;
  pr.port = port;
  auto opened = cfg.Open ? cfg.Open(port, cfg.Baud) : OpenSerialPort(port, cfg.Baud);
  if (!opened) {
    pr.permissionDenied = isPermissionDenied(opened.error());
    pr.openErr = opened.error();
    return pr;
  }
  pr.opened = true;
  std::unique_ptr<QSerialPort> sp = std::move(*opened);
  // A failed write leaves opened true and responded false, so the port is later classed as giving
  // no response.
  if (!writeAll(*sp, cmdAppStart(appNameProbe), cfg.ReadTimeout) ||
      !writeAll(*sp, cmdDeviceQuery(), cfg.ReadTimeout)) {
    return pr;
  }
  // Kept outside the loop because one read may end in the middle of a frame.
  Deframer d = NewDeframer();
  const auto deadline = cfg.Clk->Now() + cfg.Window;
  while (cfg.Clk->Now() < deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - cfg.Clk->Now());
    // With a 200 ms read timeout and 50 ms left, the wait is 50 ms. The floor of 1 ms matters
    // because the remainder can round to 0 or turn negative, and Qt takes -1 as waiting without
    // limit.
    const auto wait = std::max(std::chrono::milliseconds(1), std::min(cfg.ReadTimeout, left));
    if (sp->bytesAvailable() == 0 && !sp->waitForReadyRead(static_cast<int>(wait.count()))) {
      if (sp->error() != QSerialPort::TimeoutError && sp->error() != QSerialPort::NoError) return pr;
      sp->clearError();
      continue;
    }
    const QByteArray got = sp->read(kProbeReadSize);
    for (const Frame& f : d.Push(AsBytes(std::string_view(got.constData(), static_cast<std::size_t>(got.size()))))) {
      // Other frame types are passed over, since the radio may send unrelated traffic before its
      // reply.
      if (f.Type == pktSelfInfo || f.Type == pktDeviceInfo) {
        pr.responded = true;
        return pr;
      }
    }
  }
  return pr;
}

namespace {

// probePort on a thread of its own, waited for at most OpenLimit beyond the probe's own time.
// An open that never returns (under wine a COM port that maps to a serial device with nothing
// behind it) is left behind and reported as an open failure; its thread ends, with the copy of
// cfg it holds, whenever the open does.
portProbe probePortWithin(const std::string& port, const ScanConfig& cfg) {
  // Shared by the caller and the thread, so a thread that finishes after the caller has given up
  // still has somewhere to write.
  struct outcome {
    std::mutex mu;
    std::condition_variable done;
    std::optional<portProbe> probe;
  };
  auto out = std::make_shared<outcome>();
  // A QThread, as the port's notifiers need.
  QThread* t = QThread::create([out, port, cfg] {
    // The probe runs without the lock, which is taken just to publish the result; holding it here
    // would block the caller beyond its limit.
    portProbe pr = probePort(port, cfg);
    std::lock_guard lock(out->mu);
    out->probe = std::move(pr);
    out->done.notify_all();
  });
  t->start();
  // Two read timeouts allow for the two command writes. With an open limit of 3000 ms, a window of
  // 2000 ms and a read timeout of 200 ms, the limit is 5400 ms.
  const auto limit = cfg.OpenLimit + cfg.Window + 2 * cfg.ReadTimeout;
  {
    std::unique_lock lock(out->mu);
    if (out->done.wait_for(lock, limit, [&] { return out->probe.has_value(); })) {
      lock.unlock();
      // A QThread must have finished before it is deleted. After this wait nothing else writes the
      // probe, so it can be read without the lock.
      t->wait();
      delete t;
      return *out->probe;
    }
  }
  // The stuck thread and its small record stay behind for the rest of the process.
  portProbe pr;
  pr.port = port;
  pr.openErr = Error::New(clilog::Format("open %s: no answer from the port within %d ms", port,
                                         static_cast<long long>(limit.count())),
                          &ErrPortOpen);
  return pr;
}

}  // namespace

// The order of the loops is the ranking: a reply, then denied permission, then a silent port, then
// a failed open. If COM3 fails to open and COM4 opens silently, the answer is ScanNoResponse for
// COM4. Within a rank the earliest probe wins.
GatewayScan classifyScan(const std::vector<portProbe>& probes) {
  if (probes.empty()) return {ScanNoPorts, "", std::nullopt};
  for (const auto& p : probes)
    if (p.responded) return {ScanFound, p.port, std::nullopt};
  for (const auto& p : probes)
    if (p.permissionDenied) return {ScanPermissionDenied, p.port, p.openErr};
  for (const auto& p : probes)
    if (p.opened) return {ScanNoResponse, p.port, std::nullopt};
  for (const auto& p : probes)
    if (p.openErr) return {ScanOpenFailed, p.port, p.openErr};
  return {ScanNoPorts, "", std::nullopt};
}

GatewayScan scanForGateway(const ScanConfig& cfg) {
  auto names = cfg.ListPorts ? cfg.ListPorts() : systemPorts();
  // A failed listing is reported as a failed open with an empty port name.
  if (!names) return {ScanOpenFailed, "", names.error()};
  std::vector<portProbe> probes;
  for (const auto& name : *names) {
    if (!looksLikeSerialDevice(name)) continue;
    probes.push_back(probePortWithin(name, cfg));
    if (probes.back().responded) break;
  }
  return classifyScan(probes);
}

GatewayScan ScanForGateway(int baud) {
  ScanConfig cfg;
  cfg.Baud = baud;
  return scanForGateway(cfg);
}

std::string DetectGatewayPort(int baud) {
  const GatewayScan s = ScanForGateway(baud);
  return s.Outcome == ScanFound ? s.Port : std::string();
}

// ScanFound has no message and gives an empty string through the default case.
std::string gatewayScanMessage(const GatewayScan& scan, const std::string& system) {
  using clilog::Format;
  switch (scan.Outcome) {
    case ScanNoPorts: return "No gateway detected — check the USB cable/connection.";
    case ScanPermissionDenied:
      if (system == "linux") {
        return Format(
            "Gateway found at %s but permission denied. Add your user to the dialout group: sudo "
            "usermod -aG dialout $USER, then log out and back in. (Quick one-off: sudo chmod 666 %s.)",
            scan.Port, scan.Port);
      }
      return Format("Gateway found at %s but permission denied — check the serial port's access permissions.",
                    scan.Port);
    case ScanNoResponse: return "Gateway port opened but no valid response — check the gateway firmware.";
    case ScanOpenFailed:
      if (scan.Err) return Format("Gateway found at %s but could not be opened: %v.", scan.Port, *scan.Err);
      return Format("Gateway found at %s but could not be opened.", scan.Port);
    default: return "";
  }
}

std::string GatewayScanMessage(const GatewayScan& scan) {
  std::string system = QSysInfo::kernelType().toStdString();
  if (system == "winnt") system = "windows";
  return gatewayScanMessage(scan, system);
}

}  // namespace quibo::sensormesh
