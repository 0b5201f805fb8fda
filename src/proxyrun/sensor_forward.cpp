#include "proxyrun/sensor_forward.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cstdlib>
#include <utility>

#include "base/ulid.h"
#include "base/user_dirs.h"
#include "clilog/format.h"
#include "clilog/slog.h"
#include "proxyrun/sensor_convert.h"
#include "sensormesh/model.h"
#include "sensormesh/telemetry.h"

namespace quibo::proxyrun {
namespace {

using clilog::Level;
using clilog::Slog;

constexpr const char* kObservation = "observation";
constexpr const char* kLocation = "location";
constexpr int kSendTickMs = 50;

std::string newObservationID(const Clock& c) { return NewULID(c.WallNanos()); }

std::int64_t unixNanos(const Time& t) {
  return t.unix_seconds * 1'000'000'000 + static_cast<std::int64_t>(t.nanos);
}

}  // namespace

std::string sensorOutboxPath() {
  if (const char* env = std::getenv("QUIBO_SENSOR_OUTBOX"); env != nullptr && *env != '\0') {
    return env;
  }
  auto dir = UserConfigDir();
  if (!dir) return "sensor-outbox.db";
  const QString folder = QDir(QString::fromStdString(*dir)).filePath("quibo");
  // Only a folder made here gets 0755: an existing one (it holds the credentials too) keeps the
  // mode its user gave it. A failure surfaces when the file is opened.
  if (!QFileInfo(folder).isDir() && QDir().mkpath(folder)) {
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                      QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                      QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                      QFileDevice::ExeOther);
  }
  return QDir(folder).filePath("sensor-outbox.db").toStdString();
}

std::optional<protocol::SensorObservation> observationFromFrame(const sensormesh::Frame& f,
                                                                Time now) {
  if (f.Type != 0x8B || f.Payload.size() < 8) return std::nullopt;
  auto t = sensormesh::DecodeSensorTelemetry(ByteView(f.Payload).subspan(8));
  if (!t) return std::nullopt;
  const std::string node = clilog::Sprintf(
      "%02x%02x%02x", {clilog::Arg(f.Payload[2]), clilog::Arg(f.Payload[3]),
                       clilog::Arg(f.Payload[4])});
  return ObservationFromTelemetry(node, *t, now);
}

// --- waker ---

void sensorWaker::Wake() {
  if (pending_.exchange(true)) return;  // one queued call is enough
  std::lock_guard lock(mu_);
  if (!target_) return;
  QMetaObject::invokeMethod(target_, fn_, Qt::QueuedConnection);
}

void sensorWaker::Detach() {
  std::lock_guard lock(mu_);
  target_ = nullptr;
}

// --- forwarder ---

sensorForwarder::sensorForwarder(SensorOutboxPtr outbox, sensorForwarderEnv env)
    : outbox_(std::move(outbox)), env_(std::move(env)), anchor_(std::make_unique<QObject>()) {
  if (!env_.clock) env_.clock = &SystemClock();
  resume_ = env_.replayResume ? env_.replayResume : std::make_shared<replayCursor>();
  openedAt_ = env_.clock->WallNanos();
  budget_ = perTick();
}

sensorForwarder::~sensorForwarder() { Close(); }

void sensorForwarder::Close() {
  if (closed_) return;
  closed_ = true;
  if (obs_) obs_->SetWakeup(nullptr);
  if (locs_) locs_->SetWakeup(nullptr);
  if (waker_) waker_->Detach();
  if (pruneTimer_) pruneTimer_->stop();
  if (sendTimer_) sendTimer_->stop();
  anchor_.reset();  // drops queued calls not yet run
  replaying_ = false;
  page_.clear();
  backlog_.clear();  // kept in the outbox: the next replay sends them
  if (outbox_) outbox_->Close();
}

void sensorForwarder::Record(protocol::SensorObservation o) { RecordAll({std::move(o)}, {}); }

void sensorForwarder::RecordLocation(protocol::LocationReport r) {
  RecordAll({}, {std::move(r)});
}

