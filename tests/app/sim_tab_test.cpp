// The "Local Sim" tab's emitters: start and stop one by one, Stop all, runs that end late or by
// themselves, and the real emitters' addresses.
#include <QLabel>
#include <QTcpServer>
#include <cstring>
#include <gtest/gtest.h>

#include "mavlink/crc.h"
#include "sim_fixture.h"
#include "support/tools.h"

namespace quibo::gui::testing {

mavFrame decodeMav(const Bytes& b) {
  mavFrame f;
  if (b.size() < 12 || b[0] != 0xFD) return f;
  const std::size_t len = b[1];
  if (b.size() != 10 + len + 2) return f;
  f.seq = b[4];
  f.sys = b[5];
  f.comp = b[6];
  f.msgid = b[7] | (b[8] << 8) | (b[9] << 16);
  f.payload.assign(b.begin() + 10, b.begin() + 10 + static_cast<long>(len));
  // The CRC extras of MANUAL_CONTROL and COMMAND_LONG in MAVLink's common message set.
  const std::uint8_t extra = f.msgid == 69 ? 243 : f.msgid == 76 ? 152 : 0;
  const std::uint16_t crc = static_cast<std::uint16_t>(b[10 + len] | (b[11 + len] << 8));
  f.crcOK = extra != 0 && mavlink::crc16(ByteView(b).subspan(1, 9 + len), extra) == crc;
  return f;
}

namespace {

// The reason a card shows under its endpoint (its wrapped lines joined), empty without one.
QString failureText(QWidget* w) {
  if (!w) return {};
  QStringList lines;
  for (QLabel* l : w->findChildren<QLabel*>()) lines << l->text();
  return lines.join(QLatin1Char(' '));
}

struct emitterCase {
  const char* run;
  fakeEmitter SimFixture::*fake;
};

const emitterCase kEmitters[] = {
    {"camera", &SimFixture::camera},
    {"mavfeed", &SimFixture::telemetry},
    {"videofeed", &SimFixture::videofeed},
};

using SimTab = SimFixture;

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

TEST_F(SimTab, EachEmitterStartsAndStopsOnItsOwn) {
  installFakes();
  showSim();
  EXPECT_EQ(footerWord(), QStringLiteral("All stopped"));
  saveShot(QStringLiteral("sim_tab_stopped"));
  for (const emitterCase& c : kEmitters) {
    SCOPED_TRACE(c.run);
    fakeEmitter& fake = this->*c.fake;
    const QString chip = QStringLiteral("simChip-") + QString::fromLatin1(c.run);
    ASSERT_EQ(chipLabel(c.run), QStringLiteral("Start"));
    tap(chip);
    ASSERT_TRUE(eventually([&] { return fake.Started() == 1; }));
    EXPECT_EQ(chipLabel(c.run), QStringLiteral("Stop"));
    EXPECT_EQ(footerWord(), QStringLiteral("Emitting"));
    // None of the others runs.
    for (const emitterCase& o : kEmitters) {
      if (o.fake != c.fake) {
        EXPECT_EQ((this->*o.fake).Started(), (this->*o.fake).Returned()) << o.run;
      }
    }
    tap(chip);
    ASSERT_TRUE(eventually([&] { return fake.Returned() == 1; }));
    EXPECT_TRUE(fake.Cancelled(1));
    settle();
    EXPECT_EQ(chipLabel(c.run), QStringLiteral("Start"));
    EXPECT_EQ(footerWord(), QStringLiteral("All stopped"));
  }
}

TEST_F(SimTab, StopAllStopsEveryRunningEmitter) {
  installFakes();
  showSim();
  tap(QStringLiteral("simChip-camera"));
  tap(QStringLiteral("simChip-videofeed"));
  ASSERT_TRUE(eventually([&] { return camera.Started() == 1 && videofeed.Started() == 1; }));
  EXPECT_EQ(footerWord(), QStringLiteral("Emitting"));
  saveShot(QStringLiteral("sim_tab_emitting"));
  tap(QStringLiteral("simStopAll"));
  ASSERT_TRUE(eventually([&] { return camera.Returned() == 1 && videofeed.Returned() == 1; }));
  EXPECT_EQ(telemetry.Started(), 0);
  settle();
  for (const emitterCase& c : kEmitters) EXPECT_EQ(chipLabel(c.run), QStringLiteral("Start")) << c.run;
  EXPECT_EQ(footerWord(), QStringLiteral("All stopped"));
}

// Stop, then Start again while the first run is still winding down: when the first run finally
// returns, the second keeps its slot (and keeps running).
TEST_F(SimTab, ALateCompletionLeavesTheNewerRunAlone) {
  installFakes();
  camera.Hold(1);
  showSim();
  tap(QStringLiteral("simChip-camera"));
  ASSERT_TRUE(eventually([&] { return camera.Started() == 1; }));
  tap(QStringLiteral("simChip-camera"));  // Stop: run 1 is cancelled but has not returned yet
  EXPECT_TRUE(camera.Cancelled(1));
  tap(QStringLiteral("simChip-camera"));  // Start again
  ASSERT_TRUE(eventually([&] { return camera.Started() == 2; }));
  // Run 1 ignored its cancellation so far; hold it back, then let it return.
  EXPECT_EQ(chipLabel("camera"), QStringLiteral("Stop"));
  camera.Release(1);
  ASSERT_TRUE(eventually([&] { return camera.Returned() >= 1; }));
  settle();
  settle();
  EXPECT_EQ(chipLabel("camera"), QStringLiteral("Stop")) << "the newer run still shows";
  EXPECT_EQ(footerWord(), QStringLiteral("Emitting"));
  EXPECT_FALSE(camera.Cancelled(2));
  tap(QStringLiteral("simChip-camera"));
  EXPECT_TRUE(camera.Cancelled(2)) << "Stop reaches the newer run";
}

TEST_F(SimTab, OtherTabsLeaveEmittersRunningAndTheCardsShowThemAgain) {
  installFakes();
  showSim();
  tap(QStringLiteral("simChip-mavfeed"));
  tap(QStringLiteral("simChip-camera"));
  ASSERT_TRUE(eventually([&] { return telemetry.Started() == 1 && camera.Started() == 1; }));
  tap(QStringLiteral("tab-relay"));
  QWidget* relayWorkspace = find(QStringLiteral("workspace-relay"));
  ASSERT_NE(relayWorkspace, nullptr);
  // A run that ends while another tab shows clears its slot and rebuilds nothing there.
  QPointer<QWidget> kept = relayWorkspace;
  camera.Release(1);
  ASSERT_TRUE(eventually([&] { return camera.Returned() == 1; }));
  settle();
  EXPECT_FALSE(kept.isNull()) << "the relay tab was not rebuilt";
  tap(QStringLiteral("tab-sim"));
  EXPECT_EQ(chipLabel("camera"), QStringLiteral("Start"));
  EXPECT_EQ(chipLabel("mavfeed"), QStringLiteral("Stop"));
  EXPECT_FALSE(telemetry.Cancelled(1));
  EXPECT_EQ(footerWord(), QStringLiteral("Emitting"));
}

TEST_F(SimTab, ARunThatFailsIsLoggedAndReturnsToStart) {
  installFakes();
  showSim();
  camera.Release(1, Error::New("rtsp listen 127.0.0.1:1: boom"));
  tap(QStringLiteral("simChip-camera"));
  ASSERT_TRUE(eventually([&] { return camera.Returned() == 1; }));
  ASSERT_TRUE(eventually([&] {
    settle();
    return chipLabel("camera") == QStringLiteral("Start");
  }));
  EXPECT_TRUE(logged("camera error: rtsp listen 127.0.0.1:1: boom"));
  EXPECT_EQ(footerWord(), QStringLiteral("All stopped"));
}

// A running emitter that does not work (a pull whose sessions keep failing) shows amber with the
// reason instead of green, still with Stop; once it works again the card is green.
TEST_F(SimTab, AFailingPullShowsAmberWithItsReason) {
  installFakes();
  showSim();
  tap(QStringLiteral("simChip-videofeed"));
  ASSERT_TRUE(eventually([&] { return videofeed.Started() == 1; }));
  const std::string why = "non-200 RTSP response: \"RTSP/1.0 503 tunnel not available after request\"";
  videofeed.Report(1, why);
  auto failure = [&]() -> QString {
    settle();
    return failureText(find(QStringLiteral("simFailure-videofeed")));
  };
  ASSERT_TRUE(eventually([&] { return failure() == QString::fromStdString(why); }));
  EXPECT_EQ(chipLabel("videofeed"), QStringLiteral("Stop"));
  EXPECT_EQ(find(QStringLiteral("simFailure-camera")), nullptr);
  saveShot(QStringLiteral("sim_tab_pull_failing"));
  videofeed.Report(1, "");
  ASSERT_TRUE(eventually([&] { return failure().isEmpty(); }));
  EXPECT_EQ(chipLabel("videofeed"), QStringLiteral("Stop"));
}

// The real pull against a listener that is not there: the card says why.
TEST_F(SimTab, TheRealPullReportsWhyItDoesNotPlay) {
  QTcpServer probe;
  ASSERT_TRUE(probe.listen(QHostAddress(QHostAddress::LocalHost), 0));
  const std::string addr = "127.0.0.1:" + std::to_string(probe.serverPort());
  probe.close();
  ui->endpoints.clientRTSPListen = addr;
  install({});
  showSim();
  tap(QStringLiteral("simChip-videofeed"));
  ASSERT_TRUE(eventually([&] {
    settle();
    return failureText(find(QStringLiteral("simFailure-videofeed"))) ==
           QString::fromStdString("dial rtsp " + addr + ": Connection refused");
  })) << joined(logs.Messages());
  tap(QStringLiteral("simChip-videofeed"));
  stopSimTasks(*ui);
}

TEST_F(SimTab, EmittersGetTheWindowsAddressesAndTheCardsShowThem) {
  installFakes();
  ui->endpoints.simCameraListen = "127.0.0.1:26554";
  ui->endpoints.simDroneListen = "127.0.0.1:24550";
  ui->endpoints.simDroneDest = "127.0.0.1:24552";
  ui->endpoints.clientRTSPListen = "127.0.0.1:25554";
  showSim();
  auto text = [&](const char* name) {
    auto* l = find<QLabel>(QString::fromLatin1(name));
    return l ? l->text() : QString();
  };
  EXPECT_EQ(text("simEndpoint-camera"), QStringLiteral("rtsp://127.0.0.1:26554"));
  EXPECT_EQ(text("simEndpoint-mavfeed"), QStringLiteral("udp://127.0.0.1:24550 \u2192 :24552"));
  EXPECT_EQ(text("simEndpoint-videofeed"), QStringLiteral("udp://127.0.0.1:25554"));
  EXPECT_EQ(text("padEndpoint-manual"), QString::fromStdString("udp://" + ui->endpoints.clientMavlinkListen));
  tap(QStringLiteral("simChip-mavfeed"));
  ASSERT_TRUE(eventually([&] { return telemetry.Started() == 1; }));
  EXPECT_EQ(telemetry.Endpoints(1).simDroneListen, "127.0.0.1:24550");
  EXPECT_EQ(telemetry.Endpoints(1).simDroneDest, "127.0.0.1:24552");
}

// The real drone against a taken port: one error line, back to Start.
TEST_F(SimTab, TelemetryOnATakenPortLogsItsErrorOnce) {
  QUdpSocket holder;
  ASSERT_TRUE(holder.bind(QHostAddress(QHostAddress::LocalHost), 0));
  ui->endpoints.simDroneListen = "127.0.0.1:" + std::to_string(holder.localPort());
  ui->endpoints.simDroneDest = "127.0.0.1:" + std::to_string(testsupport::FreeUDPPort());
  install({});
  showSim();
  tap(QStringLiteral("simChip-mavfeed"));
  ASSERT_TRUE(eventually([&] {
    settle();
    for (const std::string& m : logs.Messages()) {
      if (m.rfind("mavfeed error: ", 0) == 0) return chipLabel("mavfeed") == QStringLiteral("Start");
    }
    return false;
  }));
  int lines = 0;
  for (const std::string& m : logs.Messages()) {
    if (m.rfind("mavfeed error: ", 0) == 0) {
      ++lines;
      EXPECT_NE(m.find("simulator mavlink: listen"), std::string::npos) << m;
      EXPECT_NE(m.find(ui->endpoints.simDroneListen), std::string::npos) << m;
    }
  }
  EXPECT_EQ(lines, 1);
}

// The real camera on a free port: it says where it serves, and Stop ends it without an error.
TEST_F(SimTab, TheRealCameraServesOnTheWindowsAddress) {
  QTcpServer probe;
  ASSERT_TRUE(probe.listen(QHostAddress(QHostAddress::LocalHost), 0));
  const std::string addr = "127.0.0.1:" + std::to_string(probe.serverPort());
  probe.close();
  ui->endpoints.simCameraListen = addr;
  install({});
  showSim();
  tap(QStringLiteral("simChip-camera"));
  const std::string line = "[camera] RTSP on " + addr + " \u2014 looping test pattern (161 NALs)";
  ASSERT_TRUE(eventually([&] { return logged(line); })) << joined(logs.Messages());
  tap(QStringLiteral("simChip-camera"));
  stopSimTasks(*ui);
  for (const std::string& m : logs.Messages()) EXPECT_EQ(m.find("camera error"), std::string::npos) << m;
}

}  // namespace
}  // namespace quibo::gui::testing
