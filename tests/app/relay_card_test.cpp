// The relay status card and the path strip for every state word in both roles: texts, button,
// node and link states, a few sampled pixels, and a screenshot of each.
#include <QImage>
#include <QLabel>
#include <QVBoxLayout>

#include "quibo-gui/kit/palette.h"
#include "quibo-gui/kit/widgets.h"
#include "quibo-gui/shell/hosts.h"
#include "relay_fixture.h"

namespace quibo::gui::testing::relay_card_test {
namespace {

using namespace std::chrono_literals;

// One expected look of the two panels. Node and link states are written from the machine's own
// side, so one row serves both roles and the test swaps the ends for the client.
struct CardCase {
  const char* name;   // screenshot suffix
  const char* state;  // relay state word
  // False makes the test cut the drone address short; such a row runs for the proxy only.
  bool valid;         // drone link complete
  // Copied into cloudUp and peerUp before the panels are built.
  bool cloud, peer;   // engine's link report
  const char* title;
  const char* subtitle;
  const char* label;
  // Compared with the button's "kind" property, and also picks the fill colour expected in the
  // screenshot.
  const char* kind;
  // Own node, cloud, peer node; own link, peer link.
  const char *own, *cloudNode, *peerNode, *ownLink, *peerLink;
  const char* caption;  // %1: the peer phrase, %2: with a capital
  Rgba captionColour;
};

// "relaying" comes three times because its look depends on the link report: both up gives the
// green caption, cloud alone waits for the peer, neither is still linking. The "weird" row pins
// what an unlisted word gets: the word with a capital as title, and a Retry button. Names must be
// unique, since they end up in the screenshot file names.
const CardCase kCases[] = {
    {"idle", "idle", true, false, false, "Idle", "Ready to relay", "Start tunnel", "hi", "active",
     "active", "idle-wait", "ok", "wait", "Cloud connected · waiting for %1", colAmber},
    {"idle-blocked", "idle", false, false, false, "Idle", "Ready to relay", "Start tunnel",
     "blocked", "active", "active", "idle-wait", "ok", "wait", "Cloud connected · waiting for %1",
     colAmber},
    {"connecting", "connecting", true, false, false, "Connecting…", "Opening relay tunnel…",
     "Cancel", "med", "here", "warn", "idle-wait", "flow", "wait", "Linking to %1…", colAmber},
    {"relaying", "relaying", true, true, true, "Relaying", "up 04:12", "Stop tunnel", "danger",
     "active", "active", "active", "ok", "ok", "%2 connected on the far end", colGreen},
    {"relaying-unregistered", "relaying", true, false, false, "Relaying", "up 04:12",
     "Stop tunnel", "danger", "here", "warn", "idle-wait", "flow", "wait", "Linking to %1…",
     colAmber},
    {"relaying-peer-waiting", "relaying", true, true, false, "Relaying", "up 04:12",
     "Stop tunnel", "danger", "active", "active", "idle-wait", "ok", "wait",
     "Cloud connected · waiting for %1", colAmber},
    {"signedout", "signedout", true, false, false, "Sign in required",
     "Authorize this machine to relay.", "Sign in", "hi", "here", "off", "idle-wait", "down",
     "down", "No network connection", colDanger},
    {"dropped", "dropped", true, false, false, "Dropped", "", "Retry", "hi", "active", "active",
     "off", "ok", "down", "%2 dropped — reconnecting", colDanger},
    {"offline", "offline", true, false, false, "Offline", "", "Retry", "hi", "here", "off", "off",
     "down", "down", "No network connection", colDanger},
    {"unreachable", "unreachable", true, false, false, "Unreachable", "", "Retry", "hi", "here",
     "off", "off", "down", "down", "Can't reach the cloud relay", colDanger},
    {"weird", "weird", true, false, false, "Weird", "", "Retry", "hi", "here", "off", "idle-wait",
     "down", "down", "No network connection", colDanger},
};

// Compares channel by channel, bounds included, and ignores alpha. With the default tolerance a
// wanted channel of 19 accepts 9 to 29.
bool near(QRgb got, const QColor& want, int tol = 10) {
  return std::abs(qRed(got) - want.red()) <= tol && std::abs(qGreen(got) - want.green()) <= tol &&
         std::abs(qBlue(got) - want.blue()) <= tol;
}

std::string rgb(QRgb c) {
  return std::to_string(qRed(c)) + "," + std::to_string(qGreen(c)) + "," + std::to_string(qBlue(c));
}

QColor linkColourFor(const std::string& state) {
  if (state == "ok") return colGreen.q();
  if (state == "flow" || state == "wait") return colAmber.q();
  return colLine2.q();
}

// "med" and "blocked" share the last colour; they are told apart by the "kind" property and by
// whether the button is tappable.
QColor buttonFill(const std::string& kind) {
  if (kind == "hi") return colOlive.q();
  if (kind == "danger") return colSurface.q();  // transparent over the card
  return colSurface2.q();
}

struct RelayCardTest : RelayFixture {};

// Eleven rows for the proxy and ten for the client make 21 passes, each with its own Ui, widgets
// and screenshot. The state is set before the panels are built, as nothing here refreshes them
// afterwards.
TEST_F(RelayCardTest, EveryStateInBothRoles) {
  for (const char* role : {"proxy", "client"}) {
    for (const CardCase& c : kCases) {
      if (!c.valid && std::string(role) != "proxy") continue;  // the client is always valid
      SCOPED_TRACE(std::string(role) + " " + c.name);
      ui = std::make_unique<Ui>(app, win.get());
      ui->role = role;
      installRelay(*ui, options());
      // Three of four octets, so the address is incomplete. installRelay has to run first, because
      // ui->relay is used here.
      if (!c.valid) ui->relay->link.droneIP = "192.168.1";
      ui->relayState = c.state;
      ui->cloudUp = c.cloud;
      ui->peerUp = c.peer;
      ui->connState = connConnected;  // the server probe found the cloud
      // 252 s is 4 min 12 s, the "up 04:12" of the relaying rows. The start is counted back from
      // the fixture's clock, not from the system's.
      ui->relayStart = std::chrono::system_clock::time_point(
          std::chrono::nanoseconds(clock.WallNanos()) - 252s);

      auto* box = new QWidget;
      auto* v = new QVBoxLayout(box);
      v->setContentsMargins(18, 16, 18, 16);
      v->setSpacing(13);
      v->addWidget(ui->buildPanel("statusPanel"));
      v->addWidget(ui->buildPanel("pathStrip"));
      std::unique_ptr<QWidget> frame(stackOf({rectOf(colAppBg.q()), box}));
      frame->setFixedWidth(kLeftPanelWidth);
      frame->show();
      ASSERT_TRUE(QTest::qWaitForWindowExposed(frame.get()));
      settle();
      auto label = [&](const char* name) {
        auto* l = frame->findChild<QLabel*>(QString::fromLatin1(name));
        return l ? l->text().toStdString() : std::string("<none>");
      };
      auto stateOfChild = [&](const QString& name) {
        QWidget* w = frame->findChild<QWidget*>(name);
        return w ? w->property("state").toString().toStdString() : std::string("<none>");
      };

      EXPECT_EQ(label("statusTitle"), c.title);
      EXPECT_EQ(label("statusSubtitle"), c.subtitle);
      QWidget* button = frame->findChild<QWidget*>(QStringLiteral("relayAction"));
      ASSERT_NE(button, nullptr);
      EXPECT_EQ(button->property("kind").toString().toStdString(), c.kind);
      EXPECT_EQ(button->findChild<QLabel*>("actionLabel")->text().toStdString(), c.label);
      // A blocked button must not be a tappable at all, and every other kind must be one.
      EXPECT_EQ(dynamic_cast<tappable*>(button) != nullptr, std::string(c.kind) != "blocked");

      // The field end is the proxy's own, the post end the client's own. For "connecting" the
      // proxy expects field "here" and post "idle-wait", the client the reverse.
      const bool proxy = std::string(role) == "proxy";
      EXPECT_EQ(stateOfChild("pathNode-field"), proxy ? c.own : c.peerNode);
      EXPECT_EQ(stateOfChild("pathNode-cloud"), c.cloudNode);
      EXPECT_EQ(stateOfChild("pathNode-post"), proxy ? c.peerNode : c.own);
      EXPECT_EQ(stateOfChild("pathLink-field"), proxy ? c.ownLink : c.peerLink);
      EXPECT_EQ(stateOfChild("pathLink-post"), proxy ? c.peerLink : c.ownLink);
      const QString phrase = proxy ? "command post" : "field proxy";
      const QString Phrase = proxy ? "Command post" : "Field proxy";
      // Both replacements run on every row; a caption without a placeholder stays as it is. For
      // the proxy "%2 dropped" becomes "Command post dropped".
      EXPECT_EQ(label("pathCaption"), QString::fromUtf8(c.caption).replace("%1", phrase).replace("%2", Phrase).toStdString());

      const QImage img = frame->grab().toImage();
      // Takes widget coordinates as image pixels, which holds at a device pixel ratio of 1.
      auto pixelAt = [&](QWidget* w, QPoint p) { return img.pixel(w->mapTo(frame.get(), p)); };
      QWidget* dotW = frame->findChild<QWidget*>("statusDot");
      const QRgb dotPx = pixelAt(dotW, dotW->rect().center());
      // Relaying on the drone side with no word yet from the engine of the camera or the drone:
      // amber, not the green of a session that is well.
      const bool droneSideUnknown = std::string(role) == "proxy" && std::string(c.state) == "relaying";
      EXPECT_TRUE(near(dotPx, droneSideUnknown ? colAmber.q() : stateColor(c.state))) << rgb(dotPx);
      // Sampled near the left edge at half height, away from the middle of the button.
      const QRgb fillPx = pixelAt(button, QPoint(5, button->height() / 2));
      EXPECT_TRUE(near(fillPx, buttonFill(c.kind))) << rgb(fillPx);
      for (const char* side : {"field", "post"}) {
        QWidget* link = frame->findChild<QWidget*>(QStringLiteral("pathLink-") + side);
        QWidget* bar = link->findChild<QWidget*>("pathBar");
        const QRgb barPx = pixelAt(bar, bar->rect().center());
        // The wanted colour comes from the link's own "state", already checked against the row
        // above, so this ties what is drawn to what is reported.
        EXPECT_TRUE(near(barPx, linkColourFor(stateOfChild(QStringLiteral("pathLink-") + side))))
            << side << " " << rgb(barPx);
      }
      auto* caption = frame->findChild<QLabel*>("pathCaption");
      EXPECT_EQ(caption->palette().color(QPalette::WindowText), c.captionColour.q());

      EXPECT_TRUE(img.save(artifactPath(QStringLiteral("relay-card-%1-%2").arg(role, c.name))));
      // The panels were built from this Ui, so they are destroyed before it.
      frame.reset();
      ui.reset();
      settle();
    }
  }
}

TEST_F(RelayCardTest, BlockedButtonDoesNothingAndPreviewRTTShows) {
  relayWindow("proxy");
  ui->relay->link.droneIP = "";
  // The window was built with a usable link; the emptied address reaches the button through this
  // refresh.
  refreshStatusPanel(*ui);
  click("relayAction");
  EXPECT_EQ(ui->relayState, "idle");
  EXPECT_TRUE(infoPaths.empty());

  ui->relayState = "relaying";
  ui->relayRTT = 38;
  // 61 s back reads as 01:01. With a round-trip time set, it stands before the uptime; the table's
  // relaying rows set none and show the uptime alone.
  ui->relayStart = std::chrono::system_clock::time_point(
      std::chrono::nanoseconds(clock.WallNanos()) - 61s);
  EXPECT_EQ(stateText(*ui).second.toStdString(), "38 ms · up 01:01");
  // A default time point is the clock's epoch and must count as not started, not as decades of
  // uptime.
  ui->relayStart = {};
  EXPECT_EQ(uptime(*ui).toStdString(), "00:00");
  // A start 5 s ahead of the clock would give a negative uptime; it has to read as zero.
  ui->relayStart = std::chrono::system_clock::time_point(
      std::chrono::nanoseconds(clock.WallNanos()) + 5s);
  EXPECT_EQ(uptime(*ui).toStdString(), "00:00");
}

TEST_F(RelayCardTest, SignInButtonCallsTheHook) {
  relayWindow("client", false);
  int signIns = 0;
  ui->hooks.onSignIn = [&](Ui&) { ++signIns; };
  ui->relayState = "signedout";
  // A separate card, built once the hook and the state are in place; it is local, so it goes
  // before the fixture's Ui.
  std::unique_ptr<QWidget> card(ui->buildPanel("statusPanel"));
  card->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(card.get()));
  QWidget* b = card->findChild<QWidget*>("relayAction");
  QTest::mouseClick(b, Qt::LeftButton, {}, b->rect().center());
  EXPECT_EQ(signIns, 1);
}

}  // namespace
}  // namespace quibo::gui::testing::relay_card_test
