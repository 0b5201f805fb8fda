// The sensor pipeline inside a running relay, against the fake relay server.

#include <QDeadlineTimer>
#include <QDir>
#include <QSysInfo>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "proxyrun/proxyrun.h"
#include "support/engine_test_util.h"
#include "support/fake_radio.h"
#include "support/fake_relay_server.h"
#include "support/fake_relay_wire.h"
#include "support/mesh_frames.h"
#include "support/private_file.h"
#include "support/tools.h"

namespace quibo::proxyrun::sensor_session_test {
namespace {

// A file mode as "0700", for readable failures.
std::string octal(std::filesystem::perms p) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0%o", static_cast<unsigned>(p & std::filesystem::perms::all));
  return buf;
}

using std::chrono::milliseconds;
using testsupport::FakeDatagram;
using testsupport::OfType;
namespace fakewire = testsupport::fakewire;
namespace mf = testsupport::meshframes;

constexpr std::uint32_t kSession = 0x5E5E0001;
const std::string kKey = "sensor-key";

// Ids of the sensor records the server received, in arrival order.
std::vector<std::string> receivedIDs(const std::vector<FakeDatagram>& all, std::uint8_t type) {
  std::vector<std::string> out;
  for (const auto& d : OfType(all, type)) {
    const ByteView p = ByteView(d.bytes).subspan(9);
    auto m = type == 57 ? fakewire::ReadLocationReport(p) : fakewire::ReadSensorObservation(p);
    out.push_back(m ? m->id : "<unreadable>");
  }
  return out;
}

// The ids of want that the server has not received, the first few, for a failure message.
std::string missingIDs(const std::set<std::string>& want, const std::vector<std::string>& got) {
  const std::set<std::string> have(got.begin(), got.end());
  std::string out;
  int n = 0;
  for (const auto& id : want) {
    if (have.count(id)) continue;
    if (n++ < 10) out += id + " ";
  }
  return std::to_string(n) + " missing: " + out;
}

// Counts for a failure message: taken, delivered (distinct), lost, duplicates.
std::string scenarioCounts(const std::set<std::string>& want, const std::vector<std::string>& got) {
  const std::set<std::string> have(got.begin(), got.end());
  std::size_t delivered = 0;
  for (const auto& id : want) delivered += have.count(id);
  return "taken=" + std::to_string(want.size()) + " delivered=" + std::to_string(delivered) +
         " lost=" + std::to_string(want.size() - delivered) +
         " duplicates=" + std::to_string(got.size() - have.size()) + "; " + missingIDs(want, got);
}

class EnvVar {
 public:
  EnvVar(const char* name, const QByteArray& value) : name_(name), old_(qgetenv(name)) { qputenv(name, value); }
  ~EnvVar() {
    if (old_.isNull()) {
      qunsetenv(name_);
    } else {
      qputenv(name_, old_);
    }
  }

 private:
  const char* name_;
  QByteArray old_;  // null: was unset
};

class SensorSessionTest : public testsupport::EngineSessionTest<Config, &Start> {
 protected:
  SensorSessionTest()
      : EngineSessionTest(kSession, kKey),
        outboxEnv_("QUIBO_SENSOR_OUTBOX", outboxPath().toUtf8()) {
    cfg_.periods.keepalive = milliseconds(30);
    cfg_.periods.silence = milliseconds(300);
    cfg_.periods.first_backoff = milliseconds(10);
    cfg_.periods.max_backoff = milliseconds(40);
    cfg_.periods.reconnect_pause = milliseconds(10);
    server_.SetSessionKey(kSession, kKey);
    server_.AutoAck(true);
    server_.AnswerKeepalives(true);
  }
  QString outboxPath() const { return QDir(dir_.path()).filePath("sensor-outbox.db"); }
  static protocol::SensorObservation obs(const std::string& id) {
    protocol::SensorObservation o;
    o.ObservationID = id;
    o.NodeID = "a1b2c3";
    o.CapturedAt = Time::FromUnix(1700000000);
    o.Channels = {{"air_temp", "celsius", 21.5}};
    return o;
  }
  std::string shell(const std::string& sql) {
    auto r = testsupport::RunTool("sqlite3", {outboxPath(), QString::fromStdString(sql)});
    EXPECT_EQ(r.exit_code, 0) << r.err.toStdString();
    return r.out.trimmed().toStdString();
  }
  std::string dumpLog() const {
    std::string s;
    for (const auto& m : log_.Messages()) s += m + "\n";
    return s;
  }

