// The operator pads into a loopback receiver: what a held button streams, and every way a hold
// ends (release, dragging off, the window losing activation, focus moving away, hiding, a
// rebuild, destruction), each with its three stop frames; the camera-mode taps.
#include <QLineEdit>
#include <QMouseEvent>
#include <gtest/gtest.h>

#include "sim_fixture.h"

namespace quibo::gui::testing {
namespace {

using SimPads = SimFixture;

constexpr std::uint32_t kManualControl = 69;
constexpr std::uint32_t kCommandLong = 76;

// Every frame comes from the ground station (255/190), checks out and numbers on from 0.
void expectGroundStationSequence(const std::vector<mavFrame>& frames) {
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(frames[i].crcOK);
    EXPECT_EQ(frames[i].sys, 255);
    EXPECT_EQ(frames[i].comp, 190);
    EXPECT_EQ(frames[i].seq, static_cast<std::uint8_t>(i));
  }
}

struct SimPadsHeld : SimPads {
  QWidget* button = nullptr;

  void SetUp() override {
    SimPads::SetUp();
    if (HasFatalFailure()) return;
    installFakes();
    showSim();
  }

  void press(const char* name) {
    button = find(QStringLiteral("pad-") + QString::fromLatin1(name));
    ASSERT_NE(button, nullptr) << name;
    QTest::mousePress(button, Qt::LeftButton, {}, button->rect().center());
  }
  // A fresh receiver, then a hold of at least two active frames.
  void holdAndRelease(const char* name) {
    gcs->Clear();
    press(name);
    waitActive(2);
    QTest::mouseRelease(button, Qt::LeftButton, {}, button->rect().center());
  }
  // Waits for n active frames.
  void waitActive(std::size_t n) {
    ASSERT_TRUE(eventually([&] { return gcs->Got().size() >= n; })) << gcs->Got().size();
  }
  // Every thread done, then every datagram read: the whole stream.
  std::vector<mavFrame> wholeStream() {
    stopSimTasks(*ui);
    // Datagrams already on loopback; one turn of the loop reads them.
    eventually([&] { return false; }, 200);
    return received();
  }
  // The stream's ending: three stop frames after the active ones, nothing more; checked after
  // the hold was ended some other way than stopSimTasks (that cancels too, but the stop frames
  // must already be there before it).
  void expectEndedWithStops(const std::vector<int>& active) {
    ASSERT_TRUE(eventually([&] {
      const auto f = received();
      return f.size() >= 3 && f.back().manual() == std::vector<int>{0, 0, 0, 0, 0, 1} &&
             f[f.size() - 2].manual() == f.back().manual() &&
             f[f.size() - 3].manual() == f.back().manual();
    })) << "no stop frames after the hold ended";
    const std::vector<mavFrame> frames = wholeStream();
    ASSERT_GE(frames.size(), 4u) << "active frames, then three stops";
    expectGroundStationSequence(frames);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(frames[i].msgid, kManualControl);
      if (i + 3 < frames.size()) {
        EXPECT_EQ(frames[i].manual(), active);
      } else {
        EXPECT_EQ(frames[i].manual(), (std::vector<int>{0, 0, 0, 0, 0, 1}));
      }
    }
  }
};

std::vector<float> first4(const mavFrame& f) {
  const std::vector<float> p = f.commandLong();
  return {p.begin(), p.begin() + 4};
}

const std::vector<int> kPitchUp{1000, 0, 0, 0, 0, 1};

TEST_F(SimPadsHeld, HoldingUpStreamsPitchThenThreeCentreFrames) {
  press("pitch-up");
  waitActive(5);
  saveShot(QStringLiteral("sim_tab_pad_held"));
  QTest::mouseRelease(button, Qt::LeftButton, {}, button->rect().center());
  expectEndedWithStops(kPitchUp);
}

