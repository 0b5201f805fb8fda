/*
 * Drives a network-namespace rig by running a bash script with subcommands and reading its exit
 * code and output. The constructor clears leftovers and brings the rig up, and the address the
 * script prints becomes the relay host from which the engine host is derived. Later calls either
 * run the script again, enter the namespace directly with setns, or signal the relay process and
 * wait for its answer in the output. That output accumulates in one buffer shared by the readiness
 * check, the port parsing and the down/up waits. StartRelay has to succeed before RelayDown or
 * RelayUp has a process to signal.
 */
#ifdef __linux__

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QRegularExpression>
#include <QStandardPaths>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "support/field_link.h"

namespace quibo::testsupport {
namespace {

const QString kFieldLinkScript = QStringLiteral(QUIBO_SOURCE_DIR "/scripts/fieldlink");

// Also where root's tools are when the PATH leaves out the sbin folders.
bool fieldLinkTool(const char* name) {
  // The first lookup searches PATH and the second only the listed folders, so a tool counts as
  // present when either finds it.
  const QString n = QString::fromLatin1(name);
  return !QStandardPaths::findExecutable(n).isEmpty() ||
         !QStandardPaths::findExecutable(n, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin"),
                                             QStringLiteral("/usr/bin"), QStringLiteral("/bin")})
              .isEmpty();
}

// Indents the last n lines for a failure message. With n = 2, "a\nb\nc\n" splits into four parts;
// the empty one after the final newline is dropped, from becomes 1, and b and c are printed.
std::string fieldLinkTail(const QByteArray& text, int n) {
  QList<QByteArray> lines = text.split('\n');
  if (!lines.isEmpty() && lines.back().isEmpty()) lines.removeLast();
  // The subtraction is signed, so with fewer than n lines it goes negative and is clamped to 0,
  // which prints them all.
  const qsizetype from = std::max<qsizetype>(0, lines.size() - n);
  std::string out;
  for (qsizetype i = from; i < lines.size(); ++i) out += "  | " + lines[i].toStdString() + "\n";
  return out;
}

}  // namespace

bool FieldLink::Available(std::string* why) {
  if (::geteuid() != 0) {
    *why = "not root";
    return false;
  }
  // Collects every absent tool before failing, so one run names them all, as in "missing tc nft".
  std::string missing;
  for (const char* tool : {"bash", "ip", "tc", "nft", "flock", "setsid", "vde_switch", "wirefilter"}) {
    if (!fieldLinkTool(tool)) missing += std::string(missing.empty() ? "" : " ") + tool;
  }
  if (!missing.empty()) {
    *why = "missing " + missing;
    return false;
  }
  return true;
}

FieldLink::FieldLink(const FieldLinkOptions& opts, std::string name) : name_(std::move(name)) {
  if (name_.empty()) name_ = "t" + std::to_string(::getpid());
  // On failure the reason is already in error_ and ok_ stays false, so Ok() reports it without the
  // script having run.
  if (!Available(&error_)) return;
  // Rigs left by test processes that crashed, and one of this name from an earlier process with
  // this pid.
  script({QStringLiteral("reap")});
  script({QStringLiteral("down"), QString::fromStdString(name_)});

  QStringList up{QStringLiteral("up"), QString::fromStdString(name_), QStringLiteral("--owner"),
                 QString::number(::getpid())};
  // Options left at zero or empty are not passed at all, which leaves the script's own defaults in
  // force.
  auto add = [&up](const char* option, const QString& value) { up << QString::fromLatin1(option) << value; };
  if (!opts.up_rate.empty()) add("--up-rate", QString::fromStdString(opts.up_rate));
  if (!opts.down_rate.empty()) add("--down-rate", QString::fromStdString(opts.down_rate));
  if (opts.burst_bytes > 0) add("--burst", QString::number(opts.burst_bytes));
  if (opts.queue_ms > 0) add("--queue-ms", QString::number(opts.queue_ms));
  if (opts.queue_bytes > 0) add("--queue-bytes", QString::number(opts.queue_bytes));
  if (opts.delay_ms > 0) add("--delay-ms", QString::number(opts.delay_ms));
  if (opts.jitter_ms > 0) add("--jitter-ms", QString::number(opts.jitter_ms));
  if (opts.loss_pct > 0) add("--loss-pct", QString::number(opts.loss_pct));
  QByteArray out;
  if (!script(up, &out)) return;
  relay_host_ = QHostAddress(QString::fromUtf8(out.trimmed()));
  // Text that does not parse as an address gives a null QHostAddress, whose protocol is not IPv4,
  // so this catches garbage and empty output alike.
  if (relay_host_.protocol() != QAbstractSocket::IPv4Protocol) {
    error_ = "fieldlink up printed no address: " + out.toStdString();
    return;
  }
  // The /30's other host.
  engine_host_ = QHostAddress(relay_host_.toIPv4Address() - 1);
  ok_ = true;
}