  QTemporaryDir dir_;
  EnvVar outboxEnv_;
  ObservationQueue obsQ_ = std::make_shared<BoundedQueue<protocol::SensorObservation>>(256);
  LocationQueue locQ_ = std::make_shared<BoundedQueue<protocol::LocationReport>>(256);
};

TEST_F(SensorSessionTest, RecordsReachTheServerAs56And57AndAreMarked) {
  QUIBO_REQUIRE_TOOL("sqlite3");
  cfg_.SensorObservations = obsQ_;
  cfg_.LocationReports = locQ_;
  start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return hasLine("Registered with server"); }, 10000));
  ASSERT_TRUE(hasLine("INFO sensor store-and-forward enabled outbox=" + outboxPath().toStdString()))
      << dumpLog();
  obsQ_->TryPush(obs(""));
  protocol::LocationReport r;
  r.NodeID = "a1b2c3";
  r.Lat = 52.5;
  locQ_->TryPush(r);
  ASSERT_TRUE(server_.WaitFor([](auto& all) {
    return OfType(all, 56).size() >= 1 && OfType(all, 57).size() >= 1;
  }, 10000)) << dumpLog();
  const auto o = receivedIDs(server_.Datagrams(), 56);
  const auto l = receivedIDs(server_.Datagrams(), 57);
  EXPECT_EQ(o[0].size(), 26u);
  EXPECT_EQ(l[0].size(), 26u);
  EXPECT_NE(o[0], l[0]);
  for (const auto& d : OfType(server_.Datagrams(), 56)) EXPECT_EQ(d.header.session_id, kSession);
  ASSERT_TRUE(QTest::qWaitFor([&] {
    return shell("SELECT count(*) FROM outbox WHERE forwarded_at IS NOT NULL;") == "2";
  }, 10000));
  EXPECT_EQ(shell("SELECT kind FROM outbox WHERE id='" + l[0] + "';"), "location");
}

TEST_F(SensorSessionTest, WithoutQueuesAndGatewayThePipelineIsOff) {
  cfg_.LocationReports = locQ_;  // a location queue alone does not switch it on
  start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return hasLine("Registered with server"); }, 10000));
  locQ_->TryPush(protocol::LocationReport{});
  ASSERT_TRUE(testsupport::FlushWithPing(server_, [&](const Bytes& b) { server_.Reply(b); }));
  stop();
  EXPECT_FALSE(QFile::exists(outboxPath()));
  EXPECT_EQ(locQ_->Size(), 1u);
  for (const auto& m : log_.Messages()) EXPECT_EQ(m.find("sensor"), std::string::npos) << m;
}

TEST_F(SensorSessionTest, OutboxInAMissingFolderLeavesThePipelineOff) {
  const QString bad = QDir(dir_.path()).filePath("missing/sensor-outbox.db");
  EnvVar env("QUIBO_SENSOR_OUTBOX", bad.toUtf8());
  cfg_.SensorObservations = obsQ_;
  obsQ_->TryPush(obs("waiting"));
  start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return hasLine("Registered with server"); }, 10000));
  ASSERT_TRUE(testsupport::FlushWithPing(server_, [&](const Bytes& b) { server_.Reply(b); }));
  EXPECT_TRUE(hasLine("ERROR sensor outbox open failed — store-and-forward DISABLED path=" +
                      bad.toStdString() +
                      " err=\"sensor outbox open: unable to open database file\""))
      << dumpLog();
  EXPECT_EQ(obsQ_->Size(), 1u);  // not read
  EXPECT_TRUE(OfType(server_.Datagrams(), 56).empty());
}

