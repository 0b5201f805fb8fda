#pragma once

// Detection frames on the relay server's request: ffmpeg decodes the loopback RTP copy and writes
// JPEG frames at the asked cadence and size to its standard output; each frame is cut out of that
// stream, wrapped as a detection frame and uploaded as a signed POST (or sent as a control
// message when no upload address is set). A supervisor restarts ffmpeg when it ends or stalls and
// a health report goes to the server every 5 s.
//
// Everything runs on the engine thread: ffmpeg is a QProcess, uploads go through the
// generation's QNetworkAccessManager, every wait is a timer owned by the grab.

#include <QString>
#include <QStringList>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/result.h"
#include "base/scope.h"
#include "protocol/messages.h"
#include "proxyrun/ffmpeg_tool.h"

class QNetworkAccessManager;
class QNetworkReply;
class QProcess;
class QTimer;
class QUdpSocket;

namespace quibo::proxyrun {

inline constexpr std::size_t detectionSendQueue = 4;
inline constexpr std::size_t kMaxJPEGFrame = 4 * 1024 * 1024;
inline constexpr std::size_t kJPEGReadBuffer = 64 * 1024;
inline constexpr std::chrono::milliseconds detectionRespawnMin{500};
inline constexpr std::chrono::milliseconds detectionRespawnMax{5000};
inline constexpr std::chrono::seconds detectionStallGrace{12};
inline constexpr std::chrono::seconds detectionStallWindowMin{6};

// "fps=%.4f,scale='min(%d,iw)':-2" for the cadence (0: 500 ms) and long edge (0: 1280).
std::string detectionVF(std::uint32_t cadenceMs, std::uint16_t maxLongEdge);
// ffmpeg's -q:v for a JPEG quality (0: 75): 2 + (100 - q) * 29 / 100, within 2..31.
std::string jpegQualityToQV(std::uint8_t quality);
// ffmpeg's arguments for one grab run (after the program's path); -localaddr keeps the copy's
// port on loopback.
QStringList detectionFFmpegArgs(const QString& sdpPath, const protocol::DetectionArmParams& p);
// 500 ms, 1 s, 2 s, 4 s for attempts 0..3, then 5 s.
std::chrono::milliseconds detectionRespawnBackoff(int attempt);
// How long without a delivered frame counts as a stall: 6 s, or two frame intervals and 2 s
// when the cadence is longer (a slow cadence must not be taken for a stall between frames).
std::chrono::milliseconds detectionStallWindow(std::uint32_t cadenceMs);

// One step of cutting JPEG frames out of ffmpeg's output. consumed: bytes the caller may drop
// from the front of buf; frame: [frameStart, frameStart + frameLen) of buf when one is complete.
// scanned carries, between calls on the same (growing) buffer, how far the end-marker search has
// got, so a large frame arriving in small reads is scanned once; it is relative to buf's start
// and the caller moves it back by consumed.
struct JPEGSplit {
  std::size_t consumed = 0;
  bool frame = false;
  std::size_t frameStart = 0;
  std::size_t frameLen = 0;
};
JPEGSplit splitJPEG(ByteView buf, bool atEOF, std::size_t* scanned);

// The reader's buffer: bytes in, whole frames out (each copied once), at most kMaxJPEGFrame
// bytes held for one frame.
class JPEGReader {
 public:
  // Appends data and calls onFrame for each complete frame. False (and nothing more is taken)
  // once a frame grows past the limit.
  bool Feed(ByteView data, const std::function<void(Bytes)>& onFrame);
  // The stream ended: a partial frame is dropped.
  void Finish();
  std::size_t Buffered() const { return buf_.size() - start_; }

 private:
  Bytes buf_;
  std::size_t start_ = 0;    // first byte not yet consumed
  std::size_t scanned_ = 0;  // relative to start_
};

// The stall check of one run, ticked every stall tick with the delivered-frame counter.
class StallWatch {
 public:
  StallWatch(Clock::Steady start, std::uint64_t sent, std::chrono::milliseconds grace,
             std::chrono::milliseconds window)
      : start_(start), lastChange_(start), sent_(sent), grace_(grace), window_(window) {}
  // True when the run is to be declared stalled at now.
  bool Tick(Clock::Steady now, std::uint64_t sent);