FieldLink::~FieldLink() {
  // The relay is killed and reaped before the rig it runs in is taken down. The script's down step
  // runs even when the constructor failed, so a partly built rig is removed too.
  if (relay_) {
    relay_->kill();
    relay_->waitForFinished(10000);
  }
  script({QStringLiteral("down"), QString::fromStdString(name_)});
}

// Output is handed over even when the script fails. error_ is written on failure and not cleared
// on success, so it is meaningful only right after a call that reported failure.
bool FieldLink::script(const QStringList& args, QByteArray* out) {
  const ToolResult r = RunTool(QStringLiteral("bash"), QStringList{kFieldLinkScript} + args);
  if (out) *out = r.out;
  if (r.exit_code == 0) return true;
  error_ = "fieldlink " + args.join(QLatin1Char(' ')).toStdString() + " failed (" +
           std::to_string(r.exit_code) + "): " + r.err.toStdString() + r.out.toStdString();
  return false;
}

ToolResult FieldLink::Run(const QStringList& cmd, int timeout_ms) {
  return RunTool(QStringLiteral("bash"),
                 QStringList{kFieldLinkScript, QStringLiteral("run"), QString::fromStdString(name_), QStringLiteral("--")} + cmd,
                 {}, timeout_ms);
}

int FieldLink::SocketOnFarEnd(int type) {
  // A thread of its own enters the namespace (setns moves only the calling thread); the
  // socket stays in it when the thread is gone.
  int fd = -1;
  int err = 0;
  const std::string path = "/run/netns/qfl-" + name_;
  // Joining at once makes the captures by reference valid and guarantees fd and err are set before
  // they are read.
  std::thread([&] {
    const int ns = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
      // Taken before the close below, which could overwrite errno. If open failed, setns was
      // skipped and this is open's error.
      err = errno;
    } else {
      // The caller owns the returned descriptor and has to close it.
      fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
      if (fd < 0) err = errno;
    }
    if (ns >= 0) ::close(ns);
  }).join();
  if (fd < 0) error_ = "no socket in " + path + ": " + std::strerror(err);
  return fd;
}

bool FieldLink::EnterFarEnd() {
  const std::string path = "/run/netns/qfl-" + name_;
  const int ns = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const bool ok = ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0;
  const int err = errno;
  // The thread stays in the namespace without this descriptor.
  if (ns >= 0) ::close(ns);
  if (!ok) error_ = "cannot enter " + path + ": " + std::strerror(err);
  return ok;
}

bool FieldLink::Dropout(bool on) {
  return script({QStringLiteral("dropout"), QString::fromStdString(name_), on ? QStringLiteral("on") : QStringLiteral("off")});
}

bool FieldLink::SetLoss(int pct) {
  return script({QStringLiteral("loss"), QString::fromStdString(name_), QString::number(pct)});
}

