// The status card is green only while what the ground station gets is whole, and the path strip
// names what is really silent: the drone's MAVLink or video, the field proxy, or the relay
// server. Real engines against the fake relay server, with the drone side's own failures (a
// MAVLink port another program holds) on both sides' cards.
#include <QLabel>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>
#include <QUdpSocket>

#include "quibo-gui/kit/palette.h"
#include "support/engine_pair.h"
#include "support/fake_relay_server.h"
#include "support/fake_relay_wire.h"
#include "support/udp_peer.h"

#include "relay_fixture.h"

namespace quibo::gui::testing {
namespace {

using namespace std::chrono_literals;
namespace fakewire = testsupport::fakewire;

constexpr std::uint32_t kSession = 0x0A0B0C0D;
const std::string kSessionKey(16, '\xaa');  // what the fixture's connection info decodes to

const QRegularExpression kSince(QStringLiteral(" since \\d\\d:\\d\\d:\\d\\d$"));
const QRegularExpression kStoppedAt(QStringLiteral(" at \\d\\d:\\d\\d:\\d\\d$"));

struct RelayFarSideTest : RelayFixture {
  QString note(const char* name) {
    settle();
    auto* l = find<QLabel>(QString::fromLatin1(name));
    return l ? l->property("fullText").toString() : QStringLiteral("<none>");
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
  std::string screen() {
    return "title=" + text("statusTitle").toStdString() + " caption=" + text("pathCaption").toStdString() +
           " field=" + stateOf("pathNode-field").toStdString() + " cloud=" +
           stateOf("pathNode-cloud").toStdString() + " mav=" + note("droneSideMavlink").toStdString() +
           " video=" + note("droneSideVideo").toStdString() + "\n" + lastLines();
  }
  // The connection info names this server.
  void useServer(const testsupport::FakeRelayServer& server) {
    std::lock_guard lock(mu);
    infoAddr = "127.0.0.1:" + std::to_string(server.Port());
  }
};

// A relay server that pairs the operator side with a drone side that is there: ACK, the field
// proxy up, and the MAVLink (kind 2) and video (kind 5) tunnels towards the ground station.
void answerAsPairedServer(testsupport::FakeRelayServer& server, quint16 mavLocal, quint16 videoLocal) {
  const quint16 serverPort = server.Port();
  server.SetReplyRule([=](const testsupport::FakeDatagram& in) {
    std::vector<Bytes> out;
    if (in.header.valid && in.header.type == fakewire::TypeRegister) {
      out.push_back(fakewire::Ack(kSession));
      out.push_back(fakewire::PeerStatus(kSession, fakewire::PeerStatusUp));
      out.push_back(fakewire::OpenTunnel(kSession, {1, 2, serverPort, mavLocal, "127.0.0.1:14550"}));
      if (videoLocal != 0) {
        out.push_back(fakewire::OpenTunnel(kSession, {5, 5, serverPort, videoLocal, "rtp"}));
      }
    }
    return out;
  });
}

// What the drone side sends through the server: MAVLink on tunnel 1, video on tunnel 5, each
// while its flag is set.
struct DroneSideFeed {
  testsupport::FakeRelayServer& server;
  std::atomic<bool> mavlink{true}, video{true};
  QTimer timer;
  std::uint16_t seq = 0;
  explicit DroneSideFeed(testsupport::FakeRelayServer& s, bool withVideo) : server(s) {
    video = withVideo;
    QObject::connect(&timer, &QTimer::timeout, [this] {
      if (mavlink) (void)server.SendTunnelData(fakewire::RoleClient, 1, Bytes{0xFD, 9, 0, 0, 1, 1, 1, 0});
      if (video) {
        ++seq;
        (void)server.SendTunnelData(fakewire::RoleClient, 5,
                                    Bytes{0x80, 0x60, static_cast<std::uint8_t>(seq >> 8),
                                          static_cast<std::uint8_t>(seq), 0, 0, 0, 0, 0, 0, 0, 1});
      }
    });
    timer.start(20);
  }
};

// The operator side with its streams: green while MAVLink and video arrive; a stream that stops
// turns the card amber within a few seconds, naming the stream and since when, and the strip
// names it too; green again once it is back.
TEST_F(RelayFarSideTest, TheOperatorCardIsGreenOnlyWhileMAVLinkAndVideoArrive) {
  fakeEngines = false;
  testsupport::UDPPeer gcs, gcsVideo;
  ASSERT_TRUE(gcs.Bound() && gcsVideo.Bound());
  testsupport::FakeRelayServer server;
  server.SetSessionKey(kSession, kSessionKey);
  server.AnswerKeepalives();
  answerAsPairedServer(server, 0, gcsVideo.Port());
  useServer(server);
  relayWindow("client");
  const std::string gcsAddr = "127.0.0.1:" + std::to_string(gcs.Port());
  ui->relay->opts.editClient = [gcsAddr](clientrun::Config& cfg) {
    cfg.RTSPListen = "127.0.0.1:0";
    cfg.MavlinkListen = "127.0.0.1:0";
    cfg.GCSMavlink = gcsAddr;
  };
  DroneSideFeed feed(server, true);
  click("relayAction");
  ASSERT_TRUE(eventually([&] {
    return text("pathCaption") == "Field proxy connected on the far end" && !cardWarns() &&
           gcs.Got().size() > 0 && gcsVideo.Got().size() > 0;
  })) << screen();
  EXPECT_TRUE(eventually([&] { return note("droneSideVideo") == "Video: receiving"; })) << screen();
  EXPECT_EQ(note("droneSideMavlink"), "Drone MAVLink: receiving");
  EXPECT_EQ(noteColour("droneSideMavlink"), colGreen.q());
  EXPECT_EQ(stateOf("pathNode-field"), "active");
  EXPECT_GT(gcs.Got().size(), 0u);
  saveShot("relay-operator-streams-whole");

  struct Stop {
    const char* what;
    bool mavlink, video;      // what still flows
    const char* line;         // the card's line that turns amber
    const char* linePrefix;   // its text up to the time
    const char* caption;      // the strip's caption up to the time
    const QRegularExpression* tail;
  };
  const Stop stops[] = {
      {"drone down", false, true, "droneSideMavlink", "Drone MAVLink: nothing heard since ",
       "Field proxy connected · drone MAVLink silent since ", &kSince},
      {"camera down", true, false, "droneSideVideo", "Video: nothing received since ",
       "Field proxy connected · video stopped at ", &kStoppedAt},
  };
  for (const Stop& s : stops) {
    SCOPED_TRACE(s.what);
    feed.mavlink = s.mavlink;
    feed.video = s.video;
    ASSERT_TRUE(eventually([&] { return cardWarns(); })) << "a stream that stopped shown as success\n"
                                                        << screen();
    ASSERT_TRUE(eventually([&] { return note(s.line).startsWith(QString::fromUtf8(s.linePrefix)); }))
        << screen();
    EXPECT_TRUE(note(s.line).contains(kSince)) << note(s.line).toStdString();
    EXPECT_EQ(noteColour(s.line), colAmber.q());
    EXPECT_EQ(text("statusTitle"), "Relaying");
    ASSERT_TRUE(eventually([&] { return text("pathCaption").startsWith(QString::fromUtf8(s.caption)); }))
        << screen();
    EXPECT_TRUE(text("pathCaption").contains(*s.tail)) << screen();
    EXPECT_EQ(stateOf("pathNode-field"), "warn");
    EXPECT_EQ(stateOf("pathNode-cloud"), "active");
    saveShot(QStringLiteral("relay-operator-%1").arg(QString::fromLatin1(s.what).replace(' ', '-')));
    feed.mavlink = true;
    feed.video = true;
    ASSERT_TRUE(eventually([&] { return !cardWarns() && text("pathCaption") == "Field proxy connected on the far end"; }))
        << screen();
  }
  onStopRelay(*ui);
  stopRelayTasks(*ui);
}

// Only the drone falls silent and no video flows: the engine reconnects for want of tunnel data,
// but the relay server keeps saying the field proxy is connected. The strip names the drone's
// MAVLink, never "Field proxy not reached".
TEST_F(RelayFarSideTest, ASilentDroneIsNotAnUnreachedFieldProxy) {
  fakeEngines = false;
  testsupport::UDPPeer gcs;
  ASSERT_TRUE(gcs.Bound());
  testsupport::FakeRelayServer server;
  server.SetSessionKey(kSession, kSessionKey);
  server.AnswerKeepalives();
  answerAsPairedServer(server, 0, 0);
  useServer(server);
  relayWindow("client");
  const std::string gcsAddr = "127.0.0.1:" + std::to_string(gcs.Port());
  ui->relay->opts.editClient = [gcsAddr](clientrun::Config& cfg) {
    cfg.RTSPListen = "127.0.0.1:0";
    cfg.MavlinkListen = "127.0.0.1:0";
    cfg.GCSMavlink = gcsAddr;
    // Past the few seconds a stream may be silent before the card says so.
    cfg.periods.tunnel_timeout = 4500ms;
    cfg.periods.tunnel_check = 50ms;
    cfg.periods.reconnect_pause = 20ms;
    cfg.periods.first_backoff = 20ms;
  };
  DroneSideFeed feed(server, false);
  click("relayAction");
  ASSERT_TRUE(eventually([&] { return text("pathCaption") == "Field proxy connected on the far end"; }))
      << screen();
  EXPECT_EQ(note("droneSideMavlink"), "Drone MAVLink: receiving");

  feed.mavlink = false;
  const std::size_t regs = server.RegisterCount(fakewire::RoleClient);
  // Watch the strip through two reconnections.
  QStringList captions;
  ASSERT_TRUE(eventually(
      [&] {
        const QString c = text("pathCaption");
        if (captions.isEmpty() || captions.back() != c) captions << c;
        return server.RegisterCount(fakewire::RoleClient) >= regs + 2 &&
               text("statusTitle") == "Reconnecting…" &&
               c.startsWith("Field proxy connected · drone MAVLink silent since ");
      },
      30000))
      << screen() << captions.join(" / ").toStdString();
  for (const QString& c : captions) {
    EXPECT_FALSE(c.contains("not reached")) << captions.join(" / ").toStdString();
  }
  EXPECT_TRUE(text("pathCaption").contains(kSince));
  EXPECT_EQ(stateOf("pathNode-field"), "warn");
  EXPECT_TRUE(note("droneSideMavlink").startsWith("Drone MAVLink: nothing heard since "));
  EXPECT_TRUE(cardWarns());
  saveShot("relay-operator-drone-silent-reconnecting");

  feed.mavlink = true;
  ASSERT_TRUE(eventually([&] { return text("statusTitle") == "Relaying" && !cardWarns(); })) << screen();
  EXPECT_EQ(text("pathCaption"), "Field proxy connected on the far end");
  onStopRelay(*ui);
  stopRelayTasks(*ui);
}

// The relay server goes away: while the card says the session reconnects, the cloud node is
// never green, also while a new generation waits for a server that refuses it.
TEST_F(RelayFarSideTest, ARefusingRelayServerIsNeverAGreenCloud) {
  fakeEngines = false;
  testsupport::UDPPeer gcs;
  ASSERT_TRUE(gcs.Bound());
  testsupport::FakeRelayServer server;
  server.SetSessionKey(kSession, kSessionKey);
  server.AnswerKeepalives();
  answerAsPairedServer(server, 0, 0);
  useServer(server);
  relayWindow("client");
  const std::string gcsAddr = "127.0.0.1:" + std::to_string(gcs.Port());
  std::atomic<int> waitingGenerations{0};  // snapshots of a generation the server has not answered
  ui->relay->opts.editClient = [&, gcsAddr](clientrun::Config& cfg) {
    cfg.RTSPListen = "127.0.0.1:0";
    cfg.MavlinkListen = "127.0.0.1:0";
    cfg.GCSMavlink = gcsAddr;
    cfg.periods.refused = 300ms;
    cfg.periods.reconnect_pause = 20ms;
    cfg.periods.first_backoff = 20ms;
    cfg.periods.status_emit = 20ms;
    auto inner = cfg.OnStatus;
    cfg.OnStatus = [&waitingGenerations, inner](clientrun::ClientStatus s) {
      if (s.Server.Connected && s.Server.Reconnecting) ++waitingGenerations;
      inner(std::move(s));
    };
  };
  DroneSideFeed feed(server, false);
  click("relayAction");
  ASSERT_TRUE(eventually([&] { return text("pathCaption") == "Field proxy connected on the far end"; }))
      << screen();
  EXPECT_EQ(stateOf("pathNode-cloud"), "active");

  server.Down();
  std::vector<std::string> wrong;
  ASSERT_TRUE(eventually(
      [&] {
        if (text("statusTitle") == "Reconnecting…" && stateOf("pathNode-cloud") == "active") {
          wrong.push_back(screen());
        }
        return waitingGenerations >= 40;
      },
      30000))
      << screen();
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " looks with a green cloud, first: " << wrong.front();
  EXPECT_EQ(text("statusTitle"), "Reconnecting…");
  EXPECT_NE(stateOf("pathNode-cloud"), "active");
  EXPECT_EQ(text("pathCaption"), "Reconnecting to the cloud relay…");
  saveShot("relay-operator-relay-refusing");

  ASSERT_TRUE(server.Up());
  ASSERT_TRUE(eventually([&] { return text("pathCaption") == "Field proxy connected on the far end"; }))
      << screen();
  EXPECT_EQ(stateOf("pathNode-cloud"), "active");
  onStopRelay(*ui);
  stopRelayTasks(*ui);
}

// Another program holds the drone side's MAVLink listen port. The drone side's card gives that
// reason (not "nothing heard"), and the operator side's card, whose ground station gets nothing,
// is not green.
struct TakenPortTest : RelayFarSideTest {
  // "Another program" on a port the system chose.
  QUdpSocket holder;
  quint16 takenPort = 0;
  void SetUp() override {
    RelayFarSideTest::SetUp();
    ASSERT_TRUE(holder.bind(QHostAddress(QHostAddress::LocalHost), 0));
    takenPort = holder.localPort();
  }
};

TEST_F(TakenPortTest, TheDroneSideCardSaysAnotherProgramHoldsThePort) {
  fakeEngines = false;
  testsupport::FakeRelayServer server;
  server.SetSessionKey(kSession, kSessionKey);
  server.AnswerKeepalives();
  const quint16 serverPort = server.Port();
  server.SetReplyRule([serverPort](const testsupport::FakeDatagram& in) {
    std::vector<Bytes> out;
    if (in.header.valid && in.header.type == fakewire::TypeRegister) {
      out.push_back(fakewire::Ack(kSession));
      out.push_back(fakewire::PeerStatus(kSession, fakewire::PeerStatusUp));
      out.push_back(fakewire::OpenTunnel(kSession, {1, 1, serverPort, 14550, "@mavlink"}));
    }
    return out;
  });
  useServer(server);
  const std::string listen = "127.0.0.1:" + std::to_string(takenPort);
  ui->endpoints.relayMavlinkListen = listen;
  cliconfig::Context c = *cliconfig::LoadContext();
  c.DroneMavlink = "127.0.0.1:" + std::to_string(testsupport::FreeUDPPort());
  c.DroneRTSP = "127.0.0.1:" + std::to_string(testsupport::FreeUDPPort());
  ASSERT_TRUE(cliconfig::SaveContext(c));
  relayWindow("proxy");
  ui->relay->opts.editProxy = [](proxyrun::Config& cfg) {
    cfg.NoRecording = true;
    cfg.AutoPullVideo = false;
  };
  click("relayAction");
  ASSERT_TRUE(eventually([&] { return loggedPrefix("Tunnel 1 failed: create mavlink relay: listen: "); }))
      << lastLines();
  const QString want = "Drone MAVLink: another program holds port " + QString::number(takenPort);
  ASSERT_TRUE(eventually([&] { return note("droneSideMavlink") == want; })) << screen();
  EXPECT_EQ(noteColour("droneSideMavlink"), colAmber.q());
  auto* line = find<QLabel>("droneSideMavlink");
  ASSERT_NE(line, nullptr);
  EXPECT_TRUE(line->toolTip().contains("create mavlink relay: listen: ")) << line->toolTip().toStdString();
  EXPECT_TRUE(cardWarns());
  saveShot("relay-drone-mavlink-port-taken");
  onStopRelay(*ui);
  stopRelayTasks(*ui);
}

TEST_F(TakenPortTest, TheOperatorCardIsNotGreenWhileTheGroundStationGetsNothing) {
  fakeEngines = false;
  testsupport::FakeRelayServer server;
  testsupport::EnginePairConfigs cfg = testsupport::BridgedEnginePair(server, kSession, kSessionKey);
  server.AnswerKeepalives();
  useServer(server);
  // The drone side: its relay engine on a thread of its own, its MAVLink port taken, and a drone
  // that sends to that port (so another program gets it).
  cfg.relay.MavlinkListen = "127.0.0.1:" + std::to_string(takenPort);
  testsupport::UDPPeer drone;
  ASSERT_TRUE(drone.Bound());
  cfg.relay.DroneMavlink = "127.0.0.1:" + std::to_string(drone.Port());
  ScopePtr relayScope = Scope::NewRoot();
  std::unique_ptr<QThread> relayThread(
      QThread::create([relayScope, relayCfg = cfg.relay] { (void)proxyrun::Start(relayScope, relayCfg); }));
  relayThread->start();
  const auto endRelay = [&] {
    relayScope->Cancel();
    relayThread->wait();
  };
  QTimer droneFeed;
  QObject::connect(&droneFeed, &QTimer::timeout, [&] { (void)drone.SendTo(Bytes{0xFD, 9, 0, 0, 1, 1, 1, 0}, takenPort); });
  droneFeed.start(50);
  // The operator side: this window, its ground station counting.
  auto gcs = std::make_unique<testsupport::UDPPeer>(QHostAddress(QHostAddress::LocalHost),
                                                    testsupport::FreeUDPPort());
  ASSERT_TRUE(gcs->Bound());
  const std::string gcsAddr = "127.0.0.1:" + std::to_string(gcs->Port());
  const std::string listen = cfg.client.MavlinkListen;
  relayWindow("client");
  ui->relay->opts.editClient = [gcsAddr, listen](clientrun::Config& c) {
    c.RTSPListen = "127.0.0.1:0";
    c.MavlinkListen = listen;
    c.GCSMavlink = gcsAddr;
    // No reconnection for want of tunnel data while the test looks (in the field video keeps
    // the watchdog quiet).
    c.periods.tunnel_timeout = std::chrono::minutes(5);
  };
  click("relayAction");
  ASSERT_TRUE(server.WaitForState([](const testsupport::FakeRelayState& s) {
    return s.received_of_type[fakewire::TypeTunnelError] > 0;
  })) << lastLines();
  ASSERT_TRUE(eventually([&] { return text("statusTitle") == "Relaying" && cardWarns(); }))
      << "green while the ground station gets no MAVLink\n" << screen();
  ASSERT_TRUE(eventually([&] { return note("droneSideMavlink") == "Drone MAVLink: nothing heard yet"; }))
      << screen();
  EXPECT_EQ(noteColour("droneSideMavlink"), colAmber.q());
  EXPECT_EQ(text("pathCaption"), "Field proxy connected · no drone MAVLink yet");
  EXPECT_EQ(stateOf("pathNode-field"), "warn");
  EXPECT_EQ(gcs->Got().size(), 0u);
  saveShot("relay-operator-no-mavlink-port-taken");
  onStopRelay(*ui);
  stopRelayTasks(*ui);
  endRelay();
}

}  // namespace
}  // namespace quibo::gui::testing

namespace quibo::gui::testing {
namespace {

// The strip from a running session's evidence, one case per row: which node is amber or off and
// what the caption names.
TEST(FarSideStrip, NamesWhatIsReallySilent) {
  struct Case {
    const char* what;
    const char* role;
    bool cloud, peer, reconnecting;
    FarSideLook far;
    const char *field, *cloudNode, *post, *caption;
  };
  const QString mav = "drone MAVLink silent since 10:00:00";
  const QString video = "video stopped at 10:00:05";
  const Case cases[] = {
      {"all flows", "client", true, true, false, {}, "active", "active", "active",
       "Field proxy connected on the far end"},
      {"the drone's MAVLink stopped", "client", true, true, false, {mav, "", true, false}, "warn",
       "active", "active", "Field proxy connected · drone MAVLink silent since 10:00:00"},
      {"the drone's MAVLink never came", "client", true, true, false,
       {"no drone MAVLink yet", video, true, false}, "warn", "active", "active",
       "Field proxy connected · no drone MAVLink yet"},
      {"only the video stopped", "client", true, true, false, {"", video, true, false}, "warn",
       "active", "active", "Field proxy connected · video stopped at 10:00:05"},
      {"no word from the server on the field proxy", "client", true, true, false,
       {mav, "", false, false}, "warn", "active", "active", "Drone MAVLink silent since 10:00:00"},
      {"reconnecting for want of data, the field proxy said connected", "client", true, false, true,
       {mav, "", true, false}, "warn", "active", "active",
       "Field proxy connected · drone MAVLink silent since 10:00:00"},
      {"reconnecting, the field proxy not said connected", "client", true, false, true,
       {mav, "", false, false}, "off", "active", "active", "Field proxy not reached — reconnecting"},
      {"reconnecting, only the video stopped", "client", true, false, true, {"", video, true, false},
       "off", "active", "active", "Field proxy not reached — reconnecting"},
      {"the relay server fell quiet", "client", false, true, false, {mav, "", true, true}, "off",
       "warn", "here", "Reconnecting to the cloud relay…"},
      {"reconnecting, the relay server not answering", "client", false, false, true,
       {mav, "", true, false}, "off", "warn", "here", "Reconnecting to the cloud relay…"},
      {"the drone side's relay server fell quiet", "proxy", false, true, false, {"", "", false, true},
       "here", "warn", "off", "Reconnecting to the cloud relay…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const PathLook l = pathLook("relaying", c.role, c.cloud, c.peer, connConnected, c.reconnecting, c.far);
    EXPECT_EQ(l.field, c.field);
    EXPECT_EQ(l.cloud, c.cloudNode);
    EXPECT_EQ(l.post, c.post);
    EXPECT_EQ(l.caption.toStdString(), c.caption);
    // Never the green cloud while the engine reconnects without the server's answer.
    if (!c.cloud) {
      EXPECT_NE(l.cloud, "active");
    }
  }
}

// The drone side's card from the relay engine's evidence: a MAVLink relay that could not be
// made says why, a stream that stopped says since when.
TEST_F(RelayFarSideTest, TheDroneSideCardFromTheEnginesEvidence) {
  relayWindow("proxy");
  ui->relay->link.droneIP = "127.0.0.1";
  auto report = std::make_shared<std::function<void(proxyrun::ProxyStatus)>>();
  ui->relay->opts.editProxy = [report](proxyrun::Config& cfg) { *report = cfg.OnStatus; };
  click("relayAction");
  ASSERT_TRUE(eventually([&] { return proxyCount() == 1 && *report; })) << lastLines();
  const std::int64_t at = clock.WallNanos();
  const QString since = clockText(at);
  struct Case {
    const char* what;
    std::function<void(proxyrun::ProxyStatus&)> arrange;
    const char* line;
    QString want;
    bool well;
  };
  const Case cases[] = {
      {"relay could not listen",
       [](proxyrun::ProxyStatus& s) {
         s.MAVLink.RelayError = "create mavlink relay: listen: The bound address is already in use";
       },
       "droneSideMavlink", "Drone MAVLink: another program holds port 14550", false},
      {"drone address does not resolve",
       [](proxyrun::ProxyStatus& s) {
         s.MAVLink.RelayError = "create mavlink relay: resolve drone address: lookup drone: not found";
       },
       "droneSideMavlink", "Drone MAVLink: the drone's address does not resolve", false},
      {"drone heard", [at](proxyrun::ProxyStatus& s) { s.MAVLink.FromDrone = {true, true, at}; },
       "droneSideMavlink", "Drone MAVLink: receiving from 127.0.0.1:14550", true},
      {"camera pulled, video stopped",
       [at](proxyrun::ProxyStatus& s) {
         s.RTSP.Pulling = true;
         s.RTP.Video = {true, false, at};
       },
       "droneSideVideo", "Camera: RTSP connected, no video since " + since, false},
      {"camera gone after video",
       [at](proxyrun::ProxyStatus& s) {
         s.RTSP.PullError = "read: connection reset by peer";
         s.RTP.Video = {true, false, at};
       },
       "droneSideVideo", "No video since " + since + " · the camera closed the connection", false},
      {"camera pulled, video flows",
       [at](proxyrun::ProxyStatus& s) {
         s.RTSP.Pulling = true;
         s.RTP.Video = {true, true, at};
       },
       "droneSideVideo", "Camera: RTSP connected", true},
  };
  std::int64_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    proxyrun::ProxyStatus s;
    s.Server.Connected = true;
    s.Server.PeerStatus = "up";
    s.UptimeSec = ++n;
    c.arrange(s);
    (*report)(s);
    ASSERT_TRUE(eventually([&] { return note(c.line) == c.want; })) << note(c.line).toStdString();
    EXPECT_EQ(noteColour(c.line), c.well ? colGreen.q() : colAmber.q());
    if (!c.well) {
      EXPECT_TRUE(cardWarns());
    }
    saveShot(QStringLiteral("relay-drone-card-%1").arg(QString::fromLatin1(c.what).replace(' ', '-')));
  }
  // The technical text stays in the tooltip.
  proxyrun::ProxyStatus s;
  s.UptimeSec = ++n;
  s.MAVLink.RelayError = "create mavlink relay: listen: The bound address is already in use";
  (*report)(s);
  ASSERT_TRUE(eventually([&] { return note("droneSideMavlink").contains("holds port"); }));
  EXPECT_EQ(find<QLabel>("droneSideMavlink")->property("detail").toString().toStdString(), s.MAVLink.RelayError);
}

}  // namespace
}  // namespace quibo::gui::testing
