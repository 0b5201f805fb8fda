// The sensor forwarder on its own: a counting send, a FakeClock, a real outbox file.

#include "proxyrun/sensor_forward.h"

#include <QDir>
#include <QSysInfo>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "clilog/clilog.h"
#include "support/engine_test_util.h"
#include "support/fake_relay_wire.h"
#include "support/tools.h"

namespace quibo::proxyrun::sensor_forward_test {
namespace {

// A file mode as "0700", for readable failures.
std::string octal(std::filesystem::perms p) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0%o", static_cast<unsigned>(p & std::filesystem::perms::all));
  return buf;
}

using testsupport::Logged;
using testsupport::WaitUntil;

struct Sent {
  std::string kind;
  std::string payload;
};

class ForwarderTest : public ::testing::Test {
 protected:
  std::unique_ptr<sensorForwarder> make(int perSecond = 0) {
    auto box = openSensorOutbox(QDir(dir_.path()).filePath(file_).toStdString(), clock_);
    EXPECT_TRUE(box);
    sensorForwarderEnv env;
    env.send = [this](const std::string& kind, ByteView p) -> Result<void> {
      if (failAt_ >= 0 && static_cast<int>(sent_.size()) == failAt_) {
        failAt_ = -1;
        return Error::New("network is unreachable");
      }
      sent_.push_back({kind, std::string(p.begin(), p.end())});
      if (onSent_) onSent_();
      return {};
    };
    env.linkUp = [this] { return up_; };
    env.clock = &clock_;
    env.sendPerSecond = perSecond;
    if (seen_) env.serverSeen = [this] { return *seen_; };
    env.replayResume = resume_;
    return std::make_unique<sensorForwarder>(std::move(*box), std::move(env));
  }
  static protocol::SensorObservation obs(const std::string& id) {
    protocol::SensorObservation o;
    o.ObservationID = id;
    o.NodeID = "abcdef";
    o.CapturedAt = Time::FromUnix(1700000000);
    return o;
  }
  // The ids in the sent payloads, in order.
  std::vector<std::string> sentIDs() const {
    std::vector<std::string> out;
    for (const auto& s : sent_) {
      auto j = testsupport::fakewire::ReadSensorObservation(
          ByteView(reinterpret_cast<const std::uint8_t*>(s.payload.data()), s.payload.size()));
      auto l = testsupport::fakewire::ReadLocationReport(
          ByteView(reinterpret_cast<const std::uint8_t*>(s.payload.data()), s.payload.size()));
      out.push_back(j ? j->id : l ? l->id : "?");
    }
    return out;
  }
  void replayAll(sensorForwarder& f) {
    f.Replay();
    while (f.replayStep(1000)) {
    }
  }

