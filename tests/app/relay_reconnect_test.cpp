// The relay card follows the engine's own evidence: a far side that went quiet, a relay server
// that fell silent or a session between generations is "Reconnecting…" with the reason, and
// the far node is off, whatever the server last said of the peer.
#include <QLabel>
#include <QTimer>

#include "support/fake_relay_server.h"
#include "support/fake_relay_wire.h"
#include "support/udp_peer.h"

#include "relay_fixture.h"

namespace quibo::gui::testing {
namespace {

using namespace std::chrono_literals;

struct RelayReconnectTest : RelayFixture {
  void startRelaying() {
    const int before = proxyCount() + clientCount();
    click("relayAction");
    ASSERT_TRUE(eventually([&] { return proxyCount() + clientCount() > before; })) << lastLines();
    settle();
    ASSERT_EQ(ui->relayState, "relaying");
  }
  bool cardWarns() {
    settle();
    QWidget* card = find<QWidget>("statusCard");
    return card && card->property("warn").toBool();
  }
};

struct Report {
  bool connected;
  std::string peer;  // what the server last said
  bool reconnecting;
  std::string reason;
};

// Both roles, the engine's reports in a row: how the card and the strip read each.
TEST_F(RelayReconnectTest, TheEnginesOwnEvidenceOutranksThePeerStatus) {
  struct Step {
    Report r;
    const char* title;
    const char* subtitle;  // "" for the uptime
    const char* farNode;   // state of the peer node
    const char* caption;   // with "%s" for the peer phrase with a capital
    bool warn;
  };
  const std::vector<Step> steps = {
      {{true, "up", false, ""}, "Relaying", "", "active", "%s connected on the far end", false},
      {{true, "up", true, "no activity for 10s"}, "Reconnecting…", "No activity for 10s", "off",
       "%s not reached — reconnecting", true},
      {{false, "unknown", true, "server timeout"}, "Reconnecting…", "Server timeout", "off",
       "Reconnecting to the cloud relay…", true},
      {{false, "unknown", true, "resolve server relay.example:40000: host not found"},
       "Reconnecting…", "Resolve server relay.example:40000: host not found", "off",
       "Reconnecting to the cloud relay…", true},
      {{true, "up", false, ""}, "Relaying", "", "active", "%s connected on the far end", false},
  };
  for (const char* role : {"proxy", "client"}) {
    SCOPED_TRACE(role);
    if (ui->relay) {
      onStopRelay(*ui);
      stopRelayTasks(*ui);
      delete win->takeCentralWidget();
      settle();
      ui = std::make_unique<Ui>(app, win.get());
    }
    relayWindow(role);
    if (std::string(role) == "proxy") {
      ui->relay->link.droneIP = "127.0.0.1";
      refreshStatusPanel(*ui);
    }
    startRelaying();
    const bool proxy = std::string(role) == "proxy";
    const QString far = proxy ? "pathNode-post" : "pathNode-field";
    const QString Phrase = proxy ? "Command post" : "Field proxy";
    for (const Step& s : steps) {
      SCOPED_TRACE(s.title + std::string(" ") + s.r.reason);
      if (proxy) {
        proxyrun::ProxyStatus ps;
        ps.Server.Connected = s.r.connected;
        ps.Server.PeerStatus = s.r.peer;
        ps.Server.Reconnecting = s.r.reconnecting;
        ps.Server.Reason = s.r.reason;
        lastProxy().OnStatus(ps);
      } else {
        clientrun::ClientStatus cs;
        cs.Server.Connected = s.r.connected;
        cs.Server.PeerStatus = s.r.peer;
        cs.Server.Reconnecting = s.r.reconnecting;
        cs.Server.Reason = s.r.reason;
        lastClient().OnStatus(cs);
      }
      ASSERT_TRUE(eventually([&] { return text("statusTitle") == QString::fromUtf8(s.title); }))
          << text("statusTitle").toStdString();
      if (*s.subtitle) {
        auto* sub = find<QLabel>("statusSubtitle");
        ASSERT_NE(sub, nullptr);
        EXPECT_EQ(sub->toolTip(), QString::fromUtf8(s.subtitle));
      } else {
        EXPECT_TRUE(text("statusSubtitle").startsWith("up "));
      }
      EXPECT_EQ(stateOf(far), s.farNode);
      EXPECT_EQ(text("pathCaption"), QString::fromUtf8(s.caption).replace("%s", Phrase));
      // The drone side's own notes may warn on the relay's card too (no drone here).
      if (s.warn || !proxy) {
        EXPECT_EQ(cardWarns(), s.warn);
      }
      EXPECT_EQ(actionLabel(), "Stop tunnel");
      if (s.warn && s.r.connected) saveShot(QStringLiteral("relay-reconnecting-") + role);
    }
  }
}

// The real operator-side engine against a relay server that keeps answering and keeps saying the
// field proxy is up while the field proxy has vanished without a goodbye (its tunnel data stops):
// the card turns amber within the watchdog period, stays so across the reconnections, and is
// green again once the field proxy's data flows.
TEST_F(RelayReconnectTest, OperatorCardTurnsAmberWhenTheFieldProxyVanishes) {
  namespace fakewire = testsupport::fakewire;
  fakeEngines = false;
  testsupport::UDPPeer groundStation;  // where the client hands the video on
  ASSERT_TRUE(groundStation.Bound());
  testsupport::FakeRelayServer server;
  const std::uint32_t session = 0x0A0B0C0D;
  server.SetSessionKey(session, std::string(16, '\xaa'));
  server.AnswerKeepalives();
  const quint16 gsPort = groundStation.Port();
  const quint16 serverPort = server.Port();
  server.SetReplyRule([session, gsPort, serverPort](const testsupport::FakeDatagram& in) {
    std::vector<Bytes> out;
    if (in.header.valid && in.header.type == fakewire::TypeRegister) {
      out.push_back(fakewire::Ack(session));
      out.push_back(fakewire::PeerStatus(session, fakewire::PeerStatusUp));
      out.push_back(fakewire::OpenTunnel(session, {5, 5, serverPort, gsPort, "rtp"}));
    }
    return out;
  });
  {
    std::lock_guard lock(mu);
    infoAddr = "127.0.0.1:" + std::to_string(server.Port());
  }
  relayWindow("client");
  ui->relay->opts.editClient = [](clientrun::Config& cfg) {
    cfg.RTSPListen = "127.0.0.1:0";
    cfg.MavlinkListen = "127.0.0.1:0";
    cfg.periods.tunnel_check = 20ms;
    cfg.periods.tunnel_timeout = 300ms;
    cfg.periods.status_emit = 20ms;
    cfg.periods.reconnect_pause = 20ms;
    cfg.periods.first_backoff = 20ms;
  };
  std::atomic<bool> feeding{true};
  QTimer feed;
  QObject::connect(&feed, &QTimer::timeout, [&] {
    if (feeding) {
      (void)server.SendTunnelData(fakewire::RoleClient, 5,
                                  Bytes{0x80, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1});
    }
  });
  feed.start(20);
  click("relayAction");
  ASSERT_TRUE(eventually([&] {
    return text("pathCaption") == "Field proxy connected on the far end";
  })) << lastLines();
  EXPECT_EQ(text("statusTitle"), "Relaying");
  EXPECT_FALSE(cardWarns());

  feeding = false;  // the drone side is gone; the server still says it is connected
  ASSERT_TRUE(eventually([&] { return text("statusTitle") == "Reconnecting…"; })) << lastLines();
  auto* sub = find<QLabel>("statusSubtitle");
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->toolTip(), "No activity for 300ms");
  EXPECT_EQ(stateOf("pathNode-field"), "off");
  EXPECT_TRUE(cardWarns());
  saveShot("relay-operator-far-side-gone");
  // Two more generations register and hear "peer up": the card stays amber.
  const std::size_t regs = server.RegisterCount(fakewire::RoleClient);
  ASSERT_TRUE(server.WaitForRegisterCount(fakewire::RoleClient, regs + 2, 20000));
  settle();
  EXPECT_EQ(text("statusTitle"), "Reconnecting…");
  EXPECT_NE(stateOf("pathNode-field"), "active");

  feeding = true;  // the drone side is back
  ASSERT_TRUE(eventually([&] { return text("statusTitle") == "Relaying"; })) << lastLines();
  EXPECT_EQ(text("pathCaption"), "Field proxy connected on the far end");
  EXPECT_FALSE(cardWarns());
  onStopRelay(*ui);
  stopRelayTasks(*ui);
}

}  // namespace
}  // namespace quibo::gui::testing
