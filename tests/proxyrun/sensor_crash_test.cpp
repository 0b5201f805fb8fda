// A relay killed in the middle of a stream of readings loses nothing it had committed: the test
// runs this executable again as a child (SensorCrashChild.DISABLED_Run, started only by this
// test, with QUIBO_SENSOR_CRASH_CHILD set), which runs the pipeline against a fake server of its
// own that never acknowledges, and prints each id once the outbox has it; the test kills it
// mid-stream and runs a relay on the same file.

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "proxyrun/proxyrun.h"
#include "support/engine_test_util.h"
#include "support/fake_relay_server.h"
#include "support/fake_relay_wire.h"
#include "support/tools.h"

namespace quibo::proxyrun::sensor_crash_test {
namespace {

using std::chrono::milliseconds;
using testsupport::OfType;

constexpr std::uint32_t kSession = 0x5E5E0002;
const std::string kKey = "crash-key";

class CrashSession : public testsupport::EngineSessionTest<Config, &Start> {
 protected:
  CrashSession() : EngineSessionTest(kSession, kKey) {
    // Keepalives are answered and the silence limit stays long: one generation throughout,
    // even on a loaded machine.
    cfg_.periods.keepalive = milliseconds(100);
    server_.SetSessionKey(kSession, kKey);
    server_.AutoAck(true);
    server_.AnswerKeepalives(true);
    cfg_.SensorObservations = q_;
  }
  ObservationQueue q_ = std::make_shared<BoundedQueue<protocol::SensorObservation>>(256);

