/*
 * Turns the video described by an SDP file into a stream of JPEG frames and delivers them to the
 * relay server or to an HTTP ingest address. Each run is one ffmpeg process: its standard output
 * is cut into frames by JPEGReader, queued by offerFrame and sent by sendNext, with one upload in
 * flight at most. However a run ends, endRun schedules the next startRun after a back-off, until
 * Stop is called or the scope is cancelled. The shared counters tie the parts together: sending
 * updates them, while the health report, the statistics line and the stall watch read them.
 * Everything is driven by timers and signals of the event loop, without locks.
 */
#include "proxyrun/detection_grab.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QTimer>
#include <QUdpSocket>
#include <QUrl>
#include <algorithm>

#include "base/time.h"
#include "clilog/clilog.h"
#include "clilog/format.h"
#include "detectionframe/detectionframe.h"

namespace quibo::proxyrun {
namespace {

using std::chrono::milliseconds;

// Rounds down for times before 1970 as well: -1 ns gives -1, where plain division would give 0.
std::int64_t unixSeconds(std::int64_t nanos) {
  return nanos >= 0 ? nanos / 1'000'000'000 : -((-nanos + 999'999'999) / 1'000'000'000);
}

// The timer is also the context of its connection, so destroying it ends the calls.
std::unique_ptr<QTimer> periodic(milliseconds every, std::function<void()> fn) {
  auto t = std::make_unique<QTimer>();
  t->setInterval(every);
  QObject::connect(t.get(), &QTimer::timeout, t.get(), std::move(fn));
  t->start();
  return t;
}

}  // namespace

// A cadence of 200 ms gives "fps=5.0000"; zero values fall back to 500 ms and 1280. The min() caps
// the width without ever enlarging a smaller picture, and -2 lets ffmpeg derive an even height
// that keeps the aspect ratio.
std::string detectionVF(std::uint32_t cadenceMs, std::uint16_t maxLongEdge) {
  const double fps = 1000.0 / static_cast<double>(cadenceMs ? cadenceMs : 500);
  // The formatter is locale-independent, so the decimal point stays a point.
  return clilog::Format("fps=%.4f,scale='min(%d,iw)':-2", fps, maxLongEdge ? maxLongEdge : 1280);
}

// Maps a quality where higher is better to ffmpeg's scale where lower is better. 100 gives 2, and
// 75, also used for 0, gives 2 + 25 * 29 / 100 = 9. Values above 100 would fall below 2 and are
// clamped.
std::string jpegQualityToQV(std::uint8_t quality) {
  const int q = quality ? quality : 75;
  const int qv = std::clamp(2 + (100 - q) * 29 / 100, 2, 31);
  return std::to_string(qv);
}

// The whitelist is needed because the SDP file makes ffmpeg open further protocols than the file
// itself. The output is bare JPEGs one after another on standard output, with no length between
// them, which is why splitJPEG searches for markers.
QStringList detectionFFmpegArgs(const QString& sdpPath, const protocol::DetectionArmParams& p) {
  return {QStringLiteral("-protocol_whitelist"), QStringLiteral("file,udp,rtp"),
          QStringLiteral("-probesize"), QStringLiteral("50M"),
          QStringLiteral("-analyzeduration"), QStringLiteral("10M"),
          QStringLiteral("-localaddr"), QStringLiteral("127.0.0.1"),
          QStringLiteral("-i"), sdpPath,
          QStringLiteral("-vf"), QString::fromStdString(detectionVF(p.CadenceMs, p.MaxLongEdge)),
          QStringLiteral("-q:v"), QString::fromStdString(jpegQualityToQV(p.JPEGQuality)),
          QStringLiteral("-f"), QStringLiteral("image2pipe"),
          QStringLiteral("-vcodec"), QStringLiteral("mjpeg"),
          QStringLiteral("pipe:1")};
}

// Doubles from the minimum: attempts 0 to 3 wait 1, 2, 4 and 8 times as long, later ones the
// maximum. The early return also keeps the shift small however high the attempt count climbs.
milliseconds detectionRespawnBackoff(int attempt) {
  if (attempt < 0) attempt = 0;
  if (attempt >= 4) return detectionRespawnMax;
  return detectionRespawnMin * (1 << attempt);
}

