// The status card tells why a start failed, until the next start, and while relaying what the
// drone side does: the camera (RTSP pull or RTP sink) and the drone's MAVLink.
#include <QLabel>
#include <QTcpServer>

#include "quibo-gui/kit/palette.h"
#include "support/fake_relay_server.h"

#include "relay_fixture.h"

namespace quibo::gui::testing {
namespace {

using namespace std::chrono_literals;

struct CardWhyTest : RelayFixture {
  QString note(const char* name) {
    settle();
    auto* l = find<QLabel>(QString::fromLatin1(name));
    if (!l) return QStringLiteral("<none>");
    return l->property("fullText").toString();
  }
  QColor noteColour(const char* name) {
    auto* l = find<QLabel>(QString::fromLatin1(name));
    return l ? l->palette().color(QPalette::WindowText) : QColor();
  }
  bool cardWarns() {
    settle();
    QWidget* card = find<QWidget>(QStringLiteral("statusCard"));
    return card && card->property("warn").toBool();
  }
  // A TCP port on 127.0.0.1 that nothing listens on.
  static int closedPort() {
    QTcpServer s;
    EXPECT_TRUE(s.listen(QHostAddress::LocalHost, 0));
    const int port = s.serverPort();
    s.close();
    return port;
  }
};

TEST_F(CardWhyTest, AFailedStartSaysWhyUntilTheNextStart) {
  struct Case {
    const char* what;
    std::function<void(CardWhyTest&)> arrange;
    const char* starts;  // the error line begins so: the reason in plain words
    const char* detail;  // the technical text behind it (tooltip) begins so
  };
  const Case cases[] = {
      {"no relay for the deployment (404)", [](CardWhyTest& t) { t.infoStatus = 404; },
       "This deployment has no relay yet (HTTP 404)", "connection-info failed: "},
      {"a dead server",
       [](CardWhyTest& t) { t.ui->server = "http://127.0.0.1:" + std::to_string(closedPort()); },
       "Cannot reach the cloud at 127.0.0.1:", "connection-info failed: "},
      {"a bad session id", [](CardWhyTest& t) { t.infoSession = "zz"; },
       "The cloud sent a session id this program cannot read", "invalid session id"},
      {"no deployment", [](CardWhyTest& t) { t.ui->selectedDep = -1; }, "Select a deployment first",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    {
      std::lock_guard lock(mu);
      infoStatus = 200;
      infoSession = "0x0A0B0C0D";
    }
    relayWindow("client");
    c.arrange(*this);
    click("relayAction");
    ASSERT_TRUE(eventually([&] { return tasksIdle() && ui->relayState == "idle"; })) << lastLines();
    const QString why = note("statusError");
    EXPECT_TRUE(why.startsWith(QString::fromLatin1(c.starts))) << why.toStdString() << "\n" << lastLines();
    auto* line = find<QLabel>(QStringLiteral("statusError"));
    ASSERT_NE(line, nullptr);
    const QString detail = line->property("detail").toString();
    EXPECT_TRUE(detail.startsWith(QString::fromLatin1(c.detail))) << detail.toStdString();
    if (*c.detail) {
      EXPECT_TRUE(line->toolTip().contains(detail)) << line->toolTip().toStdString();
    }
    EXPECT_EQ(noteColour("statusError"), colDanger.q());
    EXPECT_FALSE(why.contains(QLatin1Char('\n')));
    EXPECT_EQ(text("statusTitle"), "Idle");
    // It stays through other rebuilds of the column.
    ui->refreshRelayLeft();
    EXPECT_EQ(note("statusError"), why);
    saveShot(QStringLiteral("card_why_%1").arg(QString::fromLatin1(c.what).replace(QLatin1Char(' '), QLatin1Char('_'))));
  }
  // The next start clears it.
  {
    std::lock_guard lock(mu);
    infoDelay = 400ms;
  }
  ui->selectedDep = 0;
  click("relayAction");
  EXPECT_EQ(ui->relayState, "connecting");
  EXPECT_EQ(note("statusError"), "<none>");
}

TEST_F(CardWhyTest, TheErrorLineMasksSecrets) {
  EXPECT_EQ(cardErrorText("dial rtsp://admin:hunter2@10.0.0.5:554/live:\nrefused"),
            "dial rtsp://admin:***@10.0.0.5:554/live: refused");
  EXPECT_EQ(cardErrorText("HTTP 401: Authorization: Bearer eyJhbGciOi.x"), "HTTP 401: Authorization: Bearer ***");
  EXPECT_EQ(cardErrorText("key " + std::string(32, 'a') + " rejected"), "key *** rejected");
  EXPECT_EQ(cardErrorText("listen 127.0.0.1:14551: address in use"), "listen 127.0.0.1:14551: address in use");
}

TEST_F(CardWhyTest, AnEngineThatGivesUpSaysWhy) {
  relayWindow("client");
  engineResult = Error::New("create client: listen 127.0.0.1:14551: address in use");
  click("relayAction");
  ASSERT_TRUE(eventually([&] { return clientCount() == 1; })) << lastLines();
  ui->relay->scope->Cancel();
  ASSERT_TRUE(eventually([&] { return ui->relayState == "idle"; })) << lastLines();
  EXPECT_EQ(note("statusError"), "Another program holds a local port the relay needs");
  auto* line = find<QLabel>(QStringLiteral("statusError"));
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->property("detail").toString(),
            "relay error: create client: listen 127.0.0.1:14551: address in use");
}

TEST_F(CardWhyTest, WhileRelayingTheCardShowsTheDroneSide) {
  relayWindow("proxy");
  // A stand-in engine that reports what the test says.
  std::shared_ptr<std::function<void(proxyrun::ProxyStatus)>> report =
      std::make_shared<std::function<void(proxyrun::ProxyStatus)>>();
  ui->relay->opts.editProxy = [report](proxyrun::Config& cfg) { *report = cfg.OnStatus; };
  click("relayAction");
  ASSERT_TRUE(eventually([&] { return proxyCount() == 1; })) << lastLines();
  settle();
  ASSERT_TRUE(*report);
  std::int64_t reports = 0;
  const auto send = [&](bool camera, const std::string& pullError, proxyrun::StreamStatus heard) {
    proxyrun::ProxyStatus s;
    s.Server.Connected = true;
    s.Server.PeerStatus = "up";
    s.RTSP.Pulling = camera;
    s.RTSP.PullTried = true;
    s.RTSP.PullError = pullError;
    s.MAVLink.FromDrone = heard;
    s.UptimeSec = ++reports;
    (*report)(s);
    ASSERT_TRUE(eventually([&] {
      settle();
      return ui->relay->proxyStatus() && ui->relay->proxyStatus()->UptimeSec == reports;
    }));
    tickRelayTexts(*ui);
    settle();
  };
  send(false, "dial drone rtsp 192.168.0.203:554: Connection refused", {});
  EXPECT_EQ(text("statusTitle"), "Relaying");
  EXPECT_EQ(note("droneSideVideo"), "The camera refused the connection — retrying");
  EXPECT_EQ(noteColour("droneSideVideo"), colAmber.q());
  EXPECT_EQ(note("droneSideMavlink"), "Drone MAVLink: nothing heard from 192.168.0.203:14550");
  EXPECT_EQ(noteColour("droneSideMavlink"), colAmber.q());
  EXPECT_TRUE(cardWarns()) << "a failure shown as success";
  saveShot(QStringLiteral("card_drone_side_retrying"));

  const std::int64_t heardAt = clock.WallNanos();
  send(true, "", {true, true, heardAt});
  EXPECT_EQ(note("droneSideVideo"), "Camera: RTSP connected");
  EXPECT_EQ(noteColour("droneSideVideo"), colGreen.q());
  EXPECT_EQ(note("droneSideMavlink"), "Drone MAVLink: receiving from 192.168.0.203:14550");
  EXPECT_EQ(noteColour("droneSideMavlink"), colGreen.q());
  EXPECT_FALSE(cardWarns());
  saveShot(QStringLiteral("card_drone_side_well"));

  // The engine finds the drone silent: amber, with the time of its last datagram.
  send(true, "", {true, false, heardAt});
  EXPECT_EQ(note("droneSideMavlink"),
            "Drone MAVLink: nothing heard from 192.168.0.203:14550 since " + clockText(heardAt));
  EXPECT_EQ(noteColour("droneSideMavlink"), colAmber.q());
  EXPECT_TRUE(cardWarns());
}

TEST_F(CardWhyTest, TheSinkShowsWaitingOrReceiving) {
  cliconfig::Context c = *cliconfig::LoadContext();
  c.DroneMavlink = "10.0.0.5:14550";
  c.DroneRTSP = "10.0.0.5:554";
  c.VideoMode = "sink";
  ASSERT_TRUE(cliconfig::SaveContext(c));
  relayWindow("proxy");
  std::shared_ptr<std::function<void(proxyrun::SinkStatus)>> sink =
      std::make_shared<std::function<void(proxyrun::SinkStatus)>>();
  ui->relay->opts.editProxy = [sink](proxyrun::Config& cfg) { *sink = cfg.OnSinkStatus; };
  click("relayAction");
  ASSERT_TRUE(eventually([&] { return proxyCount() == 1; })) << lastLines();
  settle();
  ASSERT_TRUE(*sink);
  tickRelayTexts(*ui);
  EXPECT_EQ(note("droneSideVideo"), "RTP sink: waiting for a stream on port 11500");
  EXPECT_EQ(noteColour("droneSideVideo"), colAmber.q());
  proxyrun::SinkStatus s;
  s.Port = 11500;
  s.Receiving = true;
  s.Packets = 40;
  (*sink)(s);
  tickRelayTexts(*ui);
  EXPECT_EQ(note("droneSideVideo"), "RTP sink: receiving on port 11500");
  EXPECT_EQ(noteColour("droneSideVideo"), colGreen.q());
}

// The real relay engine against a fake relay server, the drone's RTSP address refusing.
TEST_F(CardWhyTest, ARefusingCameraIsShownAsRetryingNotAsWell) {
  fakeEngines = false;
  testsupport::FakeRelayServer server;
  const std::uint32_t session = 0x0A0B0C0D;
  server.SetSessionKey(session, std::string(16, '\xaa'));
  server.AutoAck();
  server.AnswerKeepalives();
  {
    std::lock_guard lock(mu);
    infoAddr = "127.0.0.1:" + std::to_string(server.Port());
  }
  ui->endpoints.relayMavlinkListen = "127.0.0.1:0";
  cliconfig::Context c = *cliconfig::LoadContext();
  c.DroneMavlink = "127.0.0.1:" + std::to_string(closedPort());
  c.DroneRTSP = "127.0.0.1:" + std::to_string(closedPort());
  ASSERT_TRUE(cliconfig::SaveContext(c));
  relayWindow("proxy");
  ui->relay->opts.editProxy = [](proxyrun::Config& cfg) {
    cfg.NoRecording = true;
    cfg.periods.autopull.standDownPoll = std::chrono::milliseconds(50);
    cfg.periods.autopull.backoffBase = std::chrono::milliseconds(50);
  };
  click("relayAction");
  ASSERT_TRUE(eventually(
      [&] {
        settle();
        tickRelayTexts(*ui);
        return note("droneSideVideo").endsWith(QStringLiteral(" — retrying"));
      },
      30000))
      << note("droneSideVideo").toStdString() << "\n" << lastLines();
  EXPECT_TRUE(note("droneSideVideo").contains(QStringLiteral("refused"), Qt::CaseInsensitive))
      << note("droneSideVideo").toStdString();
  EXPECT_EQ(ui->relayState, "relaying");
  EXPECT_TRUE(cardWarns());
  saveShot(QStringLiteral("card_camera_refusing"));
  onStopRelay(*ui);
  stopRelayTasks(*ui);
}

}  // namespace
}  // namespace quibo::gui::testing