long FieldLink::RateDrops(bool uplink) {
  QByteArray out;
  if (!script({QStringLiteral("drops"), QString::fromStdString(name_), uplink ? QStringLiteral("up") : QStringLiteral("down")},
              &out)) {
    return -1;
  }
  bool ok = false;
  const long n = out.trimmed().toLong(&ok);
  // Output that is not a number gives -1, so it cannot be mistaken for zero drops.
  return ok ? n : -1;
}

bool FieldLink::StartRelay(const QStringList& extra) {
  if (!ok_ || relay_) {
    error_ = ok_ ? "the relay runs already" : error_;
    return false;
  }
  relay_ = std::make_unique<QProcess>();
  // With both channels merged, error messages also reach relay_out_ and show up in RelayTail().
  relay_->setProcessChannelMode(QProcess::MergedChannels);
  // The script hands over to ip netns exec, which hands over to fake-cloud: one process, so
  // its signals reach fake-cloud itself.
  relay_->start(QStringLiteral("bash"), QStringList{kFieldLinkScript, QStringLiteral("run"), QString::fromStdString(name_),
                                                    QStringLiteral("--"), QStringLiteral(QUIBO_FIELD_LINK_FAKE_CLOUD),
                                                    QStringLiteral("--relay-host"), relay_host_.toString()} +
                                            extra);
  if (!waitForRelay("fake-cloud ready\n", 1)) {
    error_ = "fake-cloud did not get ready on the far end:\n" + RelayTail();
    return false;
  }
  const QString text = QString::fromUtf8(relay_out_);
  // Escaped so that the dots of the address match only dots.
  const QString host = QRegularExpression::escape(relay_host_.toString());
  // The comma here and the newline in the TCP pattern must follow the digits, so a port number
  // that has been read only in part does not match.
  const QRegularExpressionMatch udp = QRegularExpression(QStringLiteral("relay on %1:(\\d+),").arg(host)).match(text);
  const QRegularExpressionMatch tcp = QRegularExpression(QStringLiteral("relay tcp on %1:(\\d+)\n").arg(host)).match(text);
  if (!udp.hasMatch() || !tcp.hasMatch()) {
    error_ = "fake-cloud named no relay ports on " + relay_host_.toString().toStdString() + ":\n" + RelayTail();
    return false;
  }
  relay_port_ = static_cast<quint16>(udp.captured(1).toUInt());
  relay_tcp_port_ = static_cast<quint16>(tcp.captured(1).toUInt());
  return true;
}

// Waits until line has appeared n times in all the output since the start, or the process has
// ended. Callers include the newline in line, so a half-received line is not counted.
bool FieldLink::waitForRelay(const char* line, int n) {
  WaitUntil(
      [&] {
        RelayOutput();
        return relay_out_.count(line) >= n || relay_->state() == QProcess::NotRunning;
      },
      20000);
  // Picks up what arrived between the last poll and the process's exit; the count alone then
  // decides the result.
  RelayOutput();
  return relay_out_.count(line) >= n;
}

bool FieldLink::RelayDown() {
  if (!relay_ || ::kill(static_cast<pid_t>(relay_->processId()), SIGUSR1) != 0) return false;
  // Earlier announcements stay in the buffer, so the second call has to wait for two of them;
  // waiting for one would succeed at once. The counter moves only when the signal was sent.
  return waitForRelay("relay down\n", ++downs_);
}

bool FieldLink::RelayUp() {
  if (!relay_ || ::kill(static_cast<pid_t>(relay_->processId()), SIGUSR2) != 0) return false;
  return waitForRelay("relay up\n", ++ups_);
}

// readAll() drains the process's buffer, so the text has to be appended here to remain available
// to later searches.
QByteArray FieldLink::RelayOutput() {
  if (relay_) relay_out_ += relay_->readAll();
  return relay_out_;
}

std::string FieldLink::RelayTail(int n) {
  RelayOutput();
  return fieldLinkTail(relay_out_, n);
}

}  // namespace quibo::testsupport

#endif  // __linux__