// An outbox that a link dropping more often than hourly would never prune: the generation
// prunes as soon as it opens the file.
// The default outbox in the per-user folder that also holds the credentials: a relay start leaves
// the folder's 0700 as it is and makes the outbox files the user's alone (on Windows an ACL for
// the user; the folder's ACL is the system's).
TEST_F(SensorSessionTest, RelayStartLeavesAPrivateConfigFolderPrivate) {
  namespace fs = std::filesystem;
  const bool windows = QSysInfo::productType() == "windows";
  QTemporaryDir home;
  const fs::path folder = fs::path(home.path().toStdString()) / "quibo";
  fs::create_directory(folder);
  if (!windows) fs::permissions(folder, fs::perms(0700));
  EnvVar xdg("XDG_CONFIG_HOME", home.path().toUtf8());
  EnvVar appdata("APPDATA", home.path().toUtf8());
  qunsetenv("QUIBO_SENSOR_OUTBOX");
  const std::string db = QDir(home.path()).filePath("quibo/sensor-outbox.db").toStdString();
  cfg_.SensorObservations = obsQ_;
  start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return hasLine("INFO sensor store-and-forward enabled outbox=" + db); }, 10000))
      << dumpLog();
  ASSERT_TRUE(QTest::qWaitFor([&] { return hasLine("Registered with server"); }, 10000));
  obsQ_->TryPush(obs(""));
  ASSERT_TRUE(server_.WaitFor([](auto& all) { return OfType(all, 56).size() >= 1; }, 10000)) << dumpLog();
  auto mode = [](const fs::path& p) { return octal(fs::status(p).permissions()); };
  if (!windows) {
    EXPECT_EQ(mode(folder), "0700");
  }
  for (const char* suffix : {"", "-wal", "-shm"}) {
    ASSERT_TRUE(fs::exists(db + suffix)) << db << suffix;
    EXPECT_EQ(testsupport::OthersWithAccess(db + suffix), "") << db << suffix;
  }
  stop();
  EXPECT_TRUE(waitReturned());
  if (!windows) {
    EXPECT_EQ(mode(folder), "0700");
  }
}

TEST_F(SensorSessionTest, PrunesWhenTheOutboxOpens) {
  QUIBO_REQUIRE_TOOL("sqlite3");
  {
    FakeClock past(SystemClock().WallNanos() - std::int64_t{8} * 24 * 3600 * 1'000'000'000);
    auto box = openSensorOutbox(outboxPath().toStdString(), past);
    ASSERT_TRUE(box);
    for (int i = 0; i < 50; ++i) {
      const std::string id = "old" + std::to_string(i);
      ASSERT_TRUE((*box)->Buffer(id, "observation", Bytes{'{', '}'}, 0));
      ASSERT_TRUE((*box)->MarkForwarded(id));
    }
  }
  cfg_.SensorObservations = obsQ_;
  start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return hasLine("Registered with server"); }, 10000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return shell("SELECT count(*) FROM outbox;") == "0"; }, 10000))
      << shell("SELECT count(*) FROM outbox;");
}

// Readings to the cloud through the outbox: the queues are filled before Start; the server then
// vanishes (what it is sent goes nowhere, nothing comes back), the generation ends while readings
// go on, the server comes back and the new registration's replay delivers everything. With a
// replay window of 0 nothing that the server confirmed by a later datagram is sent again: what
// went into the void goes again, what arrived and was confirmed does not.
TEST_F(SensorSessionTest, ReadingsToTheCloudThroughTheOutbox) {
  cfg_.periods.sensor_replay_window = milliseconds(0);
  cfg_.periods.sensor_alive_margin = milliseconds(50);
  cfg_.SensorObservations = obsQ_;
  cfg_.LocationReports = locQ_;
  std::set<std::string> want;
  int next = 0;
  auto push = [&](int n) {
    for (int i = 0; i < n; ++i) {
      const std::string id = "obs-" + std::to_string(10000 + next++);
      while (!obsQ_->TryPush(obs(id))) QTest::qWait(5);
      want.insert(id);
    }
  };
  push(100);
  start();
  ASSERT_TRUE(server_.WaitFor([](auto& all) { return OfType(all, 56).size() >= 100; }, 10000))
      << dumpLog();
  // Keepalive answers well after the last of them: the server has confirmed all 100.
  QTest::qWait(300);
  server_.SetDropRule([](const FakeDatagram&) { return true; });
  push(50);  // while the generation is still up but nothing arrives
  ASSERT_TRUE(QTest::qWaitFor([&] { return hasLine("Server timeout, reconnecting..."); }, 10000));
  push(150);  // between generations and while the next ones register into the void
  QTest::qWait(50);
  const std::size_t regs = OfType(server_.Datagrams(), 1).size();
  server_.SetDropRule(nullptr);
  ASSERT_TRUE(server_.WaitFor([&](auto& all) { return OfType(all, 1).size() > regs; }, 10000));
  push(50);
  ASSERT_TRUE(server_.WaitFor([&](auto& all) {
    const auto ids = receivedIDs(all, 56);
    return std::set<std::string>(ids.begin(), ids.end()).size() >= want.size();
  }, 20000)) << receivedIDs(server_.Datagrams(), 56).size() << " of " << want.size() << "\n"
             << dumpLog();
  QTest::qWait(300);  // a late repeat would show up here
  const auto got = receivedIDs(server_.Datagrams(), 56);
  std::map<std::string, int> count;
  for (const auto& id : got) ++count[id];
  // The first 100 were confirmed by the server's answers long before the outage: never again.
  // The others each arrive; a slow run whose generation times out once more after the outage
  // may send some of them twice (receivers tell duplicates by id).
  for (const auto& id : want) {
    if (id < "obs-10100") {
      EXPECT_EQ(count[id], 1) << id;
    } else {
      EXPECT_GE(count[id], 1) << id;
    }
  }
  EXPECT_EQ(count.size(), want.size()) << scenarioCounts(want, got);
  std::printf("[scenario] server timeout in the middle of a steady feed: %s\n",
              scenarioCounts(want, got).c_str());
}

