// The mesh frame handler: model, frame lines, the sensor queues and which lines a session gets.
#include <QFile>
#include <thread>

#include "mesh_fixture.h"
#include "quibo-gui/relay/relay.h"
#include "quibo-gui/shell/runlog.h"
#include "quibo-gui/shell/startup.h"

namespace quibo::gui::testing {
namespace {

// Passes single frames to meshOnFrame and checks where their effects land: console lines by source
// ("frame", "read", "cloud"), the observation and location queues, and the run log file. The
// forwarding flag, the role and the relay state decide whether a queued item also gets a cloud
// line. Tests set those directly instead of running a session, and clear forwarding again before
// they end. Most of them call ensureMeshModel first, because it provides the model and the queues
// that the handler fills.
struct MeshFrame : MeshFixture {};

TEST_F(MeshFrame, ModelIsMadeOncePausedUnlessAutoconnect) {
  ui->hooks.ensureMeshModel(*ui);
  sensormesh::Model* first = ui->mesh->model.load();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->SourceStr(), "gateway disconnected");
  EXPECT_TRUE(ui->mesh->paused.load());
  // A second call must keep the model already made, or the nodes it has learned would be lost.
  ui->hooks.ensureMeshModel(*ui);
  EXPECT_EQ(ui->mesh->model.load(), first);

  ScopedEnv autoconnect("QUIBO_GUI_AUTOCONNECT", "yes");
  Ui other(app, win.get());
  MeshOptions noDevices;
  withoutRealDevices(noDevices);
  installMeshHooks(other, std::move(noDevices));
  // Dropping the queue first proves that ensureMeshModel makes one itself, with the expected
  // capacity.
  other.meshObsCh.reset();
  ensureMeshModel(other);
  EXPECT_FALSE(other.mesh->paused.load());
  ASSERT_TRUE(other.meshObsCh);
  EXPECT_EQ(other.meshObsCh->Capacity(), kMeshQueueCapacity);
  // The logger is set for the whole process, so it is cleared before the local other goes out of
  // scope.
  sensormesh::SetLogger(nullptr);
}

TEST_F(MeshFrame, TelemetryGivesReadLineAndObservation) {
  ensureMeshModel(*ui);
  meshOnFrame(*ui, frame(telemetryFrom(0xab, 0xcd, 0xef)));
  ASSERT_EQ(linesFrom("frame").size(), 1u);
  EXPECT_EQ(linesFrom("frame")[0].lvl, "debug");
  const std::vector<logLine> read = linesFrom("read");
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].lvl, "info");
  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
  // line is left open.
  EXPECT_EQ(read[0].msg.rfind("↓ abcdef · air_temp 21.5 celsius", 0), 0u) << read[0].msg;
  EXPECT_TRUE(linesFrom("cloud").empty());  // no session reads the queue
  std::optional<protocol::SensorObservation> o = ui->meshObsCh->TryPop();
  ASSERT_TRUE(o);
  // The node ID is the first three key bytes in lower-case hex: ab, cd, ef give "abcdef".
  EXPECT_EQ(o->NodeID, "abcdef");
  EXPECT_TRUE(o->ObservationID.empty());
  // Exact equality works because the clock is a fake one that this test never advances.
  EXPECT_EQ(ui->mesh->lastFrame.load(), clock.WallNanos());
}

TEST_F(MeshFrame, ShortOrIgnoredTelemetryGivesTheFrameLineOnly) {
  ensureMeshModel(*ui);
  ui->mesh->model.load()->Ignore("abcdef");
  const Bytes seven = mf::B({0x8B, 0, 0xab, 0xcd, 0xef, 1, 2});
  meshOnFrame(*ui, frame(seven));
  // This frame is complete, but its node was put on the ignore list above, so it too stops after
  // the frame line and queues nothing.
  meshOnFrame(*ui, frame(telemetryFrom(0xab, 0xcd, 0xef)));
  EXPECT_EQ(linesFrom("frame").size(), 2u);
  EXPECT_TRUE(linesFrom("read").empty());
  EXPECT_EQ(ui->meshObsCh->Size(), 0u);
}