  QTemporaryDir dir_;
  FakeClock clock_;
  std::vector<Sent> sent_;
  bool up_ = true;
  int failAt_ = -1;
  std::function<void()> onSent_;
  QString file_ = "o.db";
  std::shared_ptr<replayCursor> resume_;  // set: the session's, shared by the forwarders made
  std::optional<std::int64_t> seen_;  // set: the forwarder is told the server's last datagram
  clilog::CaptureSink log_;
};

TEST_F(ForwarderTest, RecordsGetIdsKindsAndAreSentWhenUp) {
  auto f = make();
  f->Record(obs(""));
  f->Record(obs("preset"));
  protocol::LocationReport r;
  r.NodeID = "abcdef";
  f->RecordLocation(r);
  ASSERT_EQ(sent_.size(), 3u);
  EXPECT_EQ(sent_[0].kind, "observation");
  EXPECT_EQ(sent_[2].kind, "location");
  const auto ids = sentIDs();
  EXPECT_EQ(ids[0].size(), 26u);
  EXPECT_EQ(ids[1], "preset");
  EXPECT_EQ(ids[2].size(), 26u);
  EXPECT_NE(ids[0], ids[2]);
  // Sent rows are marked: a replay past the window offers nothing.
  clock_.Advance(121s);
  replayAll(*f);
  EXPECT_EQ(sent_.size(), 3u);
}

TEST_F(ForwarderTest, NotRegisteredBuffersAndTheReplaySendsLater) {
  auto f = make();
  up_ = false;
  f->Record(obs("a"));
  EXPECT_TRUE(sent_.empty());
  clock_.Advance(24h);
  up_ = true;
  replayAll(*f);
  EXPECT_EQ(sentIDs(), std::vector<std::string>{"a"});
}

TEST_F(ForwarderTest, ReplayWindowAfterFirstSend) {
  auto f = make();
  f->Record(obs("sent-60"));
  clock_.Advance(120s);
  f->Record(obs("sent-0"));
  sent_.clear();
  clock_.Advance(60s);  // "sent-60" went 180 s ago, "sent-0" 60 s ago
  replayAll(*f);
  EXPECT_EQ(sentIDs(), std::vector<std::string>{"sent-0"});
}

// A flapping link: ACKs 60 s apart. A record is re-sent by the ACKs within 120 s of its first
// delivery and then no more; moving its delivery time at each replay would re-send it for ever.
TEST_F(ForwarderTest, FlappingLinkStopsResendingOnceTheWindowHasPassed) {
  auto f = make();
  f->Record(obs("r"));
  std::vector<std::size_t> perAck;
  for (int ack = 0; ack < 5; ++ack) {
    clock_.Advance(59s);
    sent_.clear();
    replayAll(*f);
    perAck.push_back(sent_.size());
  }
  EXPECT_EQ(perAck, (std::vector<std::size_t>{1, 1, 0, 0, 0}));
}

// A server that went away without a word: every write to it still succeeded, so the rows it
// never got were marked. Those sent after its last datagram (less the margin) go out at the next
// replay however long the outage lasted; those sent before keep the usual window.
TEST_F(ForwarderTest, RowsSentAfterTheLastSignOfLifeAreReplayedAfterAnyOutage) {
  auto f = make();
  static_assert(sensorAliveMargin == 2s);
  f->Record(obs("long-before"));
  clock_.Advance(7s);
  f->Record(obs("before-margin"));  // 3 s before the server's last datagram: it had this one
  clock_.Advance(2s);
  f->Record(obs("in-margin"));  // 1 s before it: possibly still in flight when the server went
  clock_.Advance(1s);
  const std::int64_t alive = clock_.WallNanos();  // the server's last datagram
  clock_.Advance(2s);
  f->Record(obs("after"));
  clock_.Advance(25s);
  f->Record(obs("just-before-timeout"));
  f->Unforward(alive);
  EXPECT_TRUE(Logged(log_, "INFO sensor rows sent after the server's last sign of life are "
                           "pending again rows=3"));
  sent_.clear();
  clock_.Advance(5min);  // far beyond the replay window
  replayAll(*f);
  EXPECT_EQ(sentIDs(), (std::vector<std::string>{"in-margin", "after", "just-before-timeout"}));
  sent_.clear();
  clock_.Advance(5min);  // delivered now: the window rules them again
  replayAll(*f);
  EXPECT_TRUE(sent_.empty());
}

// A relay killed before its generation ended never got to make its doubtful rows pending: the
// next one on the file does, before it sends anything, and only once. Cases: the server was
// heard from before the sends, and never (then every row the killed relay marked is in doubt).
TEST_F(ForwarderTest, TheNextRelayMakesAKilledOnesDoubtfulRowsPending) {
  struct Case {
    const char* name;
    bool heard;
    std::vector<std::string> replayed;
  };
  for (const Case& c : {Case{"heard from", true, {"in-margin", "after"}},
                        Case{"never heard from", false, {"confirmed", "in-margin", "after"}}}) {
    SCOPED_TRACE(c.name);
    file_ = QString("o-%1.db").arg(c.heard);
    sent_.clear();
    log_.Clear();
    seen_ = 0;
    {
      auto f = make();
      f->Record(obs("confirmed"));
      clock_.Advance(2s);
      f->Record(obs("in-margin"));  // 1 s before the server's last datagram: perhaps lost
      clock_.Advance(1s);
      if (c.heard) seen_ = clock_.WallNanos();  // the server's last datagram
      clock_.Advance(4s);
      f->Record(obs("after"));
      // Killed: the forwarder goes without Unforward.
    }
    clock_.Advance(10min);
    seen_ = std::nullopt;
    sent_.clear();
    auto f = make();
    f->SettleLeftInFlight();
    EXPECT_TRUE(Logged(log_, "INFO sensor rows sent after the server's last sign of life are "
                             "pending again rows=" + std::to_string(c.replayed.size())));
    replayAll(*f);
    EXPECT_EQ(sentIDs(), c.replayed);
    log_.Clear();
    f->SettleLeftInFlight();
    EXPECT_TRUE(log_.Messages().empty()) << "settled twice";
  }
}

// A generation that ends, goodbye or not, settles what it sent: the next one finds nothing in
// doubt, and the rows after the server's last datagram are pending.
TEST_F(ForwarderTest, AnEndedGenerationLeavesNothingInDoubt) {
  seen_ = clock_.WallNanos();
  {
    auto f = make();
    clock_.Advance(5s);
    f->Record(obs("after"));
    f->Unforward(*seen_);
  }
  seen_ = std::nullopt;
  log_.Clear();
  auto f = make();
  f->SettleLeftInFlight();
  EXPECT_TRUE(log_.Messages().empty());
  clock_.Advance(10min);
  replayAll(*f);
  EXPECT_EQ(sentIDs(), (std::vector<std::string>{"after", "after"}));
}

// A generation that ends in the middle of its replay (a server that answers the registration and
// then nothing): the next generation's pass starts after the last row sent, then wraps to the
// older rows; a pass that has offered every row sends the next one from the oldest again.
TEST_F(ForwarderTest, AReplayCutShortGoesOnWhereItStoppedInTheNextGeneration) {
  resume_ = std::make_shared<replayCursor>();
  std::vector<std::string> all;
  {
    auto f = make();
    up_ = false;
    for (int i = 0; i < 10; ++i) {
      all.push_back("r" + std::to_string(i));
      f->Record(obs(all.back()));
      clock_.Advance(1ms);
    }
    up_ = true;
    f->Replay();
    ASSERT_TRUE(f->replayStep(4));
    f->Unforward(clock_.WallNanos());  // nothing heard since the registration
  }
  sent_.clear();
  auto f = make();
  replayAll(*f);
  EXPECT_EQ(sentIDs(), (std::vector<std::string>{"r4", "r5", "r6", "r7", "r8", "r9", "r0", "r1",
                                                 "r2", "r3"}));
  EXPECT_EQ(*resume_, replayCursor{});
  sent_.clear();
  replayAll(*f);  // all within the window: the whole outbox from the oldest
  EXPECT_EQ(sentIDs(), all);
}

TEST_F(ForwarderTest, ReplayStopsAtTheFirstSendFailure) {
  auto f = make();
  up_ = false;
  for (const char* id : {"r1", "r2", "r3"}) {
    f->Record(obs(id));
    clock_.Advance(1ms);
  }
  up_ = true;
  failAt_ = 1;
  replayAll(*f);
  EXPECT_EQ(sentIDs(), std::vector<std::string>{"r1"});
  EXPECT_TRUE(Logged(log_,
                     "WARN sensor replay send failed — pausing replay (link down?) id=r2 "
                     "kind=observation err=\"network is unreachable\""));
  sent_.clear();
  clock_.Advance(200s);  // r1 is out of the window; r2, r3 were never forwarded
  replayAll(*f);
  EXPECT_EQ(sentIDs(), (std::vector<std::string>{"r2", "r3"}));
}

TEST_F(ForwarderTest, SendFailureOnFirstSendIsLoggedAndReplayed) {
  auto f = make();
  failAt_ = 0;
  f->Record(obs("x"));
  EXPECT_TRUE(Logged(log_, "WARN sensor forward failed (buffered for replay) id=x "
                           "kind=observation err=\"network is unreachable\""));
  clock_.Advance(1h);
  replayAll(*f);
  EXPECT_EQ(sentIDs(), std::vector<std::string>{"x"});
}

// One replay at a time: an ACK during a replay asks for exactly one more pass, and the rows go
// out in order without a second concurrent pass sending them twice.
TEST_F(ForwarderTest, OneReplayAtATimeWithOneMorePass) {
  auto f = make();
  up_ = false;
  for (int i = 0; i < 600; ++i) {
    f->Record(obs("r" + std::to_string(1000 + i)));
    if (i % 7 == 0) clock_.Advance(1ms);
  }
  up_ = true;
  f->Replay();
  ASSERT_TRUE(f->replayStep(100));
  f->Replay();  // two more ACKs while the first pass runs
  f->Replay();
  EXPECT_EQ(sent_.size(), 100u);
  while (f->replayStep(100)) {
  }
  EXPECT_EQ(f->replayPasses(), 2u);
  const auto ids = sentIDs();
  ASSERT_EQ(ids.size(), 1200u);  // each row once per pass (all stay in the window)
  std::map<std::string, int> count;
  for (const auto& id : ids) ++count[id];
  for (const auto& [id, n] : count) EXPECT_EQ(n, 2) << id;
  for (std::size_t i = 1; i < 600; ++i) EXPECT_LT(ids[i - 1], ids[i]);  // first pass in order
}

TEST_F(ForwarderTest, PacedReplaySendsAFewRowsPerTick) {
  auto f = make(kSensorSendPerSecond);
  up_ = false;
  for (int i = 0; i < 400; ++i) f->Record(obs("p" + std::to_string(1000 + i)));
  up_ = true;
  f->Replay();
  // 2,000 records/s in 50 ms ticks: the first tick sends 100, not the backlog.
  EXPECT_EQ(sent_.size(), 100u);
  EXPECT_TRUE(f->replaying());
  ASSERT_TRUE(WaitUntil([&] { return !f->replaying(); }, 20000)) << sent_.size();
  EXPECT_EQ(sent_.size(), 400u);
}

// A radio that dumps its stored readings at once: the feed sends one tick's share at once and
// keeps the rest unforwarded in the outbox, leaving on the next ticks, each once and in order.
// Cases: the feed alone, and the feed sharing the budget with a replay of older rows.
TEST_F(ForwarderTest, ABurstLeavesAtTheBudgetsPaceAndWaitsUnforwarded) {
  struct Case {
    const char* name;
    int older;  // unforwarded rows a replay sends meanwhile
  };
  for (const Case c : {Case{"feed alone", 0}, Case{"feed and replay", 300}}) {
    SCOPED_TRACE(c.name);
    QTemporaryDir dir;
    auto box = openSensorOutbox(QDir(dir.path()).filePath("o.db").toStdString(), clock_);
    ASSERT_TRUE(box);
    sent_.clear();
    sensorForwarderEnv env;
    env.send = [this](const std::string& kind, ByteView p) -> Result<void> {
      sent_.push_back({kind, std::string(p.begin(), p.end())});
      return {};
    };
    env.linkUp = [this] { return up_; };
    env.clock = &clock_;
    auto f = std::make_unique<sensorForwarder>(std::move(*box), std::move(env));
    const std::size_t perTick = kSensorSendPerSecond / 20;
    std::vector<protocol::SensorObservation> old;
    for (int i = 0; i < c.older; ++i) old.push_back(obs("a" + std::to_string(1000 + i)));
    up_ = false;
    f->RecordAll(std::move(old), {});
    up_ = true;
    f->Replay();  // spends the first tick on the older rows when there are any
    const std::size_t afterReplay = sent_.size();
    std::vector<protocol::SensorObservation> burst;
    for (int i = 0; i < 1000; ++i) burst.push_back(obs("b" + std::to_string(10000 + i)));
    f->RecordAll(std::move(burst), {});
    EXPECT_LE(sent_.size(), perTick) << "more than one tick's share at once";
    EXPECT_EQ(f->waiting(), 1000 - (sent_.size() - afterReplay));
    // What waits is in the outbox, unforwarded: a replay from here would offer it.
    clock_.Advance(1s);  // what was sent is then outside a window of 0
    auto pending = f->outbox()->PendingReplay(0s);
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->size(), 1000 - (sent_.size() - afterReplay) + (c.older - afterReplay));
    ASSERT_TRUE(WaitUntil([&] { return f->waiting() == 0 && !f->replaying(); }, 30000))
        << sent_.size();
    const auto ids = sentIDs();
    std::vector<std::string> fresh;
    for (const auto& id : ids) {
      if (id[0] == 'b') fresh.push_back(id);
    }
    ASSERT_EQ(fresh.size(), 1000u);
    EXPECT_TRUE(std::is_sorted(fresh.begin(), fresh.end()));
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size()) << "sent twice";
    EXPECT_EQ(ids.size(), 1000u + c.older);
    clock_.Advance(1s);
    pending = f->outbox()->PendingReplay(0s);
    ASSERT_TRUE(pending);
    EXPECT_TRUE(pending->empty()) << "all marked";
  }
}