// A relay that vanishes without a refusal (a black hole): every write still succeeds until the
// silence check ends the generation, and the outage outlasts the replay window. The readings
// written into the hole were marked forwarded; they reach the server at the next registration
// all the same, because what went out after its last datagram counts as undelivered.
TEST_F(SensorSessionTest, ReadingsSentIntoAVanishedRelayArriveAfterAnOutageLongerThanTheWindow) {
  cfg_.periods.sensor_replay_window = milliseconds(200);
  cfg_.SensorObservations = obsQ_;
  std::set<std::string> want;
  int next = 0;
  auto push = [&](int n) {
    for (int i = 0; i < n; ++i) {
      const std::string id = "hole-" + std::to_string(10000 + next++);
      while (!obsQ_->TryPush(obs(id))) QTest::qWait(5);
      want.insert(id);
    }
  };
  start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return hasLine("Registered with server"); }, 10000));
  push(20);
  ASSERT_TRUE(server_.WaitFor([](auto& all) { return OfType(all, 56).size() >= 20; }, 10000));
  server_.SetDropRule([](const FakeDatagram&) { return true; });
  push(30);
  // Some went out into the hole while the generation still counted as registered.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !OfType(server_.Dropped(), 56).empty(); }, 10000))
      << dumpLog();
  ASSERT_TRUE(QTest::qWaitFor([&] { return hasLine("Server timeout, reconnecting..."); }, 10000));
  push(30);  // between generations and while nobody answers
  QTest::qWait(800);  // the outage lasts well beyond the 200 ms window
  server_.SetDropRule(nullptr);
  const bool all = server_.WaitFor([&](auto& got) {
    const auto ids = receivedIDs(got, 56);
    const std::set<std::string> have(ids.begin(), ids.end());
    return std::includes(have.begin(), have.end(), want.begin(), want.end());
  }, 20000);
  EXPECT_TRUE(all) << scenarioCounts(want, receivedIDs(server_.Datagrams(), 56)) << "\n"
                   << dumpLog();
  std::printf("[scenario] relay vanished for longer than the window: %s\n",
              scenarioCounts(want, receivedIDs(server_.Datagrams(), 56)).c_str());
  bool said = false;
  for (const auto& m : log_.Messages()) {
    said = said || m.rfind("INFO sensor rows sent after the server's last sign of life are "
                           "pending again rows=", 0) == 0;
  }
  EXPECT_TRUE(said) << dumpLog();
}

