// The connection-status card: Field, Cloud and Command with the links between them and a caption.
#include <QLabel>
#include <QVBoxLayout>

#include "quibo-gui/kit/icons.h"
#include "quibo-gui/kit/layouts.h"
#include "quibo-gui/kit/palette.h"
#include "quibo-gui/kit/widgets.h"
#include "quibo-gui/relay/relay.h"
#include "quibo-gui/shell/hosts.h"
#include "quibo-gui/shell/ui.h"

namespace quibo::gui {
namespace {

struct NodeColours {
  QColor ink, border, fill;
};

NodeColours nodeColours(const std::string& state) {
  if (state == "active") return {colGreen.q(), colGreen.q(), QColor(0x18, 0x24, 0x1c)};
  if (state == "here") return {colOlive.q(), colOlive.q(), QColor(0x24, 0x22, 0x18)};
  if (state == "warn") return {colAmber.q(), colAmber.q(), QColor(0x24, 0x20, 0x14)};
  if (state == "off") return {colT4.q(), colLine2.q(), colSurface2.q()};
  return {colT3.q(), colLine2.q(), colSurface2.q()};
}

QColor linkColour(const std::string& state) {
  if (state == "ok") return colGreen.q();
  if (state == "flow" || state == "wait") return colAmber.q();
  return colLine2.q();
}

QWidget* node(const char* key, const char* label, const char* icon, const std::string& state) {
  const NodeColours c = nodeColours(state);
  QWidget* box = fixed(stackOf({roundedRect(c.fill, c.border, 9, 1),
                                padded(glyph(QString::fromLatin1(icon), c.ink, 18), 8, 8, 8, 8)}),
                       34, 34);
  auto* col = new QWidget;
  auto* v = new QVBoxLayout(col);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(4);
  v->addWidget(box, 0, Qt::AlignHCenter);
  v->addWidget(txt(QString::fromLatin1(label).toUpper(), c.ink, false, 9.5), 0, Qt::AlignHCenter);
  QWidget* w = fixW(col, 58);
  w->setObjectName(QStringLiteral("pathNode-") + QString::fromLatin1(key));
  w->setProperty("state", QString::fromStdString(state));
  return w;
}

QWidget* link(const char* key, const std::string& state) {
  auto* w = new QWidget;
  auto* v = new QVBoxLayout(w);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);
  v->addStretch(1);
  QWidget* bar = hbar(linkColour(state), 2);
  bar->setObjectName(QStringLiteral("pathBar"));
  v->addWidget(bar);
  v->addStretch(1);
  // As high as the labels under the boxes, so the bar sits at the boxes' middle.
  v->addWidget(fixed(rectOf(colSurface.q()), 0, 16));
  w->setObjectName(QStringLiteral("pathLink-") + QString::fromLatin1(key));
  w->setProperty("state", QString::fromStdString(state));
  return w;
}

// The relay server answers, but the named stream of the drone side does not reach the ground
// station: the field node is amber and the caption names the stream, after the relay server's
// word that the field proxy is connected when it has said so.
PathLook farSilentLook(const QString& silent, bool proxyConnected) {
  PathLook l;
  l.post = "active";
  l.postLink = "ok";
  l.cloud = "active";
  l.field = "warn";
  l.fieldLink = "wait";
  l.caption = proxyConnected ? QStringLiteral("Field proxy connected · ") + silent
                             : silent.left(1).toUpper() + silent.mid(1);
  l.captionColour = colAmber.q();
  return l;
}

}  // namespace