// The link drops while a burst waits: nothing more goes out, and the rows stay for the next
// registration's replay.
TEST_F(ForwarderTest, WaitingRecordsStayForTheReplayWhenTheLinkDrops) {
  auto f = make(kSensorSendPerSecond);
  std::vector<protocol::SensorObservation> burst;
  for (int i = 0; i < 500; ++i) burst.push_back(obs("w" + std::to_string(1000 + i)));
  f->RecordAll(std::move(burst), {});
  const std::size_t first = sent_.size();
  ASSERT_GT(f->waiting(), 0u);
  up_ = false;
  ASSERT_TRUE(WaitUntil([&] { return f->waiting() == 0; }, 10000));
  EXPECT_EQ(sent_.size(), first);
  up_ = true;
  f->Replay();
  ASSERT_TRUE(WaitUntil([&] { return !f->replaying(); }, 20000));
  const auto ids = sentIDs();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 500u);
  EXPECT_EQ(ids.size(), 500u + first);  // the replay window repeats the ones already sent
}

TEST_F(ForwarderTest, PruneLogsDroppedUnforwardedRows) {
  auto f = make();
  f->Prune();
  EXPECT_TRUE(log_.Messages().empty());
  f->outbox()->Close();  // a closed store: the prune fails and says so
  f->Prune();
  ASSERT_EQ(log_.Messages().size(), 1u);
  EXPECT_EQ(log_.Messages()[0].rfind("WARN sensor outbox prune failed err=", 0), 0u);
}