// Scales with the cadence so that a slow grab isn't taken for a stalled one: 5000 ms between
// frames gives 12 s. The minimum applies when it is larger.
milliseconds detectionStallWindow(std::uint32_t cadenceMs) {
  const milliseconds cadence(cadenceMs ? cadenceMs : 500);
  return std::max<milliseconds>(detectionStallWindowMin, 2 * cadence + std::chrono::seconds(2));
}

// Finds the first whole JPEG, from FF D8 to the next FF D9. For 00 FF D8 AA FF D9 the frame starts
// at 1, is 5 bytes long, and 6 bytes are consumed. The caller must drop the consumed bytes and
// pass the same scanned value again with the rest, so that a frame arriving in many pieces isn't
// searched from its beginning each time.
JPEGSplit splitJPEG(ByteView buf, bool atEOF, std::size_t* scanned) {
  JPEGSplit out;
  const std::size_t n = buf.size();
  std::size_t start = n;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (buf[i] == 0xFF && buf[i + 1] == 0xD8) {
      start = i;
      break;
    }
  }
  if (start == n) {
    // No start marker. A trailing FF may be the first half of one still to come.
    out.consumed = (!atEOF && n > 0 && buf[n - 1] == 0xFF) ? n - 1 : n;
    *scanned = 0;
    return out;
  }
  // scanned counts from the start marker, not from the buffer's beginning. The search never begins
  // before start + 2, which keeps it off the start marker's own bytes.
  std::size_t from = std::max(start + 2, start + *scanned);
  for (std::size_t i = from; i + 1 < n; ++i) {
    if (buf[i] == 0xFF && buf[i + 1] == 0xD9) {
      out.frame = true;
      out.frameStart = start;
      out.frameLen = i + 2 - start;
      out.consumed = i + 2;
      *scanned = 0;
      return out;
    }
  }
  if (atEOF) {
    out.consumed = n;  // the partial frame is lost
    *scanned = 0;
    return out;
  }
  // Only the bytes ahead of the marker are given up, so the next call finds the marker at offset
  // 0. With FF D8 01 02 FF, scanned becomes 4: the last FF is tried again once its successor has
  // arrived.
  out.consumed = start;
  // Positions up to n - 2 have been tried as the first byte of an end marker.
  *scanned = std::max<std::size_t>(2, n - 1 - start);
  return out;
}

// Hands over every whole frame in the buffer and keeps the rest for the next call. The result is
// false when that rest has outgrown kMaxJPEGFrame, which means a frame whose end marker doesn't
// come.
bool JPEGReader::Feed(ByteView data, const std::function<void(Bytes)>& onFrame) {
  // Consumed bytes are only skipped by start_ and erased once they make up half the buffer, so the
  // remainder isn't moved for every frame.
  if (start_ > 0 && start_ >= buf_.size() / 2) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buf_.insert(buf_.end(), data.begin(), data.end());
  for (;;) {
    const ByteView view(buf_.data() + start_, buf_.size() - start_);
    const JPEGSplit s = splitJPEG(view, false, &scanned_);
    if (s.frame) {
      // The frame is copied out, as later calls change buf_, and start_ moves past it before the
      // callback runs.
      Bytes frame(view.begin() + static_cast<std::ptrdiff_t>(s.frameStart),
                  view.begin() + static_cast<std::ptrdiff_t>(s.frameStart + s.frameLen));
      start_ += s.consumed;
      onFrame(std::move(frame));
      continue;
    }
    start_ += s.consumed;
    // Nothing consumed means that only a partial frame, a lone FF or an empty buffer is left. If
    // leading bytes were dropped, one more pass is made.
    if (s.consumed == 0) break;
  }
  return Buffered() <= kMaxJPEGFrame;
}

// Throws away a partial frame, so that the output of one ffmpeg process is never joined to that of
// the next.
void JPEGReader::Finish() {
  buf_.clear();
  start_ = 0;
  scanned_ = 0;
}

