/*
 * Runs one ffmpeg child per recording, feeds it RTP over loopback UDP and tells the server how it
 * went. handleRecording turns a packet into startRecording or stopRecording; a start prepares the
 * day directory, file name, socket and SDP before it launches ffmpeg, and copyRTP then supplies
 * the datagrams. The state sits in rec_, where the run number ties the asynchronous callbacks to
 * the launch they belong to. Once launched, a recording ends in onRecordingFinished, which acts
 * once per run and releases the socket and the SDP; closeRecorder calls it directly after cutting
 * the process's signals.
 */
#include "proxyrun/recorder.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>
#include <QUdpSocket>
#include <filesystem>
#include <system_error>

#include "clilog/clilog.h"
#include "clilog/format.h"
#include "protocol/messages.h"
#include "proxyrun/detection_grab.h"
#include "proxyrun/proxyrun.h"

namespace quibo::proxyrun {
namespace {

constexpr std::uint8_t kStopped = protocol::RecordingStatusStopped;
constexpr std::uint8_t kActive = protocol::RecordingStatusActive;
constexpr std::uint8_t kError = protocol::RecordingStatusError;

// Goes through UTF-16, so non-ASCII characters in a path do not depend on the platform's narrow
// encoding.
std::filesystem::path fsPath(const QString& p) { return std::filesystem::path(p.toStdU16String()); }

}  // namespace

RecorderState::RecorderState() : timers(std::make_unique<QObject>()) {}
RecorderState::~RecorderState() {
  if (cmd) {
    // Signals are cut before the kill: the connected lambdas use rec_, which is being destroyed
    // here.
    cmd->disconnect();
    if (cmd->state() != QProcess::NotRunning) cmd->kill();
  }
}

// Options before -i apply to the SDP input, those after it to the MP4. The whitelist is needed
// because reading an SDP file opens rtp and udp in turn. With "copy" nothing is re-encoded;
// dump_extra repeats the codec's parameter sets in the stream, and frag_keyframe+empty_moov writes
// the header first and a fragment per keyframe, so a file cut short still plays up to its last
// fragment.
QStringList recordingFFmpegArgs(const QString& sdpPath, const QString& file) {
  return {QStringLiteral("-n"),
          QStringLiteral("-protocol_whitelist"), QStringLiteral("file,udp,rtp"),
          QStringLiteral("-fflags"), QStringLiteral("+genpts"),
          QStringLiteral("-localaddr"), QStringLiteral("127.0.0.1"),
          QStringLiteral("-i"), sdpPath,
          QStringLiteral("-c"), QStringLiteral("copy"),
          QStringLiteral("-bsf:v"), QStringLiteral("dump_extra"),
          QStringLiteral("-movflags"), QStringLiteral("frag_keyframe+empty_moov"),
          QStringLiteral("-flush_packets"), QStringLiteral("1"),
          QStringLiteral("-f"), QStringLiteral("mp4"),
          file};
}

// Only looks for a free name and creates nothing: with S.mp4 and S-1.mp4 present, stamp S gives
// S-2.mp4. Should the name be taken before ffmpeg opens it, -n makes ffmpeg give up instead of
// overwriting.
QString recordingFileName(const QString& dayDir, const QString& stamp) {
  const QDir day(dayDir);
  QString path = day.filePath(stamp + QStringLiteral(".mp4"));
  for (int n = 1; QFileInfo::exists(path); ++n) {
    path = day.filePath(QStringLiteral("%1-%2.mp4").arg(stamp).arg(n));
  }
  return path;
}

void Proxy::SetMediaOptions(MediaOptions opts, std::string detectIngestURL) {
  media_ = std::move(opts);
  detectIngestURL_ = std::move(detectIngestURL);
}

// A configured directory wins; otherwise the path is built under the home directory, or under /tmp
// when Qt finds no home.
std::string Proxy::recordingBaseDir() const {
  if (!recordingDir_.empty()) return recordingDir_;
  QString home = QStandardPaths::writableLocation(QStandardPaths::HomeLocation);
  if (home.isEmpty()) home = QStringLiteral("/tmp");
  return QDir(home).filePath(QStringLiteral("Desktop/Recordings")).toStdString();
}

// The base directory must exist already. A missing one is taken for unmounted storage and is not
// created, so startRecording normally adds just the day directory below it.
std::pair<bool, std::string> Proxy::recordingAvailability() const {
  if (noRecording_) return {false, kRecordingDisabledReason};
  const std::string base = recordingBaseDir();
  std::error_code ec;
  const auto st = std::filesystem::status(fsPath(QString::fromStdString(base)), ec);
  // Tested before ec, because the library may set ec for a missing path too, and that case has its
  // own message.
  if (st.type() == std::filesystem::file_type::not_found) {
    return {false, clilog::Format("recording unavailable, storage not mounted at %s", base)};
  }
  if (ec) {
    return {false, clilog::Format("recording unavailable, cannot access %s: %s", base, ec.message())};
  }
  return {true, {}};
}

// Filename outlives its recording: it still names the latest file after the end, or after a start
// that failed once the name was chosen. Active alone tells whether one is running.
RecordingStatus Proxy::recordingSnapshot() const {
  RecordingStatus r;
  r.Active = rec_->started;
  std::tie(r.Available, r.Reason) = recordingAvailability();
  if (!rec_->file.empty()) r.Filename = QFileInfo(QString::fromStdString(rec_->file)).fileName().toStdString();
  return r;
}

// Without a link socket the status is dropped, not queued for later.
void Proxy::sendRecordingStatus(std::uint8_t status, const std::string& name,
                                const std::string& reason) {
  if (!link_.socket()) return;
  (void)sendV2Control(protocol::Packet{
      protocol::TypeRecordingStatus, sessionID_,
      protocol::SerializeRecordingStatusFull(status, name, reason, 0.0)});
}

// A packet that cannot be parsed or has an unknown action is logged and gets no status reply. The
// result of startRecording can be ignored because it reports its own failures to the server.
void Proxy::handleRecording(const protocol::Packet& pkt) {
  auto p = protocol::ParseRecording(pkt.Payload);
  if (!p) {
    clilog::Logf("Invalid RECORDING: %v", p.error());
    return;
  }
  switch (p->Action) {
    case protocol::RecordingStart:
      (void)startRecording();
      break;
    case protocol::RecordingStop:
      stopRecording();
      break;
    default:
      clilog::Logf("Unknown recording action: %d", p->Action);
  }
}

// Returns an empty string when a launch was requested or a recording is already under way,
// otherwise the reason. The server hears "active" later, from the process's started signal.
// Failures during preparation leave started false, so another attempt can follow.
std::string Proxy::startRecording() {
  RecorderState& r = *rec_;
  if (auto [ok, reason] = recordingAvailability(); !ok) {
    clilog::Logf("[REC] %s", reason);
    sendRecordingStatus(kError, "", reason);
    return reason;
  }
  if (r.started) {
    clilog::Log("[REC] Recording already in progress");
    sendRecordingStatus(kActive, r.file, "");
    return {};
  }
  // The detailed message goes to the log and the caller; the status sent to the server carries an
  // empty reason.
  auto fail = [&](const std::string& msg) {
    if (r.conn) r.conn.reset();
    clilog::Logf("[REC] %s", msg);
    sendRecordingStatus(kError, "", "");
    return msg;
  };

  auto program = resolveFFmpegIn(media_.lookup ? media_.lookup : ProgramLookup(defaultLookPath), {});
  if (!program) return fail(clilog::Format("FFmpeg is not installed. Install it with: %s", kFFmpegInstallHint));

  // Nanoseconds become milliseconds for Qt. The directory and the file name both come from this
  // one instant, so a start close to midnight cannot mix two days.
  const QDateTime at = QDateTime::fromMSecsSinceEpoch(clock_.WallNanos() / 1'000'000).toLocalTime();
  const QString dayDir = QDir(QString::fromStdString(recordingBaseDir()))
                             .filePath(at.toString(QStringLiteral("yyyy.MM.dd")));
  {
    std::error_code ec;
    const auto day = fsPath(dayDir);
    // True only if a directory was created, so the mode is set on new ones and an existing day
    // directory keeps its permissions.
    if (std::filesystem::create_directories(day, ec)) {
      std::filesystem::permissions(day, std::filesystem::perms(0755),
                                   std::filesystem::perm_options::replace, ec);
    }
    if (ec || !QFileInfo(dayDir).isDir()) {
      const std::string why = ec ? ec.message() : dayDir.toStdString() + ": not a directory";
      return fail(clilog::Format("Failed to create recording directory: %s", why));
    }
  }
  const QString file = recordingFileName(dayDir, at.toString(QStringLiteral("yyyy.MM.dd.HH.mm.ss")));
  r.file = file.toStdString();

  // Held in a local until the preparation has succeeded, so an early return frees it.
  auto conn = std::make_unique<QUdpSocket>();
  conn->connectToHost(QHostAddress(QHostAddress::LocalHost), static_cast<quint16>(media_.recordingPort));
  // A numeric address needs no lookup and UDP has no handshake, so the state can be tested without
  // waiting. Being connected also lets copyRTP use write() without naming a destination.
  if (conn->state() != QAbstractSocket::ConnectedState) {
    return fail(clilog::Format("Failed to create recording UDP socket: %s", conn->errorString().toStdString()));
  }

  if (!r.sdpPath.isEmpty()) QFile::remove(r.sdpPath);
  r.sdpPath.clear();
  // The payload type is fixed here for the whole recording and has to match the packets, hence the
  // choice made by videoPayloadType.
  auto sdp = writeTempSDP(QStringLiteral("recording"),
                          loopbackSDP("Recording", media_.recordingPort, videoPayloadType(),
                                      sdpVideoCodec(rtpOpts_.RTPCodec)));
  if (!sdp) return fail(clilog::Format("Failed to write SDP file: %v", sdp.error()));
  r.sdpPath = *sdp;

  // The previous process object is destroyed here and not in onRecordingFinished, which may be
  // running inside that object's own signal.
  r.cmd = std::make_unique<QProcess>();
  QProcess* proc = r.cmd.get();
  // Captured by the lambdas below: once run is 4, a late signal from run 3 is ignored.
  const std::uint64_t run = ++r.run;
  proc->setProcessChannelMode(QProcess::ForwardedChannels);
  proc->setProgram(*program);
  proc->setArguments(recordingFFmpegArgs(r.sdpPath, file));
  QObject::connect(proc, &QProcess::started, proc, [this, run] {
    RecorderState& s = *rec_;
    if (s.run != run || !s.started) return;
    s.announced = true;
    clilog::Logf("[REC] Recording started: %s", s.file);
    sendRecordingStatus(kActive, s.file, "");
  });
  // A process that failed to start emits no finished signal, so it is handled here. Other errors,
  // such as a crash, are left to finished.
  QObject::connect(proc, &QProcess::errorOccurred, proc, [this, run, proc](QProcess::ProcessError e) {
    if (e != QProcess::FailedToStart) return;
    onRecordingFinished(run, true, "Failed to start FFmpeg: " + proc->errorString().toStdString());
  });
  QObject::connect(proc, &QProcess::finished, proc, [this, run](int code, QProcess::ExitStatus st) {
    const bool failed = st != QProcess::NormalExit || code != 0;
    onRecordingFinished(run, failed,
                        st != QProcess::NormalExit ? std::string("signal: killed")
                                                   : clilog::Format("exit status %d", code));
  });
  r.conn = std::move(conn);
  // The flags are set before start(), which may report a failure at once; onRecordingFinished
  // ignores a run that is not marked started.
  r.started = true;
  r.stopping = false;
  r.announced = false;
  r.stdinOpen = true;
  proc->start();
  return {};
}

void Proxy::onRecordingFinished(std::uint64_t run, bool failed, const std::string& why) {
  RecorderState& r = *rec_;
  if (r.run != run || !r.started) return;
  // Copied before the reset, since the verdict below depends on how far the run had come.
  const bool stopping = r.stopping;
  const bool launched = r.announced;
  r.started = false;
  r.stopping = false;
  r.announced = false;
  r.stdinOpen = false;
  // ffmpeg has gone: the copy socket and the SDP go with it.
  r.conn.reset();
  if (!r.sdpPath.isEmpty()) QFile::remove(r.sdpPath);
  r.sdpPath.clear();
  // A process that never got going is an error even if a stop was asked meanwhile. With the scope
  // cancelled, no status is sent on either path.
  if (!launched && !scope_->Cancelled()) {
    clilog::Logf("[REC] %s", why);
    sendRecordingStatus(kError, "", "");
    return;
  }
  // A bad exit counts as an error only if nobody asked for the end: after a stop, a kill gives
  // failed = true and stopping = true, and the server hears "stopped".
  if (failed && !stopping && !scope_->Cancelled()) {
    clilog::Logf("[REC] FFmpeg exited with error: %s", why);
    sendRecordingStatus(kError, "", "");
    return;
  }
  clilog::Log("[REC] Recording stopped");
  if (!scope_->Cancelled()) sendRecordingStatus(kStopped, "", "");
}

// Asks ffmpeg to end, then escalates, each delay counted from the step before. With keyGap 1 s,
// termAfter 5 s and killAfter 3 s, "q" goes at 0 s, "y" at 1 s, SIGTERM at 6 s and SIGKILL at 9 s.
// Without a recording the server still gets "stopped".
void Proxy::stopRecording() {
  RecorderState& r = *rec_;
  if (!r.started || !r.cmd) {
    clilog::Log("[REC] No recording in progress");
    sendRecordingStatus(kStopped, "", "");
    return;
  }
  if (r.stopping) return;  // the first stop's keys and escalation are under way
  r.stopping = true;
  clilog::Log("[REC] Stopping recording...");
  // ffmpeg reads its keys between packets: the copies keep flowing until it has gone, or a
  // starved ffmpeg would never see the "q" and only the kill would end it (an unflushed file).
  const std::uint64_t run = r.run;
  QProcess* proc = r.cmd.get();
  // The order matters: proc is a raw pointer and is dereferenced only after it is known to be the
  // current process.
  auto own = [this, run, proc] {
    return rec_->run == run && rec_->cmd.get() == proc && proc->state() != QProcess::NotRunning;
  };
  if (r.stdinOpen) proc->write("q", 1);
  QTimer::singleShot(media_.keyGap, r.timers.get(), [this, own, proc] {
    if (own() && rec_->stdinOpen) {
      proc->write("y\n", 2);
      proc->closeWriteChannel();
    }
    if (own()) rec_->stdinOpen = false;
    const auto term = media_.termAfter, kill = media_.killAfter;
    // These timers go on after ffmpeg has ended; own() decides whether a signal is really sent.
    QTimer::singleShot(term, rec_->timers.get(), [this, own, proc, kill] {
      clilog::Log("[REC] Sending SIGTERM to FFmpeg...");
      if (own()) proc->terminate();  // no effect on Windows
      QTimer::singleShot(kill, rec_->timers.get(), [own, proc] {
        clilog::Log("[REC] Sending SIGKILL to FFmpeg...");
        if (own()) proc->kill();
      });
    });
  });
}

void Proxy::closeRecorder() {
  RecorderState& r = *rec_;
  r.timers = std::make_unique<QObject>();  // a stop's pending steps end here
  if (r.cmd && r.started) {
    const std::uint64_t run = r.run;
    // Disconnected first, so the end is handled once, by the direct call below, without waiting
    // for the event loop.
    r.cmd->disconnect();
    r.cmd->kill();
    onRecordingFinished(run, true, "signal: killed");
  }
  r.conn.reset();
  if (!r.sdpPath.isEmpty()) QFile::remove(r.sdpPath);
  r.sdpPath.clear();
}

// Takes the type last seen on the tunnel with the most packets: 500 packets of type 97 beat 40 of
// type 0. Tunnels without a known type are skipped, a tie keeps the first one found, and 96 is the
// answer when none qualifies.
int Proxy::videoPayloadType() const {
  int pt = 96;
  std::uint64_t most = 0;
  for (const auto& [port, t] : rtpTunnels_->tunnels()) {
    const int last = t->LastPayloadType();
    if (last >= 0 && t->Counters().Packets > most) {
      most = t->Counters().Packets;
      pt = last;
    }
  }
  return pt;
}

// Each datagram is one write, which keeps RTP packet boundaries. Recording and detection have
// separate sockets, so either can take the copy without the other.
void Proxy::copyRTP(ByteView d) {
  const char* data = reinterpret_cast<const char*>(d.data());
  const auto n = static_cast<qint64>(d.size());
  // A write racing with ffmpeg's end fails; that is all.
  if (rec_->started && rec_->conn) (void)rec_->conn->write(data, n);
  if (det_->armed && det_->conn) (void)det_->conn->write(data, n);
}

}  // namespace quibo::proxyrun
