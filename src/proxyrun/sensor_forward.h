#pragma once

// Store-and-forward of sensor records: every observation and location report is kept in the
// outbox first, sent when the session is registered, and sent again after each registration
// while undelivered (or delivered within the replay window).
//
// Everything here runs on the engine thread. The feeds are the shell's two queues (or the
// relay's own USB gateway, which fills a queue of its own from a thread of its own, waiting for
// room rather than dropping); a queue
// wakes the forwarder with a queued call, and each wake-up drains up to kSensorDrainMax records
// of each queue: one transaction to buffer them, then send, then one transaction to mark.

#include <QObject>
#include <QThread>
#include <QTimer>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/bounded_queue.h"
#include "base/bytes.h"
#include "base/clock.h"
#include "base/result.h"
#include "base/scope.h"
#include "clilog/clilog.h"
#include "protocol/sensor.h"
#include "proxyrun/sensor_outbox.h"
#include "sensormesh/codec.h"
#include "sensormesh/serial.h"

namespace quibo::proxyrun {

using namespace std::chrono_literals;

inline constexpr std::chrono::nanoseconds sensorReplayWindow = 120s;
inline constexpr std::chrono::milliseconds sensorPruneInterval = 1h;
inline constexpr std::chrono::nanoseconds sensorOutboxMaxAge = 7 * 24h;
inline constexpr std::int64_t sensorOutboxMaxRows = 1'000'000;
// A write to a relay that has gone away still succeeds until the silence check notices; only a
// datagram from the server proves it was alive. Rows sent later than this before the last such
// datagram may have been lost in flight with it.
inline constexpr std::chrono::nanoseconds sensorAliveMargin = 2s;
// A replay reads this many rows at a time.
inline constexpr int kSensorReplayPage = 256;
// Sensor datagrams (feed and replay together) leave at most at this rate, in ticks of 50 ms: a
// radio that dumps thousands of stored readings, or a long replay, must not outrun a receiver
// that reads far slower than the engine writes (its socket drops what does not fit, and the
// outbox would call it forwarded). What the budget leaves waits, unforwarded, for the next tick.
// MAVLink and video on the same socket do not go through it.
inline constexpr int kSensorSendPerSecond = 2000;
inline constexpr std::size_t kSensorDrainMax = 256;
// A prune deletes at most this many rows per rule in one turn of the loop.
inline constexpr std::int64_t kSensorPruneChunk = 10'000;
inline constexpr int kSensorGatewayBaud = 115200;

using ObservationQueuePtr = std::shared_ptr<BoundedQueue<protocol::SensorObservation>>;
using LocationQueuePtr = std::shared_ptr<BoundedQueue<protocol::LocationReport>>;

// The own USB gateway's seams; the defaults serve the program.
struct SensorGatewayOptions {
  // The port of a responding companion radio, or "" (DetectGatewayPort at 115200 by default).
  std::function<std::string()> Detect;
  sensormesh::SerialLinkOptions Link;
  std::chrono::milliseconds RetryAfterLink{1500};
  std::chrono::milliseconds RetryNoPort{2000};
};

// The sensor pipeline's seams; the defaults serve the program.
class sensorOwnGateway;

struct SensorSeams {
  SensorGatewayOptions Gateway;
  // The session's own gateway, made by Start when the relay reads a USB radio itself; a
  // generation without one (made directly by a test) runs a gateway of its own.
  std::shared_ptr<sensorOwnGateway> OwnGateway;
  // Called with the ids of each batch once it is committed to the outbox.
  std::function<void(const std::vector<std::string>& ids)> OnBuffered;
  // Where the last replay pass stopped, kept by Start across the session's generations; a
  // generation without one (made directly by a test) keeps its own.
  std::shared_ptr<replayCursor> ReplayResume;
};

// The sensor pipeline's share of the configuration.
struct ProxySensorOptions {
  ObservationQueuePtr SensorObservations;
  LocationQueuePtr LocationReports;
  SensorSeams Seams;
};

struct sensorForwarderEnv {
  std::function<Result<void>(const std::string& kind, ByteView payload)> send;
  std::function<bool()> linkUp;
  std::chrono::nanoseconds recentWindow = sensorReplayWindow;
  std::chrono::nanoseconds aliveMargin = sensorAliveMargin;
  int sendPerSecond = kSensorSendPerSecond;  // 0: no pacing (benchmarks, stepped tests)
  const Clock* clock = nullptr;
  // The wall time of the server's last datagram (0 before any). When set, every marking leaves
  // it in the outbox's in-flight note (see sensorOutbox::MarkSentAll).
  std::function<std::int64_t()> serverSeen;
  // Where replay passes resume (see SensorSeams::ReplayResume); may be empty.
  std::shared_ptr<replayCursor> replayResume;
  std::function<void(const std::vector<std::string>& ids)> onBuffered;  // may be empty
};

// The own gateway's frame callback: a telemetry push (type 0x8B, at least 8 bytes) as an
// observation with the reception time as fallback; anything else gives nothing.
std::optional<protocol::SensorObservation> observationFromFrame(const sensormesh::Frame& f,
                                                                Time now);

// Hands queue wake-ups (from any thread) to the engine thread as one queued call, only while
// the forwarder lives.
class sensorWaker {
 public:
  explicit sensorWaker(QObject* target, std::function<void()> fn)
      : target_(target), fn_(std::move(fn)) {}
  void Wake();
  void Detach();
  // Called on the engine thread when the queued call runs: further wake-ups post again.
  void Consumed() { pending_.store(false); }