// Any change of the sent count restarts the window. A stall is reported only when the grace since
// the start has passed as well, which gives a new ffmpeg time to deliver its first frame.
bool StallWatch::Tick(Clock::Steady now, std::uint64_t sent) {
  if (sent != sent_) {
    sent_ = sent;
    lastChange_ = now;
    return false;
  }
  return now - start_ >= grace_ && now - lastChange_ >= window_;
}

// The order of the tests decides. Frames sent in this interval, or recently enough, outweigh
// everything else. Otherwise frames that were read but not sent point to the forwarder, even
// during the grace. With nothing read or dropped, the grace still counts as healthy and only
// afterwards is the source reported as missing.
std::uint8_t classifyDetectionReason(std::chrono::nanoseconds sinceArm, std::uint64_t dRead,
                                     std::uint64_t dSent, std::uint64_t dDropped,
                                     std::optional<std::chrono::nanoseconds> sinceLastSent,
                                     milliseconds window) {
  if (dSent > 0) return protocol::DetectionReasonHealthy;
  // At a slow cadence a 5 s report often falls between two frames.
  if (sinceLastSent && *sinceLastSent < window) return protocol::DetectionReasonHealthy;
  if (sinceArm < detectionStallGrace) {
    return dRead > 0 ? protocol::DetectionReasonForwarderDead : protocol::DetectionReasonHealthy;
  }
  return (dRead > 0 || dDropped > 0) ? protocol::DetectionReasonForwarderDead
                                     : protocol::DetectionReasonNoSource;
}

DetectionState::DetectionState() = default;
DetectionState::~DetectionState() = default;

DetectionGrab::DetectionGrab(DetectionEnv env, ScopePtr scope, QString sdpPath,
                             protocol::DetectionArmParams params)
    : env_(std::move(env)),
      scope_(std::move(scope)),
      sdpPath_(std::move(sdpPath)),
      params_(params),
      window_(detectionStallWindow(params.CadenceMs)) {
  if (!env_.clock) env_.clock = &SystemClock();
}

DetectionGrab::~DetectionGrab() { Stop(); }

// A first healthy status goes out at once, ahead of the first health tick.
void DetectionGrab::Start() {
  std::weak_ptr<bool> guard = alive_;
  armedAt_ = clock().Now();
  sendStatus(protocol::DetectionReasonHealthy, 0, 0);
  // The counters may already hold counts from an earlier arming, so the first report must be
  // measured from here.
  prev_ = *env_.counters;
  health_ = periodic(env_.media.healthEvery, [this, guard] {
    if (!guard.expired()) healthTick();
  });
  stats_ = periodic(env_.media.statsEvery, [this, guard] {
    if (!guard.expired()) statsTick();
  });
  // Comes after health_ is created, because startRun uses that timer as the context of its
  // deferred failure.
  startRun();
}

// Can be called repeatedly; the destructor relies on that. stopped_ must be set before killRun,
// which then cuts the process's signals so that its end can't schedule another run.
void DetectionGrab::Stop() {
  if (stopped_) return;
  stopped_ = true;
  if (health_) health_->stop();
  if (stats_) stats_->stop();
  if (respawn_) respawn_->stop();
  killRun();
}

bool DetectionGrab::Running() const { return proc_ && proc_->state() != QProcess::NotRunning; }

void DetectionGrab::sendStatus(std::uint8_t reason, std::uint32_t frames, std::int64_t lastSentUnix) {
  auto r = env_.sendControl(protocol::TypeDetectionStatus,
                            protocol::SerializeDetectionStatus({reason, frames, lastSentUnix}));
  if (!r) {
    clilog::Logf("[session=%08x] Detection status emit error (dropped; feed unaffected): %v",
                 env_.sessionID, r.error());
  }
}