// A server that answers the registration and then nothing (no keepalive, nothing for the sensor
// traffic): each generation ends at the silence limit, and none of its sends counts as
// delivered. With more rows waiting than one generation's share of the send budget, each
// generation's replay goes on where the last one stopped, so every row reaches the server in
// turn rather than the oldest ones again and again; and the outbox still holds every row as
// undelivered, for a server that says it has them.
TEST_F(SensorSessionTest, AServerThatAnswersOnlyRegistrationsGetsEveryRowInTurn) {
  QUIBO_REQUIRE_TOOL("sqlite3");
  // About 2,000 rows a second for a generation of about 300 ms: some 700 rows each at most.
  constexpr int kRows = 8000;
  std::set<std::string> want;
  {
    auto box = openSensorOutbox(outboxPath().toStdString(), SystemClock());
    ASSERT_TRUE(box);
    std::vector<outboxRecord> rows;
    for (int i = 0; i < kRows; ++i) {
      const std::string id = "held-" + std::to_string(10000 + i);
      rows.push_back({id, "observation", *protocol::SerializeSensorObservation(obs(id)), i});
      want.insert(id);
    }
    ASSERT_TRUE((*box)->BufferAll(rows));
  }
  server_.AnswerKeepalives(false);
  cfg_.SensorObservations = obsQ_;
  start();
  std::set<std::string> seen;
  std::vector<std::string> got;  // every arrival
  std::size_t read = 0, registrations = 0;
  auto allArrived = [&] {
    const auto all = server_.Datagrams();
    registrations = OfType(all, 1).size();
    const auto in = OfType(all, 56);
    for (; read < in.size(); ++read) {
      if (auto m = fakewire::ReadSensorObservation(ByteView(in[read].bytes).subspan(9))) {
        seen.insert(m->id);
        got.push_back(m->id);
      }
    }
    return seen.size() >= want.size();
  };
  // Some 12 generations are enough; the give-up point is a generous multiple of that.
  bool all = false;
  QDeadlineTimer giveUp(120000);
  while (!(all = allArrived()) && registrations < 60 && !giveUp.hasExpired()) QTest::qWait(200);
  stop();
  const std::string counts =
      scenarioCounts(want, got) + " registrations=" + std::to_string(registrations);
  EXPECT_TRUE(all) << counts;
  EXPECT_GE(registrations, 2u) << "the generations were to be cut short";
  std::printf("[scenario] a server that answers only registrations: %s\n", counts.c_str());
  EXPECT_EQ(shell("SELECT count(*) FROM outbox WHERE forwarded_at IS NULL;"),
            std::to_string(kRows));
}

// The user stops the relay while the server has vanished without a word, before the silence
// limit: the goodbye goes into the same hole, and proves nothing. What went out after the
// server's last datagram reaches it from the next session on the same outbox, started after the
// window has passed.
TEST_F(SensorSessionTest, StoppedEarlyInAnOutageLosesNothingAfterTheWindow) {
  cfg_.periods.silence = milliseconds(60000);  // the stop comes first
  cfg_.periods.sensor_replay_window = milliseconds(200);
  cfg_.SensorObservations = obsQ_;
  std::set<std::string> want;
  int next = 0;
  auto push = [&](int n) {
    for (int i = 0; i < n; ++i) {
      const std::string id = "stop-" + std::to_string(10000 + next++);
      while (!obsQ_->TryPush(obs(id))) QTest::qWait(5);
      want.insert(id);
    }
  };
  start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return hasLine("Registered with server"); }, 10000));
  push(20);
  ASSERT_TRUE(server_.WaitFor([](auto& all) { return OfType(all, 56).size() >= 20; }, 10000));
  server_.SetDropRule([](const FakeDatagram&) { return true; });
  push(30);
  ASSERT_TRUE(QTest::qWaitFor([&] { return OfType(server_.Dropped(), 56).size() >= 30; }, 10000))
      << dumpLog();
  stop();
  ASSERT_FALSE(hasLine("Server timeout, reconnecting...")) << dumpLog();
  ASSERT_FALSE(OfType(server_.Dropped(), 7).empty()) << "no goodbye";
  QTest::qWait(600);  // well beyond the 200 ms window
  server_.SetDropRule(nullptr);
  scope_ = Scope::NewRoot();
  start();
  const bool all = server_.WaitFor([&](auto& got) {
    const auto ids = receivedIDs(got, 56);
    const std::set<std::string> have(ids.begin(), ids.end());
    return std::includes(have.begin(), have.end(), want.begin(), want.end());
  }, 20000);
  EXPECT_TRUE(all) << scenarioCounts(want, receivedIDs(server_.Datagrams(), 56)) << "\n"
                   << dumpLog();
}

// The same outage with the usual window: what the server already had is sent again only
// because it went out within the window before the new registration.
TEST_F(SensorSessionTest, RepeatsStayInsideTheWindow) {
  cfg_.SensorObservations = obsQ_;
  for (int i = 0; i < 20; ++i) obsQ_->TryPush(obs(std::string("w").append(std::to_string(100 + i))));
  start();
  ASSERT_TRUE(server_.WaitFor([](auto& all) { return OfType(all, 56).size() >= 20; }, 10000));
  server_.SetSilent(true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return hasLine("Server timeout, reconnecting..."); }, 10000));
  server_.SetSilent(false);
  ASSERT_TRUE(server_.WaitFor([](auto& all) { return OfType(all, 56).size() >= 40; }, 10000));
  const auto got = receivedIDs(server_.Datagrams(), 56);
  std::map<std::string, int> count;
  for (const auto& id : got) ++count[id];
  EXPECT_EQ(count.size(), 20u);
  for (const auto& [id, n] : count) EXPECT_GE(n, 2) << id;
}

