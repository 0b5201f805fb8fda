// The idle connection strip tells what the server probe found about the cloud, as the server
// bar does: connected, still being asked, or not reachable; a running session's strip stays the
// engine's.
#include <QLabel>
#include <QVBoxLayout>

#include "quibo-gui/account/account.h"
#include "quibo-gui/kit/palette.h"
#include "quibo-gui/kit/widgets.h"
#include "relay_fixture.h"

namespace quibo::gui::testing {
namespace {

using namespace std::chrono_literals;

struct ProbeCase {
  const char* name;
  connStatus conn;
  // Own node, cloud, peer node; own link, peer link.
  const char *own, *cloud, *peer, *ownLink, *peerLink;
  const char* caption;  // %1: the peer phrase
  Rgba captionColour;
  const char* bar;  // the server bar's label beside it
};

const ProbeCase kProbeCases[] = {
    {"connected", connConnected, "active", "active", "idle-wait", "ok", "wait",
     "Cloud connected · waiting for %1", colAmber, "Connected · 42 ms"},
    {"connecting", connConnecting, "here", "warn", "idle-wait", "flow", "wait",
     "Connecting to the cloud relay…", colAmber, "Connecting…"},
    {"disconnected", connDisconnected, "here", "off", "off", "down", "down",
     "Can't reach the cloud relay", colDanger, "Disconnected · retrying"},
};

struct RelayStripProbeTest : RelayFixture {
  void window(const char* role) {
    installAccount(*ui);
    relayWindow(role);
  }
  // What the probe posts for its own generation.
  void probeSays(connStatus s) {
    int gen = 0;
    {
      std::lock_guard lock(ui->probeMu);
      gen = ui->probeGen;
    }
    setConnState(*ui, gen, s, s == connConnected ? 42ms : 0ms);
    settle();
  }

  // The strip on screen follows each of the probe's posts without any other rebuild, with the
  // caption in its colour; a screenshot of each beside the server bar.
  void followsTheProbe(const char* role) {
    window(role);
    const bool proxy = std::string(role) == "proxy";
    // Disconnected first: the window starts "connecting", and every step is a change.
    for (const ProbeCase* c : {&kProbeCases[2], &kProbeCases[1], &kProbeCases[0], &kProbeCases[2]}) {
      SCOPED_TRACE(c->name);
      probeSays(c->conn);
      EXPECT_EQ(stateOf("pathNode-field").toStdString(), proxy ? c->own : c->peer);
      EXPECT_EQ(stateOf("pathNode-cloud").toStdString(), c->cloud);
      EXPECT_EQ(stateOf("pathNode-post").toStdString(), proxy ? c->peer : c->own);
      EXPECT_EQ(stateOf("pathLink-field").toStdString(), proxy ? c->ownLink : c->peerLink);
      EXPECT_EQ(stateOf("pathLink-post").toStdString(), proxy ? c->peerLink : c->ownLink);
      const QString phrase = proxy ? "command post" : "field proxy";
      EXPECT_EQ(text("pathCaption").toStdString(),
                QString::fromUtf8(c->caption).replace("%1", phrase).toStdString());
      auto* caption = find<QLabel>("pathCaption");
      ASSERT_NE(caption, nullptr);
      EXPECT_EQ(caption->palette().color(QPalette::WindowText), c->captionColour.q());
      EXPECT_EQ(text("serverStatus").toStdString(), c->bar);
      saveShot(QStringLiteral("relay-strip-probe-%1-%2").arg(role, c->name));
    }
    // The status card is not the strip's business: still idle, Start tunnel.
    EXPECT_EQ(ui->relayState, "idle");
    EXPECT_EQ(actionLabel(), "Start tunnel");
  }
};

TEST_F(RelayStripProbeTest, IdleStripFollowsTheProbeOnTheDroneSide) { followsTheProbe("proxy"); }
TEST_F(RelayStripProbeTest, IdleStripFollowsTheProbeAtTheCommandPost) { followsTheProbe("client"); }

// A post of a superseded probe changes nothing on the strip either.
TEST_F(RelayStripProbeTest, AnOlderProbesPostIsDropped) {
  window("proxy");
  probeSays(connConnected);
  int old = 0;
  {
    std::lock_guard lock(ui->probeMu);
    old = ui->probeGen++;
  }
  setConnState(*ui, old, connDisconnected, 0ms);
  settle();
  EXPECT_EQ(stateOf("pathNode-cloud"), "active");
  EXPECT_EQ(text("pathCaption"), "Cloud connected · waiting for command post");
}

// While a session runs, the engine's own link report decides what the strip shows.
TEST_F(RelayStripProbeTest, ARunningSessionKeepsTheEnginesStrip) {
  window("client");
  probeSays(connConnected);
  click("relayAction");
  ASSERT_TRUE(eventually([&] { return clientCount() == 1; }));
  settle();
  ASSERT_EQ(ui->relayState, "relaying");
  clientrun::ClientStatus s;
  s.Server.Connected = true;
  s.Server.PeerStatus = "up";
  lastClient().OnStatus(s);
  settle();
  probeSays(connDisconnected);
  EXPECT_EQ(text("pathCaption"), "Field proxy connected on the far end");
  EXPECT_EQ(stateOf("pathNode-cloud"), "active");
  probeSays(connConnecting);
  EXPECT_EQ(stateOf("pathNode-cloud"), "active");

  // Stopped while the probe last said the server is down: the idle strip says so.
  probeSays(connDisconnected);
  click("relayAction");
  ASSERT_TRUE(eventually([&] { return ui->relayState == "idle"; }));
  EXPECT_EQ(text("pathCaption"), "Can't reach the cloud relay");
  EXPECT_EQ(stateOf("pathNode-cloud"), "off");
}

}  // namespace
}  // namespace quibo::gui::testing