TEST_F(SimPadsHeld, EveryManualButtonSendsItsAxes) {
  const struct {
    const char* name;
    std::vector<int> axes;
  } cases[] = {
      {"roll-left", {0, -1000, 0, 0, 0, 1}},   {"roll-right", {0, 1000, 0, 0, 0, 1}},
      {"pitch-down", {-1000, 0, 0, 0, 0, 1}},  {"throttle-up", {0, 0, 1000, 0, 0, 1}},
      {"throttle-down", {0, 0, -1000, 0, 0, 1}}, {"yaw-left", {0, 0, 0, -1000, 0, 1}},
      {"yaw-right", {0, 0, 0, 1000, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    holdAndRelease(c.name);
    expectEndedWithStops(c.axes);
  }
}

TEST_F(SimPadsHeld, CameraButtonsSendDigicamAndTheirOwnStops) {
  const struct {
    const char* name;
    std::vector<float> active, stop;
  } cases[] = {
      {"pan-left", {6, 1, 0, 3}, {6, 0, 0, 3}},   {"pan-right", {6, -1, 0, 3}, {6, 0, 0, 3}},
      {"tilt-up", {6, 0, 1, 3}, {6, 0, 0, 3}},    {"tilt-down", {6, 0, -1, 3}, {6, 0, 0, 3}},
      {"zoom-in", {23, 1, 0, 0}, {23, 0, 0, 0}},  {"zoom-out", {23, 2, 0, 0}, {23, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    holdAndRelease(c.name);
    ASSERT_TRUE(eventually([&] {
      const auto f = received();
      return f.size() >= 3 && first4(f.back()) == c.stop;
    }));
    const std::vector<mavFrame> frames = wholeStream();
    expectGroundStationSequence(frames);
    ASSERT_GE(frames.size(), 5u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ(frames[i].msgid, kCommandLong);
      const std::vector<float> p = frames[i].commandLong();
      EXPECT_EQ(first4(frames[i]), i + 3 < frames.size() ? c.active : c.stop);
      EXPECT_EQ(p[4], 203);  // DO_DIGICAM_CONTROL
      EXPECT_EQ(p[5], 1);    // target system
      EXPECT_EQ(p[6], 0);    // target component
    }
  }
}

TEST_F(SimPadsHeld, DraggingOffEndsTheStreamLikeARelease) {
  press("pitch-up");
  waitActive(2);
  const QPoint outside = button->rect().bottomRight() + QPoint(40, 40);
  QMouseEvent move(QEvent::MouseMove, outside, button->mapToGlobal(outside), Qt::NoButton,
                   Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(button, &move);
  expectEndedWithStops(kPitchUp);
}

TEST_F(SimPadsHeld, TheWindowLosingActivationEndsTheStream) {
  QApplication::setActiveWindow(win.get());
  press("pitch-up");
  waitActive(2);
  // Alt-Tab: another window takes over and the release goes there.
  QWidget other;
  other.show();
  QApplication::setActiveWindow(&other);
  expectEndedWithStops(kPitchUp);
}

TEST_F(SimPadsHeld, FocusMovingAwayEndsTheStream) {
  auto* entry = new QLineEdit(win.get());
  entry->setObjectName(QStringLiteral("elsewhere"));
  entry->show();
  press("pitch-up");
  waitActive(2);
  ASSERT_EQ(QApplication::focusWidget(), button) << "a press takes the focus";
  entry->setFocus(Qt::TabFocusReason);
  expectEndedWithStops(kPitchUp);
}

TEST_F(SimPadsHeld, HidingTheWindowEndsTheStream) {
  press("pitch-up");
  waitActive(2);
  win->hide();
  expectEndedWithStops(kPitchUp);
}

// An emitter ending by itself rebuilds the tab under the held button.
TEST_F(SimPadsHeld, ARebuildMidPressEndsTheStreamWithItsStops) {
  tap(QStringLiteral("simChip-camera"));
  ASSERT_TRUE(eventually([&] { return camera.Started() == 1; }));
  press("pitch-up");
  waitActive(2);
  QPointer<QWidget> old = button;
  camera.Release(1);
  ASSERT_TRUE(eventually([&] {
    settle();
    return old.isNull();
  })) << "the tab was rebuilt";
  expectEndedWithStops(kPitchUp);
  auto* fresh = find(QStringLiteral("pad-pitch-up"));
  ASSERT_NE(fresh, nullptr);
  gcs->Clear();
  QTest::mouseRelease(fresh, Qt::LeftButton, {}, fresh->rect().center());
  eventually([&] { return false; }, 200);
  EXPECT_TRUE(gcs->Got().empty()) << "the new button never streamed";
}

TEST_F(SimPadsHeld, DestroyingTheButtonEndsTheStream) {
  press("pitch-up");
  waitActive(2);
  delete button;
  expectEndedWithStops(kPitchUp);
}

TEST_F(SimPadsHeld, ASecondPressWhileStreamingStartsNoSecondStream) {
  press("pitch-up");
  waitActive(2);
  QTest::mousePress(button, Qt::RightButton, {}, button->rect().center());
  waitActive(6);
  QTest::mouseRelease(button, Qt::LeftButton, {}, button->rect().center());
  expectEndedWithStops(kPitchUp);  // one numbering from 0, one set of stops
}

TEST_F(SimPadsHeld, PressingAgainAtOnceStartsAFreshStream) {
  press("pitch-up");
  waitActive(2);
  QTest::mouseRelease(button, Qt::LeftButton, {}, button->rect().center());
  QTest::mousePress(button, Qt::LeftButton, {}, button->rect().center());
  eventually([&] { return gcs->Got().size() >= 12; });
  QTest::mouseRelease(button, Qt::LeftButton, {}, button->rect().center());
  const std::vector<testsupport::UDPPeerDatagram> all = (stopSimTasks(*ui), eventually([] { return false; }, 200), gcs->Got());
  // Two senders: each its own socket and its own numbering from 0, each ending with three stops.
  std::map<quint16, std::vector<mavFrame>> bySender;
  for (const auto& d : all) bySender[d.fromPort].push_back(decodeMav(d.bytes));
  ASSERT_EQ(bySender.size(), 2u);
  for (const auto& [port, frames] : bySender) {
    SCOPED_TRACE(port);
    expectGroundStationSequence(frames);
    ASSERT_GE(frames.size(), 3u);
    for (std::size_t i = frames.size() - 3; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].manual(), (std::vector<int>{0, 0, 0, 0, 0, 1}));
    }
  }
}

TEST_F(SimPadsHeld, CameraModeTapsSendThreeFramesEach) {
  tap(QStringLiteral("tap-ircal"));
  stopSimTasks(*ui);
  eventually([&] { return false; }, 200);
  EXPECT_TRUE(gcs->Got().empty()) << "no calibration before IR";
  EXPECT_TRUE(logged("[mavcontrol] IR calibration skipped \u2014 switch to IR mode first"));

  const struct {
    const char* tap;
    float p1, p2;
    const char* line;
  } steps[] = {
      {"tap-ir", 3, 1, "[mavcontrol] DIGICAM camera mode -> IR"},
      {"tap-ircal", 11, 0, "[mavcontrol] DIGICAM IR calibration triggered"},
      {"tap-visible", 3, 0, "[mavcontrol] DIGICAM camera mode -> visible"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.tap);
    gcs->Clear();
    tap(QString::fromLatin1(s.tap));
    ASSERT_TRUE(eventually([&] { return logged(s.line); }));
    stopSimTasks(*ui);
    eventually([&] { return false; }, 200);
    const std::vector<mavFrame> frames = received();
    ASSERT_EQ(frames.size(), 3u);
    expectGroundStationSequence(frames);
    for (const mavFrame& f : frames) {
      ASSERT_EQ(f.msgid, kCommandLong);
      EXPECT_EQ(f.commandLong(), (std::vector<float>{s.p1, s.p2, 0, 0, 203, 1, 0}));
    }
  }
  // After "Visible" the calibration is skipped again.
  gcs->Clear();
  logs.Clear();
  tap(QStringLiteral("tap-ircal"));
  EXPECT_TRUE(logged("[mavcontrol] IR calibration skipped \u2014 switch to IR mode first"));
}

}  // namespace
}  // namespace quibo::gui::testing