// Which sessions forward a queued reading, and which say "via drone relay". A client session
// forwards nothing, so it gets no cloud line at all.
TEST_F(MeshFrame, CloudLineFollowsTheSessionThatForwards) {
  struct Case {
    const char* role;
    const char* state;
    bool forwarding;
    bool line;
    bool viaRelay;
  };
  // A line is expected when a forwarding session runs, whatever the role, or when a proxy is
  // connecting or relaying. Only the second kind says "via drone relay". So an idle client with
  // forwarding set gets a plain line, while a relaying client without it gets none.
  const Case cases[] = {
      {"proxy", "idle", false, false, false},     {"proxy", "connecting", false, true, true},
      {"proxy", "relaying", false, true, true},   {"client", "relaying", false, false, false},
      {"client", "connecting", false, false, false}, {"client", "idle", true, true, false},
      {"proxy", "idle", true, true, false},
  };
  ensureMeshModel(*ui);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.role) + " " + c.state + (c.forwarding ? " forwarding" : ""));
    ui->role = c.role;
    ui->setRelayState(c.state);
    ui->mesh->forwarding.store(c.forwarding);
    // With the link marked up, the cases differ only in role, state and forwarding; a link that is
    // down changes the line's text, as the location test shows.
    ui->meshCloudUp.store(true);
    // Console lines pile up over the cases, so each case is judged by how many it adds.
    const std::size_t before = linesFrom("cloud").size();
    meshOnFrame(*ui, frame(telemetryFrom(1, 2, 3)));
    const std::vector<logLine> cloud = linesFrom("cloud");
    ASSERT_EQ(cloud.size(), before + (c.line ? 1 : 0));
    if (!c.line) continue;
    EXPECT_EQ(cloud.back().lvl, "info");
    EXPECT_EQ(cloud.back().msg.find("(via drone relay)") != std::string::npos, c.viaRelay)
        << cloud.back().msg;
  }
  ui->mesh->forwarding.store(false);
}

TEST_F(MeshFrame, FullQueueDropsTheNewItem) {
  ensureMeshModel(*ui);
  // Fills the queue exactly to capacity with nothing reading it. The next item is the first that
  // does not fit.
  for (std::size_t i = 0; i < kMeshQueueCapacity; ++i) meshOnFrame(*ui, frame(telemetryFrom(1, 2, 3)));
  EXPECT_EQ(ui->meshObsCh->Size(), kMeshQueueCapacity);
  EXPECT_TRUE(linesFrom("cloud").empty());  // dropped silently while nothing forwards
  ui->mesh->forwarding.store(true);
  meshOnFrame(*ui, frame(telemetryFrom(1, 2, 3)));
  ui->mesh->forwarding.store(false);
  const std::vector<logLine> cloud = linesFrom("cloud");
  ASSERT_EQ(cloud.size(), 1u);
  EXPECT_EQ(cloud[0].lvl, "warn");
  EXPECT_NE(cloud[0].msg.find("  (DROPPED — forward queue full)"), std::string::npos);
  // Exactly one drop shows that the filling itself lost nothing and that the newest item was the
  // one refused.
  EXPECT_EQ(ui->meshObsCh->Dropped(), 1u);
  std::optional<protocol::SensorObservation> first = ui->meshObsCh->TryPop();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->NodeID, "010203");
}