 private:
  std::mutex mu_;
  QObject* target_;
  std::function<void()> fn_;
  std::atomic<bool> pending_{false};
};

class sensorForwarder {
 public:
  sensorForwarder(SensorOutboxPtr outbox, sensorForwarderEnv env);
  ~sensorForwarder();
  sensorForwarder(const sensorForwarder&) = delete;
  sensorForwarder& operator=(const sensorForwarder&) = delete;

  // Both give a record without an id a fresh ULID, then keep and send it.
  void Record(protocol::SensorObservation o);
  void RecordLocation(protocol::LocationReport r);
  // Many records: one transaction to buffer, then send what the link takes, one to mark.
  void RecordAll(std::vector<protocol::SensorObservation> obs,
                 std::vector<protocol::LocationReport> locs);

  // Starts a replay; while one runs, asks for one more pass once it ends.
  void Replay();
  bool replaying() const { return replaying_; }
  // Fresh records the send budget has not let out yet (kept in the outbox, unforwarded).
  std::size_t waiting() const { return backlog_.size(); }
  // Sends up to n rows of the running replay at once (no pacing); false once it has ended.
  bool replayStep(std::size_t n);

  // The generation ends; the server was last seen alive at lastAliveNanos (wall time; 0: never,
  // and then nothing was sent). A goodbye proves nothing either: every row forwarded after that,
  // less the alive margin, counts as never forwarded again, so the next replay sends it whatever
  // the window, and the outbox's in-flight note goes.
  void Unforward(std::int64_t lastAliveNanos);
  // Before anything is sent: the in-flight note of a relay that was killed before its generation
  // ended makes the rows it may have sent into a dead link pending again.
  void SettleLeftInFlight();

  // Age and row limits, in chunks across turns of the loop (one prune at a time); logs what it
  // dropped once done.
  void Prune();
  bool pruning() const { return pruning_; }
  void StartPruneLoop(std::chrono::milliseconds interval);

  // Reads the queues (each may be null) until Close: set the wake-up hooks and drain at once.
  void StartFeed(ObservationQueuePtr obs, LocationQueuePtr locs);
  // Keeps whatever the queues still hold in the outbox without sending it (the own gateway's
  // queue at the end of a generation: its readings would otherwise go with it).
  void KeepQueued();
  // Stops the feed, the replay and the prune loop, clears the queues' hooks, closes the outbox.
  void Close();

  sensorOutbox* outbox() const { return outbox_.get(); }
  std::uint64_t replayPasses() const { return replayPasses_; }

 private:
  struct pending {
    std::string id, kind;
    Bytes payload;
    std::int64_t at = 0;
  };
  std::vector<outboxRecord> rows(std::vector<protocol::SensorObservation> obs,
                                 std::vector<protocol::LocationReport> locs);
  void keepAndSend(std::vector<outboxRecord> recs, bool send);
  // Sends up to n backlog records; returns how many it tried.
  std::size_t sendBacklog(std::size_t n);
  // Up to n replay rows; returns how many it tried.
  std::size_t replaySend(std::size_t n);
  // The next page of the running pass into page_; false at the pass's end or on a failure.
  bool nextPage(bool& failed);
  void markSent(const std::vector<std::string>& ids, const std::vector<std::string>& kinds,
                const char* warning);
  void drain();
  bool startPass();
  bool paced() const { return env_.sendPerSecond > 0; }
  std::size_t perTick() const;
  // Spends what is left of this tick's budget: fresh records first, then the replay.
  void pump();
  void sendTick();
  void armSendTimer();
  void endReplay();
  bool pruneStep();  // true while chunks are left

