/*
 * Runs the drone script as a child process and turns its output, one JSON object per line, into
 * events and frames that a test can wait for and query. Start launches the script and waits for
 * its "ready" line, which carries the port. From then on a timer calls Drain, which parses new
 * output under mu_, and the accessors copy results out under the same lock. Commands go the other
 * way, as text lines on the script's input. Between Start and Stop new output arrives through that
 * timer, so a test has to keep the starting thread's event loop running, as WaitFor does.
 */
#include "support/mavlink_drone.h"

#include <QJsonDocument>
#include <QJsonValue>

#include "support/mavlink_peer.h"
#include "support/tools.h"

namespace quibo::testsupport {

namespace {

DroneFrame FrameFromJson(const QJsonObject& o) {
  DroneFrame f;
  f.from = o.value("from").toString();
  f.version = o.value("version").toInt();
  f.msgid = static_cast<std::uint32_t>(o.value("msgid").toInteger());
  f.len = o.value("len").toInt();
  f.seq = o.value("seq").toInt();
  f.sysid = o.value("sysid").toInt();
  f.compid = o.value("compid").toInt();
  f.isSigned = o.value("signed").toBool();
  const QJsonValue crc = o.value("crc_ok");
  // A crc_ok that is not a boolean leaves crcOk empty. An empty value equals neither true nor
  // false, so GcsHeartbeatSeqs and BadCrcCount both pass over such a frame.
  if (crc.isBool()) f.crcOk = crc.toBool();
  f.mavType = o.value("mav_type").toInt(-1);
  f.command = o.value("command").toInt(-1);
  const QByteArray raw = QByteArray::fromHex(o.value("hex").toString().toLatin1());
  f.bytes.assign(raw.begin(), raw.end());
  return f;
}

}  // namespace

MavlinkDrone::~MavlinkDrone() { Stop(); }

bool MavlinkDrone::Start(const QString& relay, std::uint16_t port, int heartbeat_ms,
                         int timeout_ms) {
  // Must come before the clearing below: Stop drains the old process into these same buffers, and
  // its last lines would otherwise show up in the new run.
  Stop();
  {
    std::lock_guard lock(mu_);
    partial_.clear();
    stderr_.clear();
    events_.clear();
    frames_.clear();
  }
  // Zero means "not ready yet" to the wait below; a port left from an earlier run would end that
  // wait at once.
  port_ = 0;
  error_.clear();
  if (!HaveTool("node")) {
    error_ = "node is not installed";
    return false;
  }
  if (!HaveNodeMavlink()) {
    error_ = "node-mavlink is not installed in tests/peers (run scripts/deps)";
    return false;
  }
  proc_ = std::make_unique<LinuxPeer>();
  proc_->SetStreamedInput();
  if (!proc_->Start("node", {PeerScript("drone.mjs"), QString::number(port), relay,
                             QString::number(heartbeat_ms)})) {
    error_ = "drone did not start: " + proc_->Error();
    proc_.reset();
    return false;
  }
  // Its lines are read from its output file by the event loop of this thread.
  read_ = 0;
  poll_ = std::make_unique<QTimer>();
  poll_->setInterval(5);
  // The timer is also the connection's context object, so destroying poll_ ends the calls to
  // Drain.
  QObject::connect(poll_.get(), &QTimer::timeout, poll_.get(), [this] { Drain(); });
  poll_->start();
  // A process that exits early also ends the wait, so a crash is reported without using up the
  // timeout. In that case ready is true with port_ still 0, hence the second test below.
  const bool ready = WaitFor([this] { return port_ != 0 || !proc_->Running(); }, timeout_ms);
  if (!ready || port_ == 0) {
    Drain();
    error_ = QString("drone did not start: %1").arg(QString::fromUtf8(Stderr()));
    Stop();
    return false;
  }
  return true;
}

// Does nothing without a process, so repeated calls and the destructor are harmless. The timer
// goes first, then a last Drain collects what the script printed while ending. The process's error
// output is moved into stderr_ under the same lock that drops proc_, so Stderr() neither loses it
// nor counts it twice.
void MavlinkDrone::Stop() {
  if (!proc_) return;
  if (proc_->Running()) {
    proc_->CloseInput();
    if (!proc_->WaitForFinished(2000)) proc_->Kill();
  }
  poll_.reset();
  Drain();
  std::lock_guard lock(mu_);
  stderr_ += proc_->Stderr();
  proc_.reset();
}

QString MavlinkDrone::HostPort() const { return QString("127.0.0.1:%1").arg(port_.load()); }

QByteArray MavlinkDrone::Stderr() const {
  std::lock_guard lock(mu_);
  return proc_ ? stderr_ + proc_->Stderr() : stderr_;
}

void MavlinkDrone::Drain() {
  if (!proc_) return;
  // read_ is the offset of the first byte not yet taken. A chunk may end in the middle of a line:
  // after {"event":"re the rest stays in partial_ until a later chunk brings the newline.
  const QByteArray chunk = proc_->StdoutFrom(read_);
  read_ += chunk.size();
  std::lock_guard lock(mu_);
  partial_ += chunk;
  for (qsizetype nl = partial_.indexOf('\n'); nl >= 0; nl = partial_.indexOf('\n')) {
    const QByteArray line = partial_.left(nl).trimmed();
    partial_.remove(0, nl + 1);
    if (line.isEmpty()) continue;
    const QJsonDocument doc = QJsonDocument::fromJson(line);
    if (!doc.isObject()) {
      // Output that is not a JSON object is kept with the error text, so it appears in Stderr()
      // and in Start's failure message.
      stderr_ += "unreadable drone line: " + line + "\n";
      continue;
    }
    DroneEvent ev{doc.object().value("event").toString(), doc.object()};
    // Sets the port that Start waits for and is not stored, so Events() and Count() do not report
    // "ready".
    if (ev.kind == "ready") {
      port_ = static_cast<std::uint16_t>(ev.json.value("port").toInt());
      continue;
    }
    // The frame has to be built before the event is moved from on the next line.
    if (ev.kind == "frame") frames_.push_back(FrameFromJson(ev.json));
    events_.push_back(std::move(ev));
  }
}

bool MavlinkDrone::Command(const QByteArray& line) {
  return proc_ && proc_->Write(line + "\n");
}

bool MavlinkDrone::Send(const QString& name, bool v1) {
  return Command("send " + name.toLatin1() + (v1 ? " v1" : ""));
}

// Hex keeps the datagram on one command line even when it holds a newline byte: FD 0A is sent as
// "raw fd0a".
bool MavlinkDrone::SendRaw(ByteView datagram) {
  const QByteArray raw(reinterpret_cast<const char*>(datagram.data()),
                       static_cast<qsizetype>(datagram.size()));
  return Command("raw " + raw.toHex());
}

bool MavlinkDrone::SetTarget(const QString& host_port) {
  return Command("target " + host_port.toLatin1());
}

bool MavlinkDrone::WaitFor(const std::function<bool()>& pred, int timeout_ms) {
  return WaitUntil(pred, timeout_ms);
}

bool MavlinkDrone::WaitForCount(const QString& kind, int n, int timeout_ms) {
  // Count locks mu_ afresh on each check and releases it before returning, so Drain can take the
  // lock between checks.
  return WaitFor([&] { return Count(kind) >= n; }, timeout_ms);
}

std::vector<DroneEvent> MavlinkDrone::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<DroneEvent> MavlinkDrone::Events(const QString& kind) const {
  std::lock_guard lock(mu_);
  std::vector<DroneEvent> out;
  for (const DroneEvent& e : events_) {
    if (e.kind == kind) out.push_back(e);
  }
  return out;
}

int MavlinkDrone::Count(const QString& kind) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const DroneEvent& e : events_) n += e.kind == kind ? 1 : 0;
  return n;
}

std::vector<DroneFrame> MavlinkDrone::Frames() const {
  std::lock_guard lock(mu_);
  return frames_;
}

std::vector<int> MavlinkDrone::GcsHeartbeatSeqs() const {
  constexpr int kTypeGCS = 6;
  std::lock_guard lock(mu_);
  std::vector<int> out;
  for (const DroneFrame& f : frames_) {
    if (f.msgid == 0 && f.crcOk == true && f.mavType == kTypeGCS) out.push_back(f.seq);
  }
  return out;
}

int MavlinkDrone::BadCrcCount() const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const DroneFrame& f : frames_) n += f.crcOk == false ? 1 : 0;
  return n;
}

}  // namespace quibo::testsupport