 private:
  Clock::Steady start_, lastChange_;
  std::uint64_t sent_;
  std::chrono::milliseconds grace_, window_;
};

// The health reason for one 5 s report: increases of read, sent and dropped over the report
// period, the time since the arm, and since the last delivery (none: never delivered).
std::uint8_t classifyDetectionReason(std::chrono::nanoseconds sinceArm, std::uint64_t dRead,
                                     std::uint64_t dSent, std::uint64_t dDropped,
                                     std::optional<std::chrono::nanoseconds> sinceLastSent,
                                     std::chrono::milliseconds window);

struct DetectionCounters {
  std::uint64_t read = 0;
  std::uint64_t sent = 0;
  std::uint64_t dropped = 0;
  std::int64_t lastSentNano = 0;  // Unix nanoseconds; 0: none yet
};

// What a grab needs of its generation.
struct DetectionEnv {
  const Clock* clock = nullptr;
  std::uint32_t sessionID = 0;
  std::string apiKey;
  std::string ingestURL;  // empty: frames go as control messages
  MediaOptions media;
  QNetworkAccessManager* http = nullptr;  // the generation's; used only with an ingest URL
  std::function<Result<void>(std::uint8_t type, Bytes payload)> sendControl;
  DetectionCounters* counters = nullptr;  // the generation's, kept across arms
};

// One armed grab: supervisor, health reporter and counters log under scope.
class DetectionGrab {
 public:
  DetectionGrab(DetectionEnv env, ScopePtr scope, QString sdpPath,
                protocol::DetectionArmParams params);
  ~DetectionGrab();
  DetectionGrab(const DetectionGrab&) = delete;
  DetectionGrab& operator=(const DetectionGrab&) = delete;

  // Starts the supervisor's first run, the health reporter (its first report at once) and the
  // counters log.
  void Start();
  // Ends every run and timer; safe to repeat.
  void Stop();

  // The bodies of the periodic steps, also driven directly by tests.
  void healthTick();
  void statsTick();
  void stallTick();

  // Attempts made so far (respawns), whether ffmpeg runs now, and the run count.
  int Attempt() const { return attempt_; }
  bool Running() const;
  int Runs() const { return runs_; }
  std::size_t Queued() const { return queue_.size(); }
  const protocol::DetectionArmParams& Params() const { return params_; }

  // The reader's step for one frame (public for tests): counted, queued or dropped.
  void offerFrame(Bytes jpeg);

 private:
  void startRun();
  void endRun(const std::string& err);  // err empty: ffmpeg ended without an error
  void killRun();
  void onStdout();
  void sendNext();
  void frameDone(bool ok, const std::string& err);
  void sendStatus(std::uint8_t reason, std::uint32_t frames, std::int64_t lastSentUnix);
  const Clock& clock() const { return *env_.clock; }

  DetectionEnv env_;
  ScopePtr scope_;
  QString sdpPath_;
  protocol::DetectionArmParams params_;
  std::chrono::milliseconds window_;
  int attempt_ = 0;
  int runs_ = 0;
  bool stopped_ = false;

  // The current run.
  std::unique_ptr<QProcess> proc_;
  bool runEnding_ = false;
  std::string runError_;
  JPEGReader reader_;
  std::uint64_t runFrames_ = 0;
  bool readerFailed_ = false;
  std::optional<StallWatch> stall_;
  std::deque<Bytes> queue_;
  QNetworkReply* inflight_ = nullptr;
  bool sending_ = false;

  std::unique_ptr<QTimer> respawn_;
  std::unique_ptr<QTimer> stallTimer_;
  std::unique_ptr<QTimer> health_;
  std::unique_ptr<QTimer> stats_;
  Clock::Steady armedAt_{};
  DetectionCounters prev_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The detection state of one connection generation.
struct DetectionState {
  DetectionState();
  ~DetectionState();
  bool armed = false;
  std::unique_ptr<QUdpSocket> conn;  // the RTP copy's socket while armed
  QString sdpPath;
  ScopePtr scope;                    // the armed grab's
  std::unique_ptr<DetectionGrab> grab;
  DetectionCounters counters;
  std::unique_ptr<QNetworkAccessManager> http;  // made at the first arm with an upload address
};

}  // namespace quibo::proxyrun