void DetectionGrab::healthTick() {
  if (stopped_) return;
  const DetectionCounters now = *env_.counters;
  const Clock::Steady t = clock().Now();
  std::optional<std::chrono::nanoseconds> sinceLast;
  // The last send is stored as wall time, so its age is taken from the wall clock, while the time
  // since arming uses the steady one. Zero means that nothing has been sent yet.
  if (now.lastSentNano) sinceLast = std::chrono::nanoseconds(clock().WallNanos() - now.lastSentNano);
  const std::uint64_t dSent = now.sent - prev_.sent;
  const std::uint8_t reason = classifyDetectionReason(
      t - armedAt_, now.read - prev_.read, dSent, now.dropped - prev_.dropped, sinceLast, window_);
  const std::int64_t lastUnix = now.lastSentNano ? unixSeconds(now.lastSentNano) : 0;
  sendStatus(reason, static_cast<std::uint32_t>(dSent), lastUnix);
  // Each report covers only what happened since the previous one.
  prev_ = now;
}

void DetectionGrab::statsTick() {
  if (stopped_) return;
  const DetectionCounters& c = *env_.counters;
  std::string ago = "never";
  if (c.lastSentNano) {
    const auto d = std::chrono::nanoseconds(clock().WallNanos() - c.lastSentNano);
    ago = clilog::DurationText(std::chrono::duration_cast<std::chrono::seconds>(d));
  }
  clilog::Logf("[session=%08x] Detection forwarder: sent=%d read=%d dropped=%d (last sent %s ago)",
               env_.sessionID, c.sent, c.read, c.dropped, ago);
}

// Everything that belongs to a single run is reset here, including the runEnding_ latch that lets
// endRun act once per run.
void DetectionGrab::startRun() {
  if (stopped_ || scope_->Cancelled()) return;
  ++runs_;
  runEnding_ = false;
  runError_.clear();
  runFrames_ = 0;
  readerFailed_ = false;
  reader_.Finish();
  std::weak_ptr<bool> guard = alive_;

  auto program = resolveFFmpegIn(env_.media.lookup ? env_.media.lookup : ProgramLookup(defaultLookPath), {});
  if (!program) {
    const std::string err = clilog::Format("ffmpeg not found (install it with %s): %v",
                                           kFFmpegInstallHint, program.error());
    // Ended on a later turn of the loop, so a missing program never recurses into the next run.
    QTimer::singleShot(0, health_.get(), [this, guard, err] {
      if (!guard.expired()) endRun(err);
    });
    return;
  }
  proc_ = std::make_unique<QProcess>();
  QProcess* p = proc_.get();
  // ffmpeg's messages go straight to this process's standard error, leaving standard output for
  // the frames alone. The null input keeps ffmpeg from reading keys from a terminal.
  p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
  p->setStandardInputFile(QProcess::nullDevice());
  p->setProgram(*program);
  p->setArguments(detectionFFmpegArgs(sdpPath_, params_));
  QObject::connect(p, &QProcess::readyReadStandardOutput, p, [this] { onStdout(); });
  QObject::connect(p, &QProcess::errorOccurred, p, [this, p](QProcess::ProcessError e) {
    // Only a failed start is handled here, since QProcess emits no finished signal for it. A crash
    // is followed by finished and handled there.
    if (e == QProcess::FailedToStart) endRun("ffmpeg start: " + p->errorString().toStdString());
  });
  QObject::connect(p, &QProcess::finished, p, [this](int code, QProcess::ExitStatus st) {
    // Output still buffered when ffmpeg exits is read before the run is closed.
    onStdout();
    std::string err;
    // A reader failure kills ffmpeg itself, so its stored text must win over the abnormal exit it
    // causes.
    if (!runError_.empty()) {
      err = runError_;
    } else if (st != QProcess::NormalExit) {
      err = "signal: killed";
    } else if (code != 0) {
      err = clilog::Format("exit status %d", code);
    }
    if (!readerFailed_) {
      clilog::Logf("[session=%08x] Detection forwarder reader EXIT — ffmpeg stdout closed after %d frames",
                   env_.sessionID, runFrames_);
    }
    endRun(err);
  });
  // A fresh watch for each run, starting at the current sent count, so every respawn gets its own
  // grace.
  stall_.emplace(clock().Now(), env_.counters->sent, detectionStallGrace, window_);
  stallTimer_ = periodic(env_.media.stallTick, [this, guard] {
    if (!guard.expired()) stallTick();
  });
  // Comes last, because a failed start may be signalled from within this call and end the run.
  p->start();
}