namespace {

// One record's row, or its buffer WARN line when it cannot be written as JSON.
void addRecord(std::vector<outboxRecord>& recs, const std::string& id, const char* kind,
               Result<Bytes> json, const Time& at) {
  if (!json) {
    Slog(Level::Warn, "sensor outbox buffer failed (durability degraded, still forwarding)",
         {{"id", id}, {"kind", kind}, {"err", json.error()}});
    return;
  }
  recs.push_back({id, kind, std::move(*json), unixNanos(at)});
}

}  // namespace

void sensorForwarder::RecordAll(std::vector<protocol::SensorObservation> obs,
                                std::vector<protocol::LocationReport> locs) {
  keepAndSend(rows(std::move(obs), std::move(locs)), true);
}

std::vector<outboxRecord> sensorForwarder::rows(std::vector<protocol::SensorObservation> obs,
                                                std::vector<protocol::LocationReport> locs) {
  std::vector<outboxRecord> recs;
  recs.reserve(obs.size() + locs.size());
  for (auto& o : obs) {
    if (o.ObservationID.empty()) o.ObservationID = newObservationID(*env_.clock);
    addRecord(recs, o.ObservationID, kObservation, protocol::SerializeSensorObservation(o),
              o.CapturedAt);
  }
  for (auto& r : locs) {
    if (r.LocationID.empty()) r.LocationID = newObservationID(*env_.clock);
    addRecord(recs, r.LocationID, kLocation, protocol::SerializeLocationReport(r), r.ReportedAt);
  }
  return recs;
}

void sensorForwarder::keepAndSend(std::vector<outboxRecord> recs, bool send) {
  if (recs.empty() || closed_) return;
  if (auto r = outbox_->BufferAll(recs); !r) {
    for (const auto& rec : recs) {
      Slog(Level::Warn, "sensor outbox buffer failed (durability degraded, still forwarding)",
           {{"id", rec.ID}, {"kind", rec.Kind}, {"err", r.error()}});
    }
  } else if (env_.onBuffered) {
    std::vector<std::string> ids;
    for (const auto& rec : recs) ids.push_back(rec.ID);
    env_.onBuffered(ids);
  }
  if (!send || !env_.linkUp()) return;  // the rows wait for the next replay
  for (auto& rec : recs) backlog_.push_back(std::move(rec));
  if (!paced()) {
    sendBacklog(backlog_.size());
    return;
  }
  pump();
  armSendTimer();
}

std::size_t sensorForwarder::sendBacklog(std::size_t n) {
  n = std::min(n, backlog_.size());
  std::vector<std::string> sent;
  std::vector<std::string> kinds;
  for (std::size_t i = 0; i < n; ++i) {
    outboxRecord rec = std::move(backlog_.front());
    backlog_.pop_front();
    if (auto r = env_.send(rec.Kind, rec.Payload); !r) {
      Slog(Level::Warn, "sensor forward failed (buffered for replay)",
           {{"id", rec.ID}, {"kind", rec.Kind}, {"err", r.error()}});
      continue;
    }
    sent.push_back(std::move(rec.ID));
    kinds.push_back(std::move(rec.Kind));
  }
  if (sent.empty()) return n;
  markSent(sent, kinds, "sensor mark-forwarded failed (will replay redundantly; cloud dedups)");
  return n;
}

void sensorForwarder::markSent(const std::vector<std::string>& ids,
                               const std::vector<std::string>& kinds, const char* warning) {
  Result<void> r;
  if (env_.serverSeen) {
    // Nothing is sent before the server has been heard from; should it be, the note covers
    // every row this generation marked.
    const std::int64_t seen = env_.serverSeen();
    r = outbox_->MarkSentAll(ids, seen > 0 ? seen : openedAt_);
  } else {
    r = outbox_->MarkReplayedAll(ids);
  }
  if (r) return;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    Slog(Level::Warn, warning, {{"id", ids[i]}, {"kind", kinds[i]}, {"err", r.error()}});
  }
}

std::size_t sensorForwarder::perTick() const {
  if (!paced()) return 0;
  return std::max<std::size_t>(
      1, static_cast<std::size_t>(env_.sendPerSecond) * kSendTickMs / 1000);
}

void sensorForwarder::pump() {
  if (closed_) return;
  if (!backlog_.empty()) {
    if (!env_.linkUp()) {
      backlog_.clear();  // unforwarded in the outbox: the next registration's replay sends them
    } else {
      budget_ -= sendBacklog(budget_);
    }
  }
  if (replaying_ && budget_ > 0) budget_ -= replaySend(budget_);
}