// A radio that dumps 20,000 stored readings at once, and a receiver that reads far slower than
// the engine writes, behind a small socket buffer: sent back to back, most of them would be lost
// in the receiver's kernel while the outbox called them forwarded. At the sensor budget's pace
// every one arrives.
TEST_F(SensorSessionTest, ABurstOf20000ReadingsReachesASlowReceiverWhole) {
  constexpr int kBurst = 20000;
  // One generation for the whole burst: a reconnect would replay and hide losses.
  cfg_.periods.silence = std::chrono::seconds(60);
  server_.SetSlowReader(256 * 1024, 16, std::chrono::microseconds(2000));
  auto q = std::make_shared<BoundedQueue<protocol::SensorObservation>>(kBurst);
  cfg_.SensorObservations = q;
  start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return hasLine("Registered with server"); }, 10000));
  std::set<std::string> want;
  for (int i = 0; i < kBurst; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "burst-%05d", i);
    ASSERT_TRUE(q->TryPush(obs(id)));
    want.insert(id);
  }
  // A running count: the predicate runs under the server's lock at every datagram, and a scan of
  // all received ones there would slow the reader until its buffer overflows.
  const bool whole = server_.WaitForState(
      [&](const auto& st) { return st.received_of_type[56] >= static_cast<std::size_t>(kBurst); },
      60000);
  QTest::qWait(200);
  const auto got = receivedIDs(server_.Datagrams(), 56);
  const std::set<std::string> have(got.begin(), got.end());
  EXPECT_TRUE(whole) << scenarioCounts(want, got) << "\n" << dumpLog();
  EXPECT_TRUE(std::includes(have.begin(), have.end(), want.begin(), want.end()))
      << scenarioCounts(want, got);
  std::printf("[scenario] burst of %d: %s\n", kBurst, scenarioCounts(want, got).c_str());
  stop();
  EXPECT_TRUE(waitReturned());
}

// The relay's own gateway: no queues, QUIBO_SENSOR_GATEWAY set, a fake companion radio on a
// socat pseudo-terminal found through the injected port lister.
TEST_F(SensorSessionTest, OwnGatewayForwardsTelemetryAndNotAdverts) {
  QUIBO_REQUIRE_TOOL("socat");
  testsupport::SocatPty pty;
  ASSERT_TRUE(pty.Ok()) << pty.Error();
  testsupport::FakeRadio radio(pty.RadioPath());
  ASSERT_TRUE(radio.Opened()) << radio.OpenError();
  EnvVar gw("QUIBO_SENSOR_GATEWAY", "1");
  const std::string port = pty.HostPath();
  std::atomic<int> scans{0};
  cfg_.sensor.Gateway.Detect = [&, port] {
    ++scans;
    sensormesh::ScanConfig sc;
    sc.ListPorts = [port]() -> Result<std::vector<std::string>> {
      return std::vector<std::string>{port};
    };
    return sensormesh::scanForGateway(sc).Port;
  };
  cfg_.sensor.Gateway.Link.HostDrive = false;
  start();
  ASSERT_TRUE(QTest::qWaitFor([&] {
    return hasLine("INFO sensor gateway: reading USB MeshCore companion port=" + port);
  }, 20000)) << dumpLog();
  ASSERT_TRUE(QTest::qWaitFor([&] { return hasLine("Registered with server"); }, 10000));
  // Wait for the link's handshake before scripting frames.
  ASSERT_TRUE(radio.WaitForCommands([](const auto& c) { return c.size() >= 4; })) << radio.Dump();
  const auto key = mf::KeyOf(0xA1, 0xB2, 0xC3);
  radio.Push(mf::Advert(key));
  radio.Push(mf::Telemetry(key, mf::Cat({mf::LppTemp(21.5), mf::LppHum(40)})));
  ASSERT_TRUE(server_.WaitFor([](auto& all) { return OfType(all, 56).size() >= 1; }, 20000))
      << dumpLog() << radio.Dump();
  ASSERT_TRUE(testsupport::FlushWithPing(server_, [&](const Bytes& b) { server_.Reply(b); }));
  const auto d = OfType(server_.Datagrams(), 56).at(0);
  auto m = fakewire::ReadSensorObservation(ByteView(d.bytes).subspan(9));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->node, "a1b2c3");
  EXPECT_EQ(m->id.size(), 26u);
  EXPECT_EQ(m->json["channels"].toArray().at(0).toObject()["id"].toString(), "air_temp");
  EXPECT_TRUE(OfType(server_.Datagrams(), 57).empty());
  stop();  // the gateway's thread is stopped and joined with the generation
  EXPECT_TRUE(waitReturned());
}

