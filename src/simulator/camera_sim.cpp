/*
 * Loops an H.264 stream through an RTSP server at a steady picture rate. The stream is split into
 * units once; the loop then sends them in order and hands control back to the event loop after
 * each picture slice, until a timer resumes it. Server and loop share a child scope, so a fatal
 * server error stops both without cancelling the caller's scope.
 */
#include "simulator/camera_sim.h"

#include <QTimer>
#include <optional>

#include "clilog/clilog.h"
#include "simulator/annexb.h"

namespace quibo::simulator {
namespace {

constexpr std::uint64_t kPictureMicros = 33'333;

// Sends units in order, pausing after each picture slice; the pauses are millisecond timer
// intervals whose remainders are carried, so they average the exact period.
class patternLoop {
 public:
  patternLoop(const ScopePtr& scope, RTSPServer& srv, std::vector<ByteView> units,
              const CameraSimOptions& opts)
      : scope_(scope), srv_(srv), units_(std::move(units)), opts_(opts) {
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] {
      pts_ += kPictureMicros;
      run();
    });
    scope->Own(&timer_);
  }

  void run() {
    // Units other than slices go out back to back under the current pts_, which advances only when
    // the timer fires, so parameter sets share the time of the picture after them.
    while (!scope_->Cancelled()) {
      const ByteView u = units_[next_];
      next_ = (next_ + 1) % units_.size();
      srv_.SendNAL(u, pts_);
      if (opts_.onSent) opts_.onSent(u, pts_, srv_);
      const std::uint8_t t = nalType(u);
      if (t == 1 || t == 5) {
        owed_ += opts_.picturePause;
        // With 33,333,333 ns per picture the pauses are 33, 33, 33, then 34 ms: after three,
        // 999,999 ns are owed, which lifts the fourth to 34,333,332.
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(owed_);
        owed_ -= ms;
        timer_.start(ms);
        return;
      }
    }
  }

 private:
  ScopePtr scope_;
  RTSPServer& srv_;
  std::vector<ByteView> units_;
  const CameraSimOptions& opts_;
  QTimer timer_;
  std::size_t next_ = 0;
  std::uint64_t pts_ = 0;
  std::chrono::nanoseconds owed_{0};
};

}  // namespace

Result<void> runCameraSim(const ScopePtr& scope, const std::string& rtspListen,
                          CameraSimOptions opts) {
  auto srv = NewRTSPServer(rtspListen, opts.server);
  if (!srv) return clilog::Errorf("rtsp listen %s: %w", rtspListen, srv.error());
  std::vector<ByteView> units = splitAnnexBNALs(opts.stream.empty() ? testPatternH264() : opts.stream);
  // The loop indexes units and takes a remainder by their count, so it needs at least one.
  if (units.empty()) return Error::New("embedded test pattern has no NAL units");

  ScopePtr run = scope->NewChild();
  std::optional<Error> fatal;
  (*srv)->Start(run, [&](const Error& e) {
    // Stored before the cancel, so the error is there when RunUntilCancelled returns.
    fatal = e;
    run->Cancel();
  });
  clilog::Logf("[camera] RTSP on %s — looping test pattern (%d NALs)", (*srv)->Addr(), units.size());
  if (opts.onListening) opts.onListening((*srv)->Addr());
  patternLoop loop(run, **srv, std::move(units), opts);
  loop.run();
  RunUntilCancelled(run);
  if (fatal) return *fatal;
  return {};
}

}  // namespace quibo::simulator