TEST_F(ForwarderTest, PruneRunsInChunksAcrossTurnsOfTheLoop) {
  auto f = make();
  std::vector<outboxRecord> batch;
  std::vector<std::string> ids;
  const std::int64_t n = kSensorPruneChunk * 2 + 500;
  for (std::int64_t i = 0; i < n; ++i) {
    batch.push_back({"old" + std::to_string(i), "observation", Bytes{'{', '}'}, 0});
    ids.push_back(batch.back().ID);
  }
  ASSERT_TRUE(f->outbox()->BufferAll(batch));
  ASSERT_TRUE(f->outbox()->MarkForwardedAll(ids));
  clock_.Advance(8 * 24h);
  f->Prune();
  // The first chunk only: the rest waits for the loop.
  EXPECT_TRUE(f->pruning());
  EXPECT_EQ(*f->outbox()->Count(), n - kSensorPruneChunk);
  f->Prune();  // a second request while one runs changes nothing
  ASSERT_TRUE(WaitUntil([&] { return !f->pruning(); }, 20000));
  EXPECT_EQ(*f->outbox()->Count(), 0);
  EXPECT_TRUE(log_.Messages().empty());  // only forwarded rows went
}

// The two queues are read independently: a location pushed after the last observation may go out
// in the same wake-up as earlier observations, before that last one. So the test checks each
// queue's own order, and it waits on the sent count itself rather than on time.
TEST_F(ForwarderTest, FeedDrainsQueuesUntilClosed) {
  auto f = make();
  auto q = std::make_shared<BoundedQueue<protocol::SensorObservation>>(256);
  auto l = std::make_shared<BoundedQueue<protocol::LocationReport>>(256);
  q->TryPush(obs("before"));
  f->StartFeed(q, l);
  EXPECT_EQ(sentIDs(), std::vector<std::string>{"before"});  // gathered before the feed: at once
  constexpr int kObs = 300;  // more than the queue holds: the producer waits for room
  QEventLoop loop;
  const std::size_t want = 2 + kObs;
  QTimer guard;  // a hang fails the test instead of blocking the suite
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
  onSent_ = [&] {
    if (sent_.size() >= want) loop.quit();
  };
  QThread* producer = QThread::create([&] {
    for (int i = 0; i < kObs; ++i) {
      EXPECT_TRUE(q->PushWait(obs("t" + std::to_string(1000 + i)), [] { return false; }));
    }
    protocol::LocationReport r;
    r.LocationID = "loc";
    l->TryPush(r);
  });
  producer->start();
  guard.start(60000);
  loop.exec();
  producer->wait();
  delete producer;
  ASSERT_EQ(sent_.size(), want) << "the feed stalled";
  std::vector<std::string> obsIDs, locIDs;
  const auto ids = sentIDs();
  for (std::size_t i = 1; i < sent_.size(); ++i) {
    (sent_[i].kind == "location" ? locIDs : obsIDs).push_back(ids[i]);
  }
  std::vector<std::string> wantObs;
  for (int i = 0; i < kObs; ++i) wantObs.push_back("t" + std::to_string(1000 + i));
  EXPECT_EQ(obsIDs, wantObs);  // each once, in push order
  EXPECT_EQ(locIDs, std::vector<std::string>{"loc"});
  EXPECT_EQ(q->Dropped(), 0u);
  f->Close();
  q->TryPush(obs("after"));  // the hook is gone: nothing is read or called
  QCoreApplication::processEvents();
  EXPECT_EQ(sent_.size(), want);
  EXPECT_EQ(q->Size(), 1u);
}