void sensorForwarder::sendTick() {
  budget_ = perTick();
  pump();
  if (backlog_.empty() && !replaying_ && sendTimer_) sendTimer_->stop();
}

void sensorForwarder::armSendTimer() {
  if (closed_ || !paced() || (backlog_.empty() && !replaying_)) return;
  if (!sendTimer_) {
    sendTimer_ = std::make_unique<QTimer>();
    sendTimer_->setTimerType(Qt::PreciseTimer);
    sendTimer_->setInterval(kSendTickMs);
    QObject::connect(sendTimer_.get(), &QTimer::timeout, anchor_.get(), [this] { sendTick(); });
  }
  if (!sendTimer_->isActive()) sendTimer_->start();
}

// --- feed ---

void sensorForwarder::StartFeed(ObservationQueuePtr obs, LocationQueuePtr locs) {
  if (closed_) return;
  obs_ = std::move(obs);
  locs_ = std::move(locs);
  waker_ = std::make_shared<sensorWaker>(anchor_.get(), [this] { drain(); });
  std::weak_ptr<sensorWaker> weak = waker_;
  auto hook = [weak] {
    if (auto w = weak.lock()) w->Wake();
  };
  if (obs_) obs_->SetWakeup(hook);
  if (locs_) locs_->SetWakeup(hook);
  drain();  // what the queues gathered between generations
}

void sensorForwarder::KeepQueued() {
  if (closed_) return;
  auto obs = obs_ ? obs_->Drain() : std::vector<protocol::SensorObservation>{};
  auto locs = locs_ ? locs_->Drain() : std::vector<protocol::LocationReport>{};
  keepAndSend(rows(std::move(obs), std::move(locs)), false);
}

void sensorForwarder::drain() {
  if (closed_) return;
  if (waker_) waker_->Consumed();
  std::vector<protocol::SensorObservation> obs;
  std::vector<protocol::LocationReport> locs;
  if (obs_) obs = obs_->Drain(kSensorDrainMax);
  if (locs_) locs = locs_->Drain(kSensorDrainMax);
  if (obs.empty() && locs.empty()) return;
  RecordAll(std::move(obs), std::move(locs));
  // More left: another turn after whatever else the loop has to do.
  if ((obs_ && obs_->Size() > 0) || (locs_ && locs_->Size() > 0)) {
    if (waker_) waker_->Wake();
  }
}

// --- replay ---

void sensorForwarder::Replay() {
  if (closed_) return;
  if (replaying_) {
    again_ = true;
    return;
  }
  if (!startPass()) return;
  if (!paced()) return;  // driven by replayStep
  pump();
  armSendTimer();
}

bool sensorForwarder::startPass() {
  replaying_ = true;
  again_ = false;
  ++replayPasses_;
  since_ = outbox_->now() - env_.recentWindow.count();
  // Rows written from here on are the feed's to send; a pass that took them too would send a
  // burst twice.
  auto top = outbox_->MaxRowID();
  lastRow_ = top ? *top : INT64_MAX;
  from_ = *resume_;
  cursor_ = from_;
  upTo_ = kReplayEnd;
  wrapped_ = from_ == replayCursor{};  // from the oldest: nothing to wrap to
  page_.clear();
  pageEnd_ = false;
  return true;
}

bool sensorForwarder::nextPage(bool& failed) {
  for (;;) {
    if (pageEnd_) {
      if (wrapped_) return false;
      // The rows after where the last pass stopped are done: now the older ones up to there.
      wrapped_ = true;
      cursor_ = {};
      upTo_ = from_;
      pageEnd_ = false;
    }
    auto page = outbox_->PendingReplayPage(since_, cursor_, kSensorReplayPage, lastRow_, upTo_);
    if (!page) {
      Slog(Level::Warn, "sensor replay query failed", {{"err", page.error()}});
      failed = true;
      return false;
    }
    if (page->size() < static_cast<std::size_t>(kSensorReplayPage)) pageEnd_ = true;
    if (page->empty()) continue;
    cursor_ = {page->back().CreatedAt, page->back().RowID};
    for (auto& r : *page) page_.push_back(std::move(r));
    return true;
  }
}