 public:
  // For the scenario helpers below.
  Config& cfg() { return cfg_; }
  testsupport::FakeRelayServer& server() { return server_; }
  void begin() { start(); }
  void end() { stop(); }
};

// The child: readings without end, each id printed once committed.
class SensorCrashChild : public CrashSession {};

TEST_F(SensorCrashChild, DISABLED_Run) {
  if (qgetenv("QUIBO_SENSOR_CRASH_CHILD").isEmpty()) return;  // only as the crash test's child
  const QByteArray mode = qgetenv("QUIBO_SENSOR_CRASH_CHILD");
  if (mode == "outage" || mode == "early-outage") {
    // Registered and forwarding; after 300 readings the server vanishes (what it is sent goes
    // nowhere) and the readings go on until the kill: through the server timeout ("outage"), or
    // with a silence limit so long that the kill comes first ("early-outage").
    cfg_.periods.keepalive = milliseconds(30);
    cfg_.periods.silence = milliseconds(mode == "outage" ? 300 : 600'000);
    cfg_.periods.reconnect_pause = milliseconds(10);
    cfg_.periods.first_backoff = milliseconds(10);
    cfg_.periods.max_backoff = milliseconds(40);
    cfg_.sensor.OnBuffered = [](const std::vector<std::string>& ids) {
      for (const auto& id : ids) std::printf("ID %s\n", id.c_str());
      std::fflush(stdout);
    };
    start();
    bool toldTimeout = false;
    for (int n = 0; n < 1'000'000; ++n) {
      if (n == 300) {
        server_.SetDropRule([](const testsupport::FakeDatagram&) { return true; });
        std::printf("OUTAGE\n");
        std::fflush(stdout);
      }
      if (!toldTimeout && testsupport::Logged(log_, "Server timeout, reconnecting...")) {
        toldTimeout = true;
        std::printf("TIMEOUT\n");
        std::fflush(stdout);
      }
      protocol::SensorObservation o;
      o.ObservationID = "outage-" + std::to_string(1'000'000 + n);
      o.NodeID = "a1b2c3";
      o.CapturedAt = Time::FromUnix(1700000000 + n);
      while (!q_->TryPush(o)) QThread::usleep(200);
      QThread::msleep(2);
    }
    return;
  }
  server_.AutoAck(false);  // never registered: every reading stays unsent for the next relay
  cfg_.sensor.OnBuffered = [](const std::vector<std::string>& ids) {
    for (const auto& id : ids) std::printf("ID %s\n", id.c_str());
    std::fflush(stdout);
  };
  start();
  for (int n = 0; n < 1'000'000; ++n) {
    protocol::SensorObservation o;
    o.ObservationID = "crash-" + std::to_string(1'000'000 + n);
    o.NodeID = "a1b2c3";
    o.CapturedAt = Time::FromUnix(1700000000 + n);
    while (!q_->TryPush(o)) QThread::usleep(200);
    if (n % 50 == 0) QThread::msleep(5);
  }
}

class SensorCrashTest : public CrashSession {};

TEST_F(SensorCrashTest, KilledMidStreamLosesNothingCommitted) {
  QUIBO_REQUIRE_TOOL("sqlite3");
  QTemporaryDir dir;
  const QString path = QDir(dir.path()).filePath("sensor-outbox.db");
  QProcess child;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QUIBO_SENSOR_CRASH_CHILD", "1");
  env.insert("QUIBO_SENSOR_OUTBOX", path);
  child.setProcessEnvironment(env);
  child.start(QCoreApplication::applicationFilePath(),
              {"--gtest_filter=SensorCrashChild.DISABLED_Run", "--gtest_also_run_disabled_tests"});
  ASSERT_TRUE(child.waitForStarted(10000));
  std::vector<std::string> printed;
  QByteArray buf;
  // The child's lines end in CR LF on Windows (its C runtime writes text mode).
  auto readChild = [&] { buf += child.readAllStandardOutput().replace("\r\n", "\n"); };
  ASSERT_TRUE(QTest::qWaitFor([&] {
    child.waitForReadyRead(50);
    readChild();
    return buf.count("\nID ") >= 1500;
  }, 60000)) << buf.count("\nID ") << " ids; child stderr: "
             << child.readAllStandardError().toStdString();
  child.kill();  // mid-stream: the child keeps writing until here
  ASSERT_TRUE(child.waitForFinished(10000));
  readChild();
  for (const QByteArray& line : buf.split('\n')) {
    if (line.startsWith("ID ")) printed.push_back(line.mid(3).trimmed().toStdString());
  }
  ASSERT_GE(printed.size(), 1500u);

  auto sh = [&](const std::string& sql) {
    auto r = testsupport::RunTool("sqlite3", {path, QString::fromStdString(sql)});
    EXPECT_EQ(r.exit_code, 0) << r.err.toStdString();
    return r.out.trimmed().toStdString();
  };
  EXPECT_EQ(sh("PRAGMA integrity_check;"), "ok");
  std::set<std::string> stored;
  {
    std::istringstream in(sh("SELECT id FROM outbox;"));
    for (std::string id; std::getline(in, id);) stored.insert(id);
  }
  std::size_t missing = 0;
  for (const auto& id : printed) missing += stored.count(id) == 0;
  EXPECT_EQ(missing, 0u) << "of " << printed.size() << " printed, " << stored.size() << " stored";
  std::set<std::string> unsent;
  {
    std::istringstream in(sh("SELECT id FROM outbox WHERE forwarded_at IS NULL;"));
    for (std::string id; std::getline(in, id);) unsent.insert(id);
  }

  // A relay on the same file: its registration's replay delivers what never went out.
  qputenv("QUIBO_SENSOR_OUTBOX", path.toUtf8());
  start();
  // Read what arrived now and then, outside the server's lock, only the new datagrams each time.
  std::set<std::string> seen;
  std::size_t read = 0;
  auto allArrived = [&] {
    const auto got = OfType(server_.Datagrams(), 56);
    for (; read < got.size(); ++read) {
      if (auto m = testsupport::fakewire::ReadSensorObservation(ByteView(got[read].bytes).subspan(9))) {
        seen.insert(m->id);
      }
    }
    for (const auto& id : unsent) {
      if (!seen.count(id)) return false;
    }
    return true;
  };
  ASSERT_GE(unsent.size(), printed.size());
  bool all = false;
  for (int i = 0; i < 120 && !(all = allArrived()); ++i) QTest::qWait(500);
  stop();
  qunsetenv("QUIBO_SENSOR_OUTBOX");
  std::string lines;
  for (const auto& m : log_.Messages()) {
    if (m.find("MAVLink") == std::string::npos) lines += m + "\n";
  }
  EXPECT_TRUE(all) << unsent.size() << " unsent rows; got " << OfType(server_.Datagrams(), 56).size()
                   << "\n" << lines;
}

// A relay killed (SIGKILL) during a relay outage that outlasts the replay window: the readings it
// had written into the vanished server, and every one after, reach the server from the next
// relay on the same file once the outage is over. The child runs in mode; timeout says whether
// its silence check is to have noticed the outage before the kill.
void killDuringAnOutageAndRestart(CrashSession& t, const char* mode, bool timeout,
                                  const char* scenario) {
  QTemporaryDir dir;
  const QString path = QDir(dir.path()).filePath("sensor-outbox.db");
  QProcess child;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QUIBO_SENSOR_CRASH_CHILD", mode);
  env.insert("QUIBO_SENSOR_OUTBOX", path);
  child.setProcessEnvironment(env);
  child.start(QCoreApplication::applicationFilePath(),
              {"--gtest_filter=SensorCrashChild.DISABLED_Run", "--gtest_also_run_disabled_tests"});
  ASSERT_TRUE(child.waitForStarted(10000));
  const QByteArray mark = timeout ? "\nTIMEOUT\n" : "\nOUTAGE\n";
  QByteArray buf;
  auto readChild = [&] { buf += child.readAllStandardOutput().replace("\r\n", "\n"); };
  ASSERT_TRUE(QTest::qWaitFor([&] {
    child.waitForReadyRead(50);
    readChild();
    const qsizetype at = buf.indexOf(mark);
    return at >= 0 && buf.mid(at).count("\nID ") >= 100;
  }, 60000)) << buf.count("\nID ") << " ids; child stderr: "
             << child.readAllStandardError().toStdString();
  child.kill();
  ASSERT_TRUE(child.waitForFinished(10000));
  readChild();
  if (!timeout) {
    ASSERT_FALSE(buf.contains("\nTIMEOUT\n")) << "the silence check came before the kill";
  }
  // The readings taken once the server had vanished: it never got them.
  std::set<std::string> taken;
  bool out = false;
  for (const QByteArray& line : buf.split('\n')) {
    out = out || line == "OUTAGE";
    if (out && line.startsWith("ID ")) taken.insert(line.mid(3).trimmed().toStdString());
  }
  ASSERT_GE(taken.size(), 100u);
  auto sh = [&](const std::string& sql) {
    auto r = testsupport::RunTool("sqlite3", {path, QString::fromStdString(sql)});
    EXPECT_EQ(r.exit_code, 0) << r.err.toStdString();
    return r.out.trimmed().toStdString();
  };
  EXPECT_EQ(sh("PRAGMA integrity_check;"), "ok");
  QTest::qWait(600);  // the outage goes on well beyond the window of the next relay
  t.cfg().periods.sensor_replay_window = milliseconds(200);
  qputenv("QUIBO_SENSOR_OUTBOX", path.toUtf8());
  t.begin();
  std::set<std::string> seen;
  std::size_t read = 0, total = 0;
  auto allArrived = [&] {
    const auto got = OfType(t.server().Datagrams(), 56);
    for (; read < got.size(); ++read) {
      if (auto m = testsupport::fakewire::ReadSensorObservation(ByteView(got[read].bytes).subspan(9))) {
        seen.insert(m->id);
        ++total;
      }
    }
    return std::includes(seen.begin(), seen.end(), taken.begin(), taken.end());
  };
  bool all = false;
  for (int i = 0; i < 120 && !(all = allArrived()); ++i) QTest::qWait(250);
  t.end();
  qunsetenv("QUIBO_SENSOR_OUTBOX");
  std::size_t lost = 0;
  std::string first;
  for (const auto& id : taken) {
    if (!seen.count(id)) {
      if (lost++ == 0) first = id;
    }
  }
  const std::string counts = "taken=" + std::to_string(taken.size()) +
                             " delivered=" + std::to_string(taken.size() - lost) +
                             " lost=" + std::to_string(lost) + " first missing: " + first;
  EXPECT_TRUE(all) << counts;
  std::printf("[scenario] %s (readings taken after the server vanished): %s, duplicates=%zu\n",
              scenario, counts.c_str(), total - seen.size());
}

TEST_F(SensorCrashTest, KilledDuringALongOutageLosesNothing) {
  QUIBO_REQUIRE_TOOL("sqlite3");
  killDuringAnOutageAndRestart(*this, "outage", true,
                               "kill -9 during an outage longer than the window");
}

// The kill comes before the silence check has noticed the outage, so the killed relay never
// learnt that its last rows went nowhere; the next relay starts after the window has passed.
TEST_F(SensorCrashTest, KilledEarlyInAnOutageBeforeTheSilenceCheckLosesNothing) {
  QUIBO_REQUIRE_TOOL("sqlite3");
  killDuringAnOutageAndRestart(*this, "early-outage", false,
                               "kill -9 early in an outage, before the silence check");
}

}  // namespace
}  // namespace quibo::proxyrun::sensor_crash_test