PathLook pathLook(const std::string& state, const std::string& role, bool cloudUp, bool peerUp,
                  int conn, bool reconnecting, const FarSideLook& far) {
  const bool proxy = role == "proxy";
  const QString phrase = proxy ? QStringLiteral("command post") : QStringLiteral("field proxy");
  const QString Phrase = phrase.left(1).toUpper() + phrase.mid(1);
  // On the operator side, while the relay server answers: a drone whose MAVLink stopped while the
  // relay server says the field proxy is connected is the drone's silence, not the field
  // proxy's, even when the engine reconnects for want of any tunnel data.
  if (state == "relaying" && !proxy && cloudUp && !far.serverQuiet) {
    if (!far.mavlinkSilent.isEmpty() && (far.proxyConnected || !reconnecting)) {
      return farSilentLook(far.mavlinkSilent, far.proxyConnected);
    }
    if (!far.videoSilent.isEmpty() && !reconnecting) {
      return farSilentLook(far.videoSilent, far.proxyConnected);
    }
  }
  // The engine's own evidence outranks whatever the server last said of the far side: the far
  // node is off; the cloud is up only while the engine hears the relay server.
  if (state == "relaying" && (reconnecting || far.serverQuiet)) {
    PathLook l;
    const std::string own = cloudUp ? "active" : "here";
    const std::string ownLink = cloudUp ? "ok" : "flow";
    l.cloud = cloudUp ? "active" : "warn";
    l.field = proxy ? own : "off";
    l.post = proxy ? "off" : own;
    l.fieldLink = proxy ? ownLink : "down";
    l.postLink = proxy ? "down" : ownLink;
    l.caption = cloudUp ? Phrase + QStringLiteral(" not reached — reconnecting")
                        : QStringLiteral("Reconnecting to the cloud relay…");
    l.captionColour = colAmber.q();
    return l;
  }
  // While relaying, the engine's own report decides: until the cloud link is up the strip looks
  // as it does while connecting, and until the peer is up as it does when idle.
  std::string s = state;
  if (state == "relaying") {
    if (!cloudUp) {
      s = "connecting";
    } else if (!peerUp) {
      s = "idle";
    }
  }
  // Idle, the cloud is what the server probe last found, as on the server bar: a server that
  // cannot be reached is not "connected", and one still being asked is amber.
  bool probing = false;
  if (s == "idle" && state == "idle") {
    if (conn == connDisconnected) {
      s = "unreachable";
    } else if (conn != connConnected) {
      s = "connecting";
      probing = true;
    }
  }
  const bool up = s == "idle" || s == "relaying" || s == "dropped";
  const bool connecting = s == "connecting";
  const bool peerDown = s == "offline" || s == "unreachable" || s == "dropped";
  const bool peerOk = s == "relaying";

  const std::string own = up ? "active" : "here";
  const std::string peer = peerOk ? "active" : peerDown ? "off" : "idle-wait";
  const std::string ownLink = up ? "ok" : connecting ? "flow" : "down";
  const std::string peerLink = peerOk ? "ok" : (s == "idle" || connecting) ? "wait" : "down";

  PathLook l;
  l.cloud = up ? "active" : connecting ? "warn" : "off";
  l.field = proxy ? own : peer;
  l.post = proxy ? peer : own;
  l.fieldLink = proxy ? ownLink : peerLink;
  l.postLink = proxy ? peerLink : ownLink;

  if (s == "idle") {
    l.caption = QStringLiteral("Cloud connected · waiting for ") + phrase;
    l.captionColour = colAmber.q();
  } else if (probing) {
    l.caption = QStringLiteral("Connecting to the cloud relay…");
    l.captionColour = colAmber.q();
  } else if (s == "connecting") {
    l.caption = QStringLiteral("Linking to ") + phrase + QStringLiteral("…");
    l.captionColour = colAmber.q();
  } else if (s == "relaying") {
    l.caption = Phrase + QStringLiteral(" connected on the far end");
    l.captionColour = colGreen.q();
  } else if (s == "dropped") {
    l.caption = Phrase + QStringLiteral(" dropped — reconnecting");
    l.captionColour = colDanger.q();
  } else if (s == "unreachable") {
    l.caption = QStringLiteral("Can't reach the cloud relay");
    l.captionColour = colDanger.q();
  } else {
    l.caption = QStringLiteral("No network connection");
    l.captionColour = colDanger.q();
  }
  return l;
}

namespace {
bool reconnecting(const Ui& ui) { return ui.relay && !ui.relay->linkReason.empty(); }

PathLook currentLook(Ui& ui) {
  return pathLook(ui.relayState, ui.role, ui.cloudUp, ui.peerUp, ui.connState, reconnecting(ui),
                  farSideLook(ui));
}

// Everything the strip shows, to tell whether the one on screen is the latest.
QString lookSignature(const PathLook& l) {
  return QString::fromStdString(l.field + "|" + l.cloud + "|" + l.post + "|" + l.fieldLink + "|" +
                                l.postLink + "|") +
         l.caption + QLatin1Char('|') + l.captionColour.name();
}
}  // namespace

std::pair<QString, QColor> pathCaption(Ui& ui) {
  const PathLook l = currentLook(ui);
  return {l.caption, l.captionColour};
}

QString pathSignature(Ui& ui) { return lookSignature(currentLook(ui)); }

QWidget* pathStrip(Ui& ui) {
  const PathLook l = currentLook(ui);
  auto* path = new QWidget;
  auto* pl = new pathLayout;
  path->setLayout(pl);
  pl->addWidget(node("field", "Field", "drone", l.field));
  pl->addWidget(link("field", l.fieldLink));
  pl->addWidget(node("cloud", "Cloud", "relay", l.cloud));
  pl->addWidget(link("post", l.postLink));
  pl->addWidget(node("post", "Command", "monitor", l.post));

  auto* captionRow = new QWidget;
  auto* row = new hCenterLayout(7);
  captionRow->setLayout(row);
  row->addWidget(dot(l.captionColour, 7));
  QLabel* caption = txt(l.caption, l.captionColour, false, 11.5);
  caption->setObjectName(QStringLiteral("pathCaption"));
  row->addWidget(caption);

  auto* content = new QWidget;
  auto* col = new QVBoxLayout(content);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  col->addWidget(eyebrow(QStringLiteral("Connection status"), colT3.q()));
  col->addWidget(fixed(rectOf(colSurface.q()), 0, 8));
  col->addWidget(path);
  col->addWidget(captionRow, 0, Qt::AlignHCenter);
  QWidget* card = cardBody(content);
  card->setObjectName(QStringLiteral("pathStrip"));
  card->setProperty("look", lookSignature(l));
  return card;
}

void refreshPathStrip(Ui& ui) {
  // The strip of the column on screen (a replaced column is still around until deleted).
  QWidget* column = ui.relayLeftHost ? ui.relayLeftHost->content() : nullptr;
  if (auto* h = column ? column->findChild<host*>(QStringLiteral("pathHost")) : nullptr) {
    h->setContent(pathStrip(ui));
  }
}

}  // namespace quibo::gui
