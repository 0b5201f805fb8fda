// The drone-link card: typing into it, what it saves, the two forms and the client's card.
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>

#include "quibo-gui/kit/palette.h"
#include "relay_fixture.h"

namespace quibo::gui::testing {
namespace {

struct DroneFormTest : RelayFixture {
  QByteArray configBytes() {
    QFile f(tmp.path() + "/cfg/config.json");
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  void storeDrone(const std::string& mav, const std::string& rtsp, const std::string& mode = "",
                  const std::string& codec = "") {
    cliconfig::Context c = *cliconfig::LoadContext();
    c.DroneMavlink = mav;
    c.DroneRTSP = rtsp;
    c.VideoMode = mode;
    c.RTPCodec = codec;
    ASSERT_TRUE(cliconfig::SaveContext(c));
  }
  QLineEdit* focusEntry(const char* name) {
    settle();
    auto* e = find<QLineEdit>(name);
    if (!e) return nullptr;
    win->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(win.get()));
    e->setFocus();
    settle();
    return e;
  }
  void retype(QLineEdit* e, const QString& text) {
    e->selectAll();
    QTest::keyClick(e, Qt::Key_Backspace);
    QTest::keyClicks(e, text);
    settle();
  }
  void choose(const char* name, const QString& text) {
    auto* box = find<QComboBox>(name);
    ASSERT_NE(box, nullptr) << name;
    box->setCurrentText(text);
    emit box->textActivated(text);
    settle();
  }
};

TEST_F(DroneFormTest, TypingTheIPMovesOnlyTheButton) {
  relayWindow("proxy");
  QLineEdit* ip = focusEntry("droneIPEntry");
  ASSERT_NE(ip, nullptr);
  QWidget* form = find<QWidget>("droneSimple");
  const QByteArray before = configBytes();

  retype(ip, "192.168.1.");
  EXPECT_EQ(actionKind(), "blocked");
  EXPECT_EQ(text("droneIPHint"), "Enter a valid IPv4 address");
  EXPECT_EQ(find<QLabel>("droneIPHint")->palette().color(QPalette::WindowText), colDanger.q());
  EXPECT_EQ(text("derivedMav"), "—");
  EXPECT_EQ(configBytes(), before);  // incomplete settings are never saved

  QTest::keyClick(ip, Qt::Key_2);
  settle();
  EXPECT_EQ(actionKind(), "hi");
  EXPECT_EQ(text("derivedMav"), "192.168.1.2:14550");
  EXPECT_EQ(text("derivedRTSPHost"), "192.168.1.2");
  EXPECT_EQ(text("droneIPHint"), "On the same network as this machine.");
  EXPECT_EQ(find<QWidget>("droneSimple"), form);  // the form was not rebuilt
  EXPECT_EQ(QApplication::focusWidget(), ip);
  EXPECT_TRUE(ip->hasFocus());
  // Kept once the entry is finished, not at each keystroke.
  EXPECT_EQ(configBytes(), before);
  QTest::keyClick(ip, Qt::Key_Return);
  settle();
  EXPECT_EQ(QApplication::focusWidget(), ip);
  const QByteArray saved = configBytes();
  EXPECT_TRUE(saved.contains("\"drone_mavlink\": \"192.168.1.2:14550\"")) << saved.toStdString();
  EXPECT_TRUE(saved.contains("\"drone_rtsp\": \"192.168.1.2:554\"")) << saved.toStdString();
  EXPECT_TRUE(saved.contains("\"video_mode\": \"rtsp\"")) << saved.toStdString();

  QTest::keyClick(ip, Qt::Key_Backspace);
  settle();
  EXPECT_EQ(actionKind(), "blocked");
  EXPECT_EQ(configBytes(), saved);
  EXPECT_EQ(QApplication::focusWidget(), ip);

  // Leading zeros are decimal.
  retype(ip, "192.168.001.020");
  EXPECT_EQ(text("derivedMav"), "192.168.1.20:14550");
  QTest::keyClick(ip, Qt::Key_Return);
  settle();
  EXPECT_TRUE(configBytes().contains("\"drone_mavlink\": \"192.168.1.20:14550\""));
  EXPECT_EQ(QApplication::focusWidget(), ip);
}

TEST_F(DroneFormTest, RTSPPortEntryFollowsTheSameStep) {
  relayWindow("proxy");
  QLineEdit* port = focusEntry("rtspPortEntry");
  ASSERT_NE(port, nullptr);
  retype(port, "0");
  EXPECT_EQ(actionKind(), "blocked");
  retype(port, "8554");
  EXPECT_EQ(actionKind(), "hi");
  QTest::keyClick(port, Qt::Key_Return);
  settle();
  EXPECT_TRUE(configBytes().contains("\"drone_rtsp\": \"192.168.0.203:8554\""))
      << configBytes().toStdString();
  EXPECT_EQ(QApplication::focusWidget(), port);
}

TEST_F(DroneFormTest, BuildingTheFormWritesNothing) {
  storeDrone("10.0.0.5:14550", "10.0.0.5:554", "sink", "H265");
  const QByteArray before = configBytes();
  relayWindow("proxy");
  ui->refreshRelayLeft();
  ui->fitHeight();
  settle();
  EXPECT_EQ(configBytes(), before);
  EXPECT_EQ(find<QComboBox>("codecSelect")->currentText(), "H.265");
  EXPECT_EQ(find<QComboBox>("videoSource")->currentIndex(), 1);
}

TEST_F(DroneFormTest, ChoosingTheSinkSavesAndRedraws) {
  relayWindow("proxy");
  choose("videoSource", "Receive push (RTP sink)");
  EXPECT_TRUE(configBytes().contains("\"video_mode\": \"sink\"")) << configBytes().toStdString();
  ASSERT_NE(find<QLineEdit>("sinkPortEntry"), nullptr);
  EXPECT_EQ(find<QLineEdit>("rtspPortEntry"), nullptr);
  host* hint = find<host>("sinkHintHost");
  ASSERT_NE(hint, nullptr);
  const QString t = hint->property("text").toString();
  EXPECT_TRUE(t.startsWith("Set the camera's stream Destination IP to ")) << t.toStdString();
  EXPECT_TRUE(t.contains(":11500 (H264). Waiting for stream…")) << t.toStdString();

  choose("codecSelect", "H.265");
  EXPECT_TRUE(configBytes().contains("\"rtp_codec\": \"h265\""));
  EXPECT_TRUE(find<host>("sinkHintHost")->property("text").toString().contains("(H265)"));

  QLineEdit* port = focusEntry("sinkPortEntry");
  retype(port, "abc");
  EXPECT_EQ(actionKind(), "blocked");
  retype(port, "11600");
  EXPECT_EQ(actionKind(), "hi");
  QTest::keyClick(port, Qt::Key_Return);
  settle();
  EXPECT_TRUE(configBytes().contains("\"rtp_sink_port\": 11600"));
  EXPECT_TRUE(find<host>("sinkHintHost")->property("text").toString().contains(":11600 "));
  EXPECT_EQ(QApplication::focusWidget(), port);

  // The same choice again changes nothing.
  const QByteArray saved = configBytes();
  QWidget* form = find<QWidget>("droneSimple");
  choose("videoSource", "Receive push (RTP sink)");
  EXPECT_EQ(find<QWidget>("droneSimple"), form);
  EXPECT_EQ(configBytes(), saved);
}

TEST_F(DroneFormTest, ManualAndBackSwitchFormsWithoutSaving) {
  relayWindow("proxy");
  click("manualLink");
  ASSERT_NE(find<QWidget>("droneAdvanced"), nullptr);
  EXPECT_EQ(find<QLineEdit>("droneMavEntry")->text(), "192.168.0.203:14550");
  EXPECT_EQ(find<QLineEdit>("droneRTSPEntry")->text(), "192.168.0.203:554");
  EXPECT_TRUE(configBytes().isEmpty() || !configBytes().contains("drone_mavlink\": \"192"));

  QLineEdit* mav = focusEntry("droneMavEntry");
  retype(mav, "drone.local:1455");
  EXPECT_EQ(actionKind(), "hi");
  QTest::keyClick(mav, Qt::Key_0);
  QTest::keyClick(mav, Qt::Key_Return);
  settle();
  EXPECT_TRUE(configBytes().contains("\"drone_mavlink\": \"drone.local:14550\""));
  retype(mav, "drone.local:");
  EXPECT_EQ(actionKind(), "blocked");
  EXPECT_EQ(QApplication::focusWidget(), mav);

  click("simpleLink");
  ASSERT_NE(find<QWidget>("droneSimple"), nullptr);
  EXPECT_EQ(find<QLineEdit>("droneIPEntry")->text(), "192.168.0.203");
}

TEST_F(DroneFormTest, ClientCardShowsTheLocalEndpoints) {
  ui->endpoints.clientMavlinkListen = "127.0.0.1:24551";
  ui->endpoints.clientRTSPListen = "127.0.0.1:25554";
  relayWindow("client");
  EXPECT_EQ(text("clientEndpoint-0"), "127.0.0.1:24551");
  EXPECT_EQ(text("clientEndpoint-1"), "127.0.0.1:25554");
  EXPECT_EQ(actionKind(), "hi");
  EXPECT_EQ(find<QLineEdit>("droneIPEntry"), nullptr);
}

TEST_F(DroneFormTest, Screenshots) {
  const char* role = "proxy";
  relayWindow(role);
  saveShot("relay-drone-simple-rtsp");
  choose("videoSource", "Receive push (RTP sink)");
  saveShot("relay-drone-simple-sink");
  choose("videoSource", "Pull from drone (RTSP)");
  retype(focusEntry("droneIPEntry"), "192.168.1.256");
  saveShot("relay-drone-invalid");
  click("manualLink");
  saveShot("relay-drone-advanced");
  ui->role = "client";
  setState(*ui, "idle");  // rebuilds the column and the role strip
  saveShot("relay-drone-client");
}

}  // namespace
}  // namespace quibo::gui::testing