// The own gateway's serial link through server timeouts: the port stays open (one search, one
// link for the whole session), the readings the radio pushes while no generation is registered
// go into the outbox unforwarded and reach the server once it is back; Stop ends the link.
TEST_F(SensorSessionTest, OwnGatewayLinkOutlivesServerTimeouts) {
  QUIBO_REQUIRE_TOOL("socat");
  QUIBO_REQUIRE_TOOL("sqlite3");
  testsupport::SocatPty pty;
  ASSERT_TRUE(pty.Ok()) << pty.Error();
  testsupport::FakeRadio radio(pty.RadioPath());
  ASSERT_TRUE(radio.Opened()) << radio.OpenError();
  EnvVar gw("QUIBO_SENSOR_GATEWAY", "1");
  const std::string port = pty.HostPath();
  std::atomic<int> scans{0};
  cfg_.sensor.Gateway.Detect = [&, port] {
    ++scans;
    sensormesh::ScanConfig sc;
    sc.ListPorts = [port]() -> Result<std::vector<std::string>> {
      return std::vector<std::string>{port};
    };
    return sensormesh::scanForGateway(sc).Port;
  };
  cfg_.sensor.Gateway.Link.HostDrive = false;
  const std::string linkLine = "INFO sensor gateway: reading USB MeshCore companion port=" + port;
  start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return hasLine(linkLine); }, 20000)) << dumpLog();
  ASSERT_TRUE(QTest::qWaitFor([&] { return hasLine("Registered with server"); }, 10000));
  ASSERT_TRUE(radio.WaitForCommands([](const auto& c) { return c.size() >= 4; })) << radio.Dump();
  std::set<std::string> want;
  auto reading = [&](int i) {
    const auto key = mf::KeyOf(0xB0, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i));
    radio.Push(mf::Telemetry(key, mf::Cat({mf::LppTemp(10 + i % 20), mf::LppHum(40)})));
    char node[8];
    std::snprintf(node, sizeof node, "b0%02x%02x", (i >> 8) & 0xff, i & 0xff);
    want.insert(node);
  };
  auto nodesReceived = [&] {
    std::set<std::string> nodes;
    for (const auto& d : OfType(server_.Datagrams(), 56)) {
      if (auto m = fakewire::ReadSensorObservation(ByteView(d.bytes).subspan(9))) nodes.insert(m->node);
    }
    return nodes;
  };
  reading(0);
  ASSERT_TRUE(server_.WaitFor([](auto& all) { return OfType(all, 56).size() >= 1; }, 20000))
      << dumpLog();
  server_.SetDropRule([](const FakeDatagram&) { return true; });
  ASSERT_TRUE(QTest::qWaitFor([&] { return hasLine("Server timeout, reconnecting..."); }, 10000));
  for (int i = 1; i <= 20; ++i) reading(i);
  // The shell waits for the engine's write lock rather than fail on it.
  auto unforwarded = [&] {
    auto r = testsupport::RunTool("sqlite3", {"-cmd", ".timeout 5000", outboxPath(),
                                              "SELECT count(*) FROM outbox WHERE forwarded_at IS NULL;"});
    bool ok = false;
    const int n = r.out.trimmed().toInt(&ok);
    return r.exit_code == 0 && ok ? n : -1;
  };
  ASSERT_TRUE(QTest::qWaitFor([&] { return unforwarded() >= 20; }, 20000))
      << unforwarded() << " unforwarded\n" << dumpLog();
  QTest::qWait(700);  // a few more generations time out meanwhile
  server_.SetDropRule(nullptr);
  const bool all = QTest::qWaitFor([&] {
    const auto got = nodesReceived();
    return std::includes(got.begin(), got.end(), want.begin(), want.end());
  }, 20000);
  const auto got = nodesReceived();
  std::vector<std::string> missing;
  std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(missing));
  EXPECT_TRUE(all) << "taken=" << want.size() << " delivered=" << want.size() - missing.size()
                   << " lost=" << missing.size() << " first missing: "
                   << (missing.empty() ? std::string("-") : missing.front()) << "\n" << dumpLog();
  std::printf("[scenario] own gateway through server timeouts: taken=%zu delivered=%zu lost=%zu\n",
              want.size(), want.size() - missing.size(), missing.size());
  EXPECT_EQ(scans.load(), 1) << "the gateway was searched for again: its link had ended";
  int links = 0;
  for (const auto& m : log_.Messages()) links += m == linkLine;
  EXPECT_EQ(links, 1) << dumpLog();
  stop();
  EXPECT_TRUE(waitReturned());
}