TEST_F(MeshFrame, PositionsFromAdvertsReachTheLocationQueue) {
  ensureMeshModel(*ui);
  ui->mesh->forwarding.store(true);
  mf::ContactSpec dock{mf::KeyOf(0x11, 0x22, 0x33), 1, "Dock", 52.5, 13.25, 0x8A};
  meshOnFrame(*ui, frame(mf::Contact(dock)));
  // Latitude and longitude both zero count as no position, so this contact must not give a report.
  mf::ContactSpec zero{mf::KeyOf(0x44, 0x55, 0x66), 2, "Zero", 0, 0, 0x8A};
  meshOnFrame(*ui, frame(mf::Contact(zero)));
  meshOnFrame(*ui, frame(mf::Advert(mf::KeyOf(0x77, 0x88, 0x99))));  // position unknown
  meshOnFrame(*ui, frame(mf::Advert(dock.key)));                     // known from the contact
  ui->mesh->forwarding.store(false);

  std::vector<protocol::LocationReport> got = ui->meshLocCh->Drain();
  // Four frames give two reports: one from Dock's contact and one from its later advert. The
  // advert carries only the key, so its position comes from what the model kept of the contact.
  ASSERT_EQ(got.size(), 2u);
  for (const protocol::LocationReport& r : got) {
    EXPECT_EQ(r.NodeID, "112233");
    EXPECT_EQ(r.Kind, "gateway");
    EXPECT_DOUBLE_EQ(r.Lat, 52.5);
    EXPECT_TRUE(r.LocationID.empty());
  }
  const std::vector<logLine> cloud = linesFrom("cloud");
  ASSERT_EQ(cloud.size(), 2u);
  // Nothing has marked the cloud link up in this test, hence the buffering note. Coordinates are
  // printed with five decimals, 52.5 as 52.50000.
  EXPECT_EQ(cloud[0].msg, "↑ location Dock  52.50000, 13.25000  (link down — buffering)");
}

TEST_F(MeshFrame, FrameLogLinePrintsTypeAndPayload) {
  ScopedEnv framelog("QUIBO_MESH_FRAMELOG", "1");
  // No model is made first in this test; the log line needs only the frame. The payload is the
  // single byte 00, which serves as both the type and the whole hex dump.
  meshOnFrame(*ui, frame(mf::Ok()));
  std::vector<std::string> got;
  for (const std::string& m : logs.Messages()) {
    if (m.rfind("[meshframe]", 0) == 0) got.push_back(m);
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rfind("[meshframe] type=0x00 ", 0), 0u) << got[0];
  EXPECT_NE(got[0].find(" hex=00"), std::string::npos) << got[0];
}

// The run log gets the frame lines, never the reading or upload lines.
TEST_F(MeshFrame, RunLogHasFrameLinesOnly) {
  openLogFile();
  ensureMeshModel(*ui);
  ui->mesh->forwarding.store(true);
  meshOnFrame(*ui, frame(telemetryFrom(1, 2, 3)));
  ui->mesh->forwarding.store(false);
  // The path is taken while the log is open, and the file is closed before it is read so that the
  // text is complete.
  const std::string path = openLogFilePath();
  closeLogFile();
  ASSERT_FALSE(path.empty());
  QFile f(QString::fromStdString(path));
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const std::string text = f.readAll().toStdString();
  EXPECT_NE(text.find(" debug frame    "), std::string::npos) << text;
  EXPECT_EQ(text.find("↓"), std::string::npos) << text;
  EXPECT_EQ(text.find("↑"), std::string::npos) << text;
  // The console did get both lines, so their absence from the file is a choice of destination and
  // not a frame that failed to decode.
  EXPECT_EQ(linesFrom("read").size(), 1u);
  EXPECT_EQ(linesFrom("cloud").size(), 1u);
}

// The contact list comes at every refresh, one frame per contact: the console shows each frame
// as before, the run log one summary line per list instead (hundreds of contacts every 8 s would
// grow it by megabytes an hour). Other frames still reach the run log one by one.
TEST_F(MeshFrame, ContactListsReachTheRunLogAsOneLinePerRefresh) {
  openLogFile();
  ensureMeshModel(*ui);
  // Plays one refresh: a start frame of type 0x02 with the count, n contact frames and an end
  // frame of type 0x04. The count is written into one byte, so n must stay below 256. The last key
  // byte is the index, which keeps the contacts distinct.
  auto contactList = [&](int n) {
    meshOnFrame(*ui, frame(Bytes{0x02, static_cast<std::uint8_t>(n), 0, 0, 0}));
    for (int i = 0; i < n; ++i) {
      mf::ContactSpec c;
      c.key = mf::KeyOf(0xC0, 0, static_cast<std::uint8_t>(i));
      c.name = "node-" + std::to_string(i);
      meshOnFrame(*ui, frame(mf::Contact(c)));
    }
    meshOnFrame(*ui, frame(Bytes{0x04, 0, 0, 0, 0}));
  };
  contactList(5);
  contactList(3);
  meshOnFrame(*ui, frame(telemetryFrom(1, 2, 3)));
  const std::string path = openLogFilePath();
  closeLogFile();
  // Two lists with a start and an end frame each make 4, plus 5 and 3 contacts and one telemetry
  // frame: 13 lines.
  EXPECT_EQ(linesFrom("frame").size(), 2u * 2 + 5 + 3 + 1) << "the console shows every frame";
  QFile f(QString::fromStdString(path));
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  QStringList frameLines;
  for (const QString& l : lines) {
    if (l.contains(QStringLiteral(" debug frame    "))) frameLines << l;
  }
  // One summary for each list and one ordinary line for the telemetry frame.
  ASSERT_EQ(frameLines.size(), 3) << frameLines.join(QLatin1Char('\n')).toStdString();
  EXPECT_TRUE(frameLines[0].endsWith(QStringLiteral("contacts refreshed: 5 contact(s)"))) << frameLines[0].toStdString();
  EXPECT_TRUE(frameLines[1].endsWith(QStringLiteral("contacts refreshed: 3 contact(s)"))) << frameLines[1].toStdString();
  for (const logLine& l : linesFrom("frame")) {
    EXPECT_EQ(l.msg.find("contacts refreshed"), std::string::npos) << "the summary is the run log's alone";
  }
}