void DetectionGrab::onStdout() {
  if (!proc_ || readerFailed_) return;
  const QByteArray chunk = proc_->readAllStandardOutput();
  if (chunk.isEmpty()) return;
  const ByteView data(reinterpret_cast<const std::uint8_t*>(chunk.constData()),
                      static_cast<std::size_t>(chunk.size()));
  // On an oversized frame readerFailed_ makes later output be ignored, and runError_ is stored
  // before the kill so that the finished handler finds it.
  if (!reader_.Feed(data, [this](Bytes f) { offerFrame(std::move(f)); })) {
    readerFailed_ = true;
    clilog::Logf(
        "[session=%08x] Detection forwarder reader EXIT on scanner error after %d frames (respawning): %v",
        env_.sessionID, runFrames_, std::string("bufio.Scanner: token too long"));
    reader_.Finish();
    runError_ = "bufio.Scanner: token too long";
    killRun();
  }
}

// Every frame counts as read, even one that is dropped. With a full queue the new frame is the one
// to go and the waiting ones stay.
void DetectionGrab::offerFrame(Bytes jpeg) {
  ++runFrames_;
  ++env_.counters->read;
  if (queue_.size() >= detectionSendQueue) {
    ++env_.counters->dropped;
    return;
  }
  queue_.push_back(std::move(jpeg));
  if (!sending_) sendNext();
}

void DetectionGrab::stallTick() {
  if (stopped_ || !stall_ || runEnding_) return;
  if (!stall_->Tick(clock().Now(), env_.counters->sent)) return;
  const DetectionCounters& c = *env_.counters;
  clilog::Logf(
      "[session=%08x] Detection forwarder STALLED — forcing respawn (sent=%d read=%d dropped=%d); "
      "read>sent ⇒ stuck send, read flat ⇒ feed/ffmpeg",
      env_.sessionID, c.sent, c.read, c.dropped);
  // Killing is enough: the finished signal leads to endRun, which schedules the respawn.
  killRun();
}

// Ends the current run at once: ffmpeg is killed, the upload in flight and the queued frames
// are abandoned. The supervisor hears of it from ffmpeg's end.
void DetectionGrab::killRun() {
  if (stallTimer_) stallTimer_->stop();
  stall_.reset();
  // Frames abandoned here count neither as sent nor as dropped.
  queue_.clear();
  if (inflight_) {
    QNetworkReply* r = inflight_;
    // inflight_ is cleared and the signals are cut before abort(), because abort() emits finished
    // and its handler would start the next upload. With that handler gone, the reply has to be
    // deleted here.
    inflight_ = nullptr;
    r->disconnect();
    r->abort();
    r->deleteLater();
  }
  sending_ = false;
  if (proc_ && proc_->state() != QProcess::NotRunning) {
    // After Stop nothing may react to the process's end. Otherwise the signals stay connected,
    // since the respawn depends on them.
    if (stopped_) proc_->disconnect();
    proc_->kill();
  }
}

// The latch makes the first caller win, so one run can't schedule two respawns.
void DetectionGrab::endRun(const std::string& err) {
  if (runEnding_) return;
  runEnding_ = true;
  killRun();
  if (proc_) {
    // Deleted on a later turn: this may run inside one of its signals.
    proc_->disconnect();
    proc_.release()->deleteLater();
  }
  if (stopped_ || scope_->Cancelled()) return;
  clilog::Logf("[session=%08x] Detection grab ffmpeg exited (%s); respawning (feed-gap resilience, attempt %d)",
               env_.sessionID, err.empty() ? std::string("<nil>") : err, attempt_ + 1);
  const auto delay = std::chrono::duration_cast<milliseconds>(
      detectionRespawnBackoff(attempt_) * env_.media.respawnScale);
  // startRun leaves this count alone, so successive runs wait longer up to the cap.
  ++attempt_;
  std::weak_ptr<bool> guard = alive_;
  respawn_ = std::make_unique<QTimer>();
  respawn_->setSingleShot(true);
  QObject::connect(respawn_.get(), &QTimer::timeout, respawn_.get(), [this, guard] {
    if (!guard.expired()) startRun();
  });
  respawn_->start(delay);
}