// A radio that dumps its stored readings: 3,000 telemetry pushes in one write. Every reading the
// link decodes reaches the outbox and the server; none is dropped on the way.
TEST_F(SensorSessionTest, OwnGatewayKeepsEveryReadingOfABurst) {
  QUIBO_REQUIRE_TOOL("socat");
  QUIBO_REQUIRE_TOOL("sqlite3");
  testsupport::SocatPty pty;
  ASSERT_TRUE(pty.Ok()) << pty.Error();
  testsupport::FakeRadio radio(pty.RadioPath());
  ASSERT_TRUE(radio.Opened()) << radio.OpenError();
  EnvVar gw("QUIBO_SENSOR_GATEWAY", "1");
  const std::string port = pty.HostPath();
  cfg_.sensor.Gateway.Detect = [port] {
    sensormesh::ScanConfig sc;
    sc.ListPorts = [port]() -> Result<std::vector<std::string>> {
      return std::vector<std::string>{port};
    };
    return sensormesh::scanForGateway(sc).Port;
  };
  cfg_.sensor.Gateway.Link.HostDrive = false;
  // One generation for the whole burst: a slow run (sanitizers) must not miss keepalives and
  // reconnect, which ends the gateway with the generation.
  cfg_.periods.silence = std::chrono::seconds(30);
  ProxyStatus last;
  std::mutex statusMu;
  cfg_.OnStatus = [&](ProxyStatus st) {
    std::lock_guard lock(statusMu);
    last = std::move(st);
  };
  start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return hasLine("Registered with server"); }, 20000)) << dumpLog();
  ASSERT_TRUE(radio.WaitForCommands([](const auto& c) { return c.size() >= 4; })) << radio.Dump();
  constexpr int kBurst = 3000;
  Bytes burst;
  for (int i = 0; i < kBurst; ++i) {
    const auto key = mf::KeyOf(0xA1, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i));
    const Bytes w = mf::Wire(mf::Telemetry(key, mf::Cat({mf::LppTemp(10 + i % 20), mf::LppHum(40)})));
    burst.insert(burst.end(), w.begin(), w.end());
  }
  radio.PushRaw(burst);
  const bool allKept = QTest::qWaitFor([&] {
    return shell("SELECT count(*) FROM outbox;") == std::to_string(kBurst);
  }, 60000);
  const bool allSent =
      allKept && server_.WaitForState([](const auto& st) { return st.received_of_type[56] >= kBurst; },
                                      60000);
  const auto got = receivedIDs(server_.Datagrams(), 56);
  const std::set<std::string> unique(got.begin(), got.end());
  std::uint64_t dropped = 0;
  {
    std::lock_guard lock(statusMu);
    dropped = last.Sensor.GatewayDropped;
  }
  EXPECT_TRUE(allKept) << "outbox rows " << shell("SELECT count(*) FROM outbox;") << " of " << kBurst
                       << ", dropped " << dropped << "\n" << dumpLog();
  EXPECT_TRUE(allSent) << "server got " << got.size() << " of " << kBurst;
  EXPECT_EQ(unique.size(), static_cast<std::size_t>(kBurst));
  EXPECT_EQ(shell("SELECT count(DISTINCT json_extract(payload, '$.node_id')) FROM outbox;"),
            std::to_string(kBurst));
  EXPECT_EQ(dropped, 0u);
  stop();
  EXPECT_TRUE(waitReturned());
}

}  // namespace
}  // namespace quibo::proxyrun::sensor_session_test