// Every write of the relay state keeps the copies the reader sees.
TEST_F(MeshFrame, RelayStateWritesKeepTheReaderCopies) {
  installRelay(*ui);
  ui->role = "proxy";
  setState(*ui, "relaying");
  EXPECT_TRUE(ui->relayLiveNow.load());
  EXPECT_TRUE(ui->relayProxyNow.load());
  setState(*ui, "idle");
  EXPECT_FALSE(ui->relayLiveNow.load());
  ui->role = "client";
  // The preview is a second way to write the state. Connecting already counts as live, and the
  // client role keeps the proxy copy false.
  applyPreview(*ui, "connecting");
  EXPECT_TRUE(ui->relayLiveNow.load());
  EXPECT_FALSE(ui->relayProxyNow.load());
  ui->loadInitialState();  // no tokens stored: signed out
  EXPECT_EQ(ui->relayState, "signedout");
  EXPECT_FALSE(ui->relayLiveNow.load());
  stopRelayTasks(*ui);
}

// The reader never waits for the forwarding lock, nor for a token load that hangs.
TEST_F(MeshFrame, HandlerReturnsWhileForwardingLockIsHeldAndKeyringHangs) {
  ensureMeshModel(*ui);
  ui->mesh->paused.store(false);
  std::mutex gate;
  // Taken before the start, so the token load below is sure to block on it.
  std::unique_lock hold(gate);
  std::atomic<bool> loading{false};
  ui->mesh->opts.runners.loadTokens = [&] {
    loading.store(true);
    std::lock_guard wait(gate);  // the keyring hangs until the test lets go
    cliconfig::Tokens t;
    t.AccessToken = "tok-1";
    return t;
  };
  // The start runs on its own thread because it may itself wait for the hanging load, which would
  // block the test.
  std::thread starter([&] { startMeshForward(*ui); });
  // The frame is sent only once the load has been entered; earlier, the handler could return
  // without ever meeting the blocked state.
  ASSERT_TRUE(eventually([&] { return loading.load(); }));
  // The forwarding lock is held meanwhile (by the test, unless the start holds it itself).
  std::unique_lock fwd(ui->mesh->fwdMu, std::try_to_lock);
  std::atomic<bool> returned{false};
  std::thread reader([&] {
    meshOnFrame(*ui, frame(telemetryFrom(1, 2, 3)));
    returned.store(true);
  });
  // The time limit turns a handler that blocks into a failed check instead of a test that hangs.
  EXPECT_TRUE(eventually([&] { return returned.load(); }, 5000));
  // Both locks are let go before the joins, or a blocked reader or starter would never end. The
  // ownership check matters because try_to_lock may have failed, and unlocking a lock that is not
  // owned throws.
  if (fwd.owns_lock()) fwd.unlock();
  hold.unlock();
  reader.join();
  starter.join();
  EXPECT_EQ(ui->meshObsCh->Size(), 1u);
}

}  // namespace
}  // namespace quibo::gui::testing