// Sending by control message finishes within the loop, so the queue drains in one go. An upload
// sets sending_ and ends the loop; its finished handler calls sendNext again.
void DetectionGrab::sendNext() {
  while (!queue_.empty() && !sending_) {
    Bytes jpeg = std::move(queue_.front());
    queue_.pop_front();
    // The frame carries the time at which it is taken from the queue.
    auto body = detectionframe::Marshal(jpeg, {Time::FromUnixNanos(clock().WallNanos()), "", ""});
    if (!body) continue;  // no RFC 3339 text for this time: skipped
    if (env_.ingestURL.empty()) {
      auto r = env_.sendControl(protocol::TypeDetectionFrame, std::move(*body));
      frameDone(r.has_value(), r ? std::string() : r.error().Message());
      continue;
    }
    const QUrl url(QString::fromStdString(env_.ingestURL), QUrl::StrictMode);
    if (!url.isValid() || (url.scheme() != "http" && url.scheme() != "https") || url.host().isEmpty()) {
      frameDone(false, clilog::Format("parse %q: invalid URL", env_.ingestURL));
      continue;
    }
    // The signature is computed over this same text and the body, so the header must carry exactly
    // this string.
    const std::string ts = std::to_string(unixSeconds(clock().WallNanos()));
    QNetworkRequest req(url);
    req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/octet-stream"));
    req.setRawHeader("X-Quibo-Timestamp", QByteArray::fromStdString(ts));
    req.setRawHeader("X-Quibo-Signature",
                     QByteArray::fromStdString(detectionframe::SignIngest(AsBytes(env_.apiKey), ts, *body)));
    QNetworkReply* reply = env_.http->post(
        req, QByteArray(reinterpret_cast<const char*>(body->data()), static_cast<qsizetype>(body->size())));
    inflight_ = reply;
    sending_ = true;
    // The whole exchange is bounded; a transfer time-out would only measure silence.
    const auto limit = env_.media.uploadTimeout;
    QTimer::singleShot(limit, reply, [reply] { reply->abort(); });
    std::weak_ptr<bool> guard = alive_;
    QObject::connect(reply, &QNetworkReply::finished, reply, [this, guard, reply, limit] {
      reply->deleteLater();
      // A reply that is no longer the one in flight must not touch the sending state.
      if (guard.expired() || inflight_ != reply) return;
      inflight_ = nullptr;
      sending_ = false;
      const QVariant code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
      // killRun disconnects a reply before aborting it, so a cancelled one arriving here has run
      // into the time limit. A valid status is tested before the general error text, because Qt
      // also sets an error for answers such as 404.
      if (reply->error() == QNetworkReply::OperationCanceledError) {
        frameDone(false, clilog::Format("ingest: no answer within %v", limit));
      } else if (code.isValid()) {
        const int c = code.toInt();
        frameDone(c >= 200 && c <= 299, clilog::Format("ingest status %d", c));
      } else {
        frameDone(false, reply->errorString().toStdString());
      }
      // Goes on after a failure too: a failed frame isn't sent again.
      sendNext();
    });
  }
}

// lastSentNano moves only on success, and both the health report and the statistics line take the
// age of the last frame from it.
void DetectionGrab::frameDone(bool ok, const std::string& err) {
  if (ok) {
    ++env_.counters->sent;
    env_.counters->lastSentNano = clock().WallNanos();
    return;
  }
  ++env_.counters->dropped;
  clilog::Logf("[session=%08x] Detection frame send error (dropped; feed unaffected): %s",
               env_.sessionID, err);
}

}  // namespace quibo::proxyrun