  SensorOutboxPtr outbox_;
  sensorForwarderEnv env_;
  std::unique_ptr<QObject> anchor_;  // context of the queued calls and timers
  std::shared_ptr<sensorWaker> waker_;
  ObservationQueuePtr obs_;
  LocationQueuePtr locs_;
  std::unique_ptr<QTimer> pruneTimer_;
  std::unique_ptr<QTimer> sendTimer_;
  std::size_t budget_ = 0;  // sends left in this tick
  std::deque<outboxRecord> backlog_;
  bool replaying_ = false;
  bool again_ = false;
  std::int64_t since_ = 0;
  std::int64_t lastRow_ = INT64_MAX;  // the pass offers rows up to this rowid
  replayCursor cursor_;
  // A pass starts after where the last one stopped (from_) and wraps to the oldest rows up to
  // there: a generation cut short, again and again, by a server that answers the registration
  // and then nothing, would otherwise resend the same oldest rows each time and never reach the
  // rest.
  std::shared_ptr<replayCursor> resume_;
  replayCursor from_;
  replayCursor upTo_ = kReplayEnd;
  bool wrapped_ = false;
  std::int64_t openedAt_ = 0;
  std::deque<replayRow> page_;
  bool pageEnd_ = false;
  std::uint64_t replayPasses_ = 0;
  bool pruning_ = false;
  pruneResult pruneTotal_;
  bool closed_ = false;
};

// The relay's own USB gateway: looks for a companion radio and runs a serial link on it, on a
// thread of its own, until stopped; each telemetry push becomes an observation in out.
class sensorGateway {
 public:
  sensorGateway(ObservationQueuePtr out, SensorGatewayOptions opts);
  ~sensorGateway();  // stops and joins
  void Stop();
  // Readings decoded but not handed on (only when stopped while the queue was full).
  std::uint64_t Dropped() const { return dropLog_.Count(); }

 private:
  void run();
  void deliver(protocol::SensorObservation o);
  bool waitStopped(std::chrono::milliseconds d);

  ObservationQueuePtr out_;
  SensorGatewayOptions opts_;
  ScopePtr stop_ = Scope::NewRoot();
  std::mutex mu_;
  std::condition_variable cv_;
  clilog::RateLimitedCounter dropLog_;
  std::unique_ptr<QThread> thread_;
};

// The own USB gateway for a whole session: its serial link does not end with a connection
// generation (a radio pushes telemetry whether or not the relay is registered). A generation's
// forwarder reads its queue while it runs; between generations a keeper reads it and puts every
// reading into the outbox unforwarded, for the next registration's replay. Engine thread only,
// apart from the gateway's own thread.
class sensorOwnGateway {
 public:
  sensorOwnGateway(SensorGatewayOptions opts, const Clock& clock);
  ~sensorOwnGateway();  // Stop()
  sensorOwnGateway(const sensorOwnGateway&) = delete;
  sensorOwnGateway& operator=(const sensorOwnGateway&) = delete;

  const ObservationQueuePtr& queue() const { return queue_; }
  // A generation takes the readings over: the keeper keeps what it holds and closes.
  void Attach();
  // The generation has closed its forwarder: the keeper takes the readings again.
  void Detach();
  // The session ends: the link stops, what is queued goes into the outbox, the keeper closes.
  void Stop();
  std::uint64_t Dropped() const { return gateway_ ? gateway_->Dropped() : dropped_; }

 private:
  void openKeeper();

  ObservationQueuePtr queue_;
  const Clock& clock_;
  std::unique_ptr<sensorGateway> gateway_;
  std::unique_ptr<sensorForwarder> keeper_;
  std::uint64_t dropped_ = 0;
  bool stopped_ = false;
};
using SensorOwnGatewayPtr = std::shared_ptr<sensorOwnGateway>;

// QUIBO_SENSOR_GATEWAY is set: without the shell's queues the relay reads a USB radio itself.
bool sensorGatewayRequested();

// The outbox file: $QUIBO_SENSOR_OUTBOX, else <user config>/quibo/sensor-outbox.db (the folder
// made when missing), else sensor-outbox.db in the working directory.
std::string sensorOutboxPath();

}  // namespace quibo::proxyrun