bool sensorForwarder::replayStep(std::size_t n) {
  if (!replaying_ || closed_) return false;
  replaySend(n);
  return replaying_;
}

std::size_t sensorForwarder::replaySend(std::size_t n) {
  if (!replaying_ || closed_) return 0;
  std::size_t tried = 0;
  std::vector<std::string> sent, kinds;
  bool failed = false;
  bool done = false;
  while (sent.size() < n) {
    if (page_.empty() && !nextPage(failed)) {
      done = !failed;
      break;
    }
    const replayRow& row = page_.front();
    ++tried;
    if (auto r = env_.send(row.Kind, row.Payload); !r) {
      Slog(Level::Warn, "sensor replay send failed — pausing replay (link down?)",
           {{"id", row.ID}, {"kind", row.Kind}, {"err", r.error()}});
      failed = true;
      break;
    }
    sent.push_back(row.ID);
    kinds.push_back(row.Kind);
    *resume_ = {row.CreatedAt, row.RowID};
    page_.pop_front();
  }
  if (!sent.empty()) markSent(sent, kinds, "sensor replay mark-forwarded failed");
  if (!failed && page_.empty() && pageEnd_ && wrapped_) done = true;
  // The pass has offered every row it had: the next one starts from the oldest again.
  if (done) *resume_ = {};
  if (failed || done) endReplay();
  return tried;
}

void sensorForwarder::endReplay() {
  replaying_ = false;
  page_.clear();
  if (again_ && !closed_) {
    startPass();  // an ACK came while this pass ran
  }
}

namespace {

void logUnforwarded(const Result<std::int64_t>& n) {
  if (!n) {
    Slog(Level::Warn, "sensor unforward failed (rows sent to a silent server may be lost)",
         {{"err", n.error()}});
    return;
  }
  if (*n > 0) {
    Slog(Level::Info, "sensor rows sent after the server's last sign of life are pending again",
         {{"rows", *n}});
  }
}

}  // namespace

void sensorForwarder::Unforward(std::int64_t lastAliveNanos) {
  if (closed_) return;
  // Never heard from: nothing went out, and only the note (if any) is left to go.
  const std::int64_t since =
      lastAliveNanos > 0 ? lastAliveNanos - env_.aliveMargin.count() : INT64_MAX;
  logUnforwarded(outbox_->SettleSince(since));
}

void sensorForwarder::SettleLeftInFlight() {
  if (closed_) return;
  logUnforwarded(outbox_->SettleLeftInFlight(env_.aliveMargin.count()));
}

// --- prune ---

void sensorForwarder::Prune() {
  if (closed_ || pruning_) return;  // one prune at a time
  pruning_ = true;
  pruneTotal_ = {};
  pruneStep();
}

bool sensorForwarder::pruneStep() {
  if (closed_) return pruning_ = false;
  bool done = false;
  auto r = outbox_->PruneChunk(sensorOutboxMaxAge, sensorOutboxMaxRows, kSensorPruneChunk, done);
  if (!r) {
    Slog(Level::Warn, "sensor outbox prune failed", {{"err", r.error()}});
    return pruning_ = false;
  }
  pruneTotal_.Forwarded += r->Forwarded;
  pruneTotal_.Unforwarded += r->Unforwarded;
  if (!done) {
    // The next chunk after whatever else the loop has to do.
    QTimer::singleShot(0, anchor_.get(), [this] { pruneStep(); });
    return true;
  }
  pruning_ = false;
  if (pruneTotal_.Unforwarded > 0) {
    Slog(Level::Warn,
         "sensor outbox dropped UN-FORWARDED rows at the size cap — relying on the SD tier backstop",
         {{"dropped_unforwarded", pruneTotal_.Unforwarded},
          {"forwarded_pruned", pruneTotal_.Forwarded}});
  }
  return false;
}

void sensorForwarder::StartPruneLoop(std::chrono::milliseconds interval) {
  if (closed_) return;
  Prune();  // at once: a link that drops more often than the interval must still prune
  pruneTimer_ = std::make_unique<QTimer>();
  pruneTimer_->setInterval(interval);
  QObject::connect(pruneTimer_.get(), &QTimer::timeout, anchor_.get(), [this] { Prune(); });
  pruneTimer_->start();
}

// --- own gateway ---