// The outbox's folder in the per-user configuration directory (%APPDATA% on Windows) also holds
// the credentials: one that exists keeps the mode its user gave it; one made here gets 0755.
// Windows folders have no mode: there the folder is made and named, its ACL the system's.
TEST(SensorOutboxPath, LeavesAnExistingFolderAsItIs) {
  namespace fs = std::filesystem;
  const bool windows = QSysInfo::productType() == "windows";
  QTemporaryDir home;
  const QByteArray savedXdg = qgetenv("XDG_CONFIG_HOME"), savedAppData = qgetenv("APPDATA"),
                   savedOutbox = qgetenv("QUIBO_SENSOR_OUTBOX");
  qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
  qputenv("APPDATA", home.path().toUtf8());
  qunsetenv("QUIBO_SENSOR_OUTBOX");
  const fs::path folder = fs::path(QDir(home.path()).filePath("quibo").toStdString());
  const std::string want = QDir(home.path()).filePath("quibo/sensor-outbox.db").toStdString();
  auto mode = [&] { return octal(fs::status(folder).permissions()); };

  EXPECT_EQ(sensorOutboxPath(), want);  // missing: made with 0755
  EXPECT_TRUE(fs::is_directory(folder));
  if (!windows) {
    EXPECT_EQ(mode(), "0755");
    for (const fs::perms m : {fs::perms(0700), fs::perms(0750), fs::perms(0711)}) {
      fs::permissions(folder, m);
      EXPECT_EQ(sensorOutboxPath(), want);
      EXPECT_EQ(mode(), octal(m));
    }
  }
  auto restore = [](const char* name, const QByteArray& v) {
    if (v.isNull()) qunsetenv(name); else qputenv(name, v);
  };
  restore("XDG_CONFIG_HOME", savedXdg);
  restore("APPDATA", savedAppData);
  if (!savedOutbox.isNull()) qputenv("QUIBO_SENSOR_OUTBOX", savedOutbox);
}

TEST(ObservationFromFrame, OnlyTelemetryPushes) {
  sensormesh::Frame f;
  f.Type = 0x8B;
  // code, reserved, key prefix a1 b2 c3, three more bytes, then one temperature entry
  f.Payload = {0x8B, 0, 0xA1, 0xB2, 0xC3, 0, 0, 0, 1, 103, 0x00, 0xD7};
  auto o = observationFromFrame(f, Time::FromUnix(9));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->NodeID, "a1b2c3");
  EXPECT_EQ(o->CapturedAt, Time::FromUnix(9));
  ASSERT_FALSE(o->Channels.empty());
  EXPECT_EQ(o->Channels[0].ID, "air_temp");
  f.Payload.resize(8);  // nothing to decode
  EXPECT_FALSE(observationFromFrame(f, Time::FromUnix(9)));
  f.Payload.resize(7);
  EXPECT_FALSE(observationFromFrame(f, Time::FromUnix(9)));
  f.Type = 0x80;
  f.Payload = {0x80, 1, 2, 3, 4, 5, 6, 7, 1, 103, 0, 0xD7};
  EXPECT_FALSE(observationFromFrame(f, Time::FromUnix(9)));
}

}  // namespace
}  // namespace quibo::proxyrun::sensor_forward_test