sensorGateway::sensorGateway(ObservationQueuePtr out, SensorGatewayOptions opts)
    : out_(std::move(out)), opts_(std::move(opts)) {
  if (!opts_.Detect) opts_.Detect = [] { return sensormesh::DetectGatewayPort(kSensorGatewayBaud); };
  stop_->OnCancelAnyThread([this] {
    {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    }
    out_->WakeWaiters();
  });
  thread_.reset(QThread::create([this] { run(); }));
  thread_->start();
}

sensorGateway::~sensorGateway() { Stop(); }

// A radio that dumps its stored readings at once outruns the outbox for a moment: the reader
// waits for room (the port's buffer holds the bytes meanwhile) rather than drop what it decoded.
// Only a stop during that wait loses a reading.
void sensorGateway::deliver(protocol::SensorObservation o) {
  if (out_->PushWait(std::move(o), [this] { return stop_->Cancelled(); })) return;
  if (dropLog_.Tick()) {
    Slog(Level::Warn, "sensor gateway dropped a reading before the outbox (stopping)",
         {{"dropped", static_cast<std::int64_t>(dropLog_.Count())}});
  }
}

void sensorGateway::Stop() {
  stop_->Cancel();
  if (thread_) thread_->wait();
  thread_.reset();
}

bool sensorGateway::waitStopped(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [this] { return stop_->Cancelled(); });
}

void sensorGateway::run() {
  const Clock& clock = opts_.Link.Clk ? *opts_.Link.Clk : SystemClock();
  while (!stop_->Cancelled()) {
    const std::string port = opts_.Detect();
    if (stop_->Cancelled()) return;
    if (port.empty()) {
      if (waitStopped(opts_.RetryNoPort)) return;
      continue;
    }
    Slog(Level::Info, "sensor gateway: reading USB MeshCore companion", {{"port", port}});
    auto model = sensormesh::NewModel(600);
    auto onFrame = [this, &clock](const sensormesh::Frame& f) {
      if (auto o = observationFromFrame(f, Time::FromUnixNanos(clock.WallNanos()))) deliver(std::move(*o));
    };
    (void)sensormesh::RunSerialStop(port, kSensorGatewayBaud, *model, onFrame, stop_, opts_.Link);
    if (waitStopped(opts_.RetryAfterLink)) return;
  }
}

}  // namespace quibo::proxyrun

namespace quibo::proxyrun {

// --- the session's own gateway ---

sensorOwnGateway::sensorOwnGateway(SensorGatewayOptions opts, const Clock& clock)
    : queue_(std::make_shared<BoundedQueue<protocol::SensorObservation>>(kSensorDrainMax)),
      clock_(clock) {
  openKeeper();  // before the link: readings of the first connection attempt are kept too
  gateway_ = std::make_unique<sensorGateway>(queue_, std::move(opts));
}

sensorOwnGateway::~sensorOwnGateway() { Stop(); }

void sensorOwnGateway::openKeeper() {
  if (keeper_ || stopped_) return;
  const std::string path = sensorOutboxPath();
  auto box = openSensorOutbox(path, clock_);
  if (!box) {
    // The readings wait in the queue (the link waits for room) until a generation reads them.
    Slog(Level::Warn, "sensor outbox open failed between connections (readings wait in memory)",
         {{"path", path}, {"err", box.error()}});
    return;
  }
  sensorForwarderEnv env;
  env.send = [](const std::string&, ByteView) -> Result<void> {
    return Error::New("not registered");
  };
  env.linkUp = [] { return false; };
  env.clock = &clock_;
  keeper_ = std::make_unique<sensorForwarder>(std::move(*box), std::move(env));
  keeper_->StartFeed(queue_, nullptr);
}

void sensorOwnGateway::Attach() {
  if (!keeper_) return;
  keeper_->KeepQueued();
  keeper_->Close();
  keeper_.reset();
}

void sensorOwnGateway::Detach() { openKeeper(); }

void sensorOwnGateway::Stop() {
  if (stopped_) return;
  stopped_ = true;
  if (gateway_) {
    gateway_->Stop();  // before the outbox: it feeds it
    dropped_ = gateway_->Dropped();
    gateway_.reset();
  }
  if (keeper_) {
    keeper_->KeepQueued();
    keeper_->Close();
    keeper_.reset();
  }
}

}  // namespace quibo::proxyrun
