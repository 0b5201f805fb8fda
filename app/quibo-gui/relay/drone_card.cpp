// The endpoint card of the relay tab: the drone link (simple or advanced form) for the proxy
// role, the local endpoints for the ground station for any other role.
#include <QComboBox>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QPointer>
#include <QLabel>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QStyle>
#include <QUdpSocket>
#include <QVBoxLayout>

#include "quibo-gui/kit/icons.h"
#include "quibo-gui/kit/layouts.h"
#include "quibo-gui/kit/palette.h"
#include "quibo-gui/kit/qtext.h"
#include "quibo-gui/kit/theme.h"
#include "quibo-gui/kit/widgets.h"
#include "quibo-gui/relay/relay.h"
#include "quibo-gui/relay/secret_entry.h"
#include "quibo-gui/shell/hosts.h"
#include "quibo-gui/shell/role.h"
#include "quibo-gui/shell/ui.h"

namespace quibo::gui {
namespace {

constexpr char kDocsRelaySetup[] = "https://docs.quibocast.com/relay/setup";
// Names the host in droneConfigSimple and finds it again in tickRelayTexts, so both must use this
// constant.
constexpr char kSinkHintHost[] = "sinkHintHost";
constexpr int kPortEntryWidth = 76;
constexpr int kCodecWidth = 86;
constexpr double kSinkHintWidth = 358;

// A text link: room round the letters, so that the focus ring drawn inside the link's edge
// runs round the text rather than through it.
QWidget* linkText(const QString& text) {
  QWidget* w = padded(txt(text, colOlive.q(), false, 11), 3, 3, 5, 5);
  return w;
}

QWidget* inputBox(QWidget* content) {
  return stackOf({roundedRect(colInput.q(), colLine2.q(), 7, 1), padded(content, 9, 9, 11, 11)});
}

QWidget* cardFrame(QWidget* content, const char* name) {
  QWidget* card =
      stackOf({roundedRect(colSurface.q(), colLine.q(), 10, 1), padded(content, 16, 16, 18, 18)});
  card->setObjectName(QString::fromLatin1(name));
  return card;
}

QWidget* header(const std::string& icon, const QString& label) {
  QWidget* left = rowOf(8, {glyph(q(icon), colT3.q(), 13), txt(label.toUpper(), colT3.q(), false, 10.5)});
  tappable* learn =
      newTappable(txt(QStringLiteral("Learn how →"), colOlive.q(), false, 10.5),
                  [] { openDocs(QString::fromLatin1(kDocsRelaySetup)); });
  learn->setObjectName(QStringLiteral("learnHow"));
  return spreadOf(left, learn);
}

QWidget* column(std::initializer_list<QWidget*> parts) {
  auto* w = new QWidget;
  auto* v = new QVBoxLayout(w);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(static_cast<int>(themeSize("padding")));
  for (QWidget* p : parts) v->addWidget(p);
  return w;
}

// A width of 0 leaves the entry free to stretch with its layout; the port entries pass a fixed
// one.
QLineEdit* entry(const char* name, const std::string& text, int width = 0) {
  auto* e = new QLineEdit(q(text));
  e->setObjectName(QString::fromLatin1(name));
  if (width > 0) e->setFixedWidth(width);
  return e;
}

// The edit step: the change and the derived texts; the status card is rebuilt when what it says
// of the settings changed. Only the status card is rebuilt, so the entry keeps the focus.
// Nothing is saved until the entry is finished.
void editStep(Ui& ui, const std::function<void(DroneLink&)>& change,
              const std::function<void()>& recompute = nullptr) {
  DroneLink& d = ui.relay->link;
  // Taken before the change, because d is edited in place. While the problem text stays the same,
  // as between two valid ports, the status card is left alone.
  const std::string before = droneCfgProblem(ui.role, d);
  change(d);
  if (recompute) recompute();
  if (droneCfgProblem(ui.role, d) != before) refreshStatusPanel(ui);
}

// Return, or the focus leaving the entry: what the form shows is kept when it is valid.
void saveWhenFinished(Ui* u, QLineEdit* e) {
  // The entry is the connection's context, so the connection ends with it. The handler saves the
  // whole link from ui.relay, which editStep has kept up to date with the typing.
  QObject::connect(e, &QLineEdit::editingFinished, e, [u] { saveDroneConfig(*u); });
}

// The entry's border turns red while its text is not valid.
void markInvalid(QLineEdit* e, bool invalid) {
  // An unset property reads as false, so a new valid entry returns here too. Without this check
  // every keystroke would restyle the entry.
  if (e->property("invalid").toBool() == invalid) return;
  e->setProperty("invalid", invalid);
  // Qt does not reevaluate a style sheet's property selectors when a dynamic property changes;
  // unpolish and polish make it do so.
  e->style()->unpolish(e);
  e->style()->polish(e);
  e->update();
}

// Gives host:port for the camera, with "this-machine" standing in when no LAN address is found:
// port 5600 then gives "this-machine:5600". localLANIP may block for up to 200 ms, so callers keep
// the result in the host's "destination" property.
QString sinkDestination(const DroneLink& d) {
  const std::string ip = localLANIP();
  return q((ip.empty() ? std::string("this-machine") : ip) + ":" + trimmed(d.rtpSinkPort));
}

QString sinkHintText(Ui& ui, const QString& destination) {
  const DroneLink& d = ui.relay->link;
  return QStringLiteral("Set the camera's stream Destination IP to ") + destination +
         QStringLiteral(" (") + q(codecWord(d.rtpCodec)).toUpper() + QStringLiteral("). ") +
         sinkStatusText(ui);
}

// Also called from tickRelayTexts, so it takes the destination from the host's property instead of
// looking up the address again. The property must be set before the first call.
void showSinkHint(Ui& ui, host* h) {
  const bool portOk = isPort(ui.relay->link.rtpSinkPort);
  const QString text = portOk ? sinkHintText(ui, h->property("destination").toString())
                              : QStringLiteral("RTP sink port must be a number from 1 to 65535.");
  // Comparing the text is enough, since the colour changes only together with it. The label is
  // then not rebuilt on ticks that bring nothing new.
  if (h->content() && h->property("text").toString() == text) return;
  h->setProperty("text", text);
  h->setProperty("invalid", !portOk);
  h->setContent(wrappedText(text, portOk ? colT3.q() : colDanger.q(), Qt::AlignLeading, kSinkHintWidth));
}

constexpr char kRTSPPortHint[] = "RTSP port varies by drone — default is 554.";
constexpr char kRTSPPortWrong[] = "RTSP port must be a number from 1 to 65535.";

// Sets text, colour and the "invalid" property together, so that a hint cannot keep the red of an
// earlier error.
void setHint(QLabel* l, const QString& text, bool wrong) {
  l->setText(text);
  QPalette p = l->palette();
  p.setColor(QPalette::WindowText, wrong ? colDanger.q() : colT3.q());
  l->setPalette(p);
  l->setProperty("invalid", wrong);
}

QWidget* clientCard(Ui& ui) {
  const roleInfo& info = roleInfoFor(ui.role);
  // The order must match info.fieldKeys, since the loop pairs the two by index: 0 is the MAVLink
  // endpoint and 1 the RTSP one.
  const std::string values[2] = {ui.endpoints.clientMavlinkListen, ui.endpoints.clientRTSPListen};
  QWidget* boxes[2];
  for (int i = 0; i < 2; ++i) {
    QLabel* value = monoTxt(q(values[i]), colT1.q(), 12);
    value->setObjectName(QStringLiteral("clientEndpoint-%1").arg(i));
    boxes[i] = inputBox(columnOf(4, {txt(q(info.fieldKeys[static_cast<std::size_t>(i)]).toUpper(),
                                     colT3.q(), false, 10.5),
                                 value}));
  }
  QWidget* body = column({boxes[0], hbar(colSurface.q(), 9), boxes[1]});
  return cardFrame(column({header(info.icon, q(info.cfgLabel)), hbar(colSurface.q(), 10), body}),
                   "clientEndpoints");
}

}  // namespace

// Finds this machine's address on the route to an outside host. The target lies in a range
// reserved for documentation. Gives an empty text when there is no route within 200 ms or the
// local address is not IPv4.
std::string localLANIP() {
  QUdpSocket s;
  // Connecting a UDP socket only picks the route; nothing is sent.
  s.connectToHost(QHostAddress(QStringLiteral("192.0.2.1")), 80);
  if (!s.waitForConnected(200)) return "";
  const QHostAddress local = s.localAddress();
  if (local.isNull() || local.protocol() != QAbstractSocket::IPv4Protocol) return "";
  return local.toString().toStdString();
}

// Builds the form from the stored link and wires each entry back to it. A keystroke goes through
// editStep into ui.relay->link, and the derived texts are then read from there, not from the
// widgets. Changing the video source rebuilds the left column, because the two modes have
// different rows.
QWidget* droneConfigSimple(Ui& ui) {
  DroneLink& d = ui.relay->link;
  Ui* u = &ui;
  const bool sink = sinkMode(d);

  QLineEdit* ip = entry("droneIPEntry", d.droneIP);
  ip->setPlaceholderText(QStringLiteral("e.g. 192.168.0.203"));
  QLabel* hint = txt(QString(), colT3.q(), false, 10.5);
  hint->setObjectName(QStringLiteral("droneIPHint"));
  QWidget* ipField = columnOf(4, {txt(QStringLiteral("Drone IP address"), colT3.q(), false, 10.5), ip, hint});

  auto* source = new QComboBox;
  source->setObjectName(QStringLiteral("videoSource"));
  source->addItems({QStringLiteral("Pull from drone (RTSP)"), QStringLiteral("Receive push (RTP sink)")});
  {
    const QSignalBlocker quiet(source);
    // The indexes follow the order of addItems above: 0 pulls over RTSP, 1 receives the push.
    source->setCurrentIndex(sink ? 1 : 0);
  }
  QObject::connect(source, &QComboBox::textActivated, source, [u](const QString& text) {
    // The mode is read from the entry's wording, so the sink's text must go on starting with
    // "Receive" and the other must not.
    const std::string mode = text.startsWith(QStringLiteral("Receive")) ? "sink" : "rtsp";
    // textActivated also fires when the user picks the entry already shown; without this check
    // that would save and rebuild for nothing.
    if (mode == u->relay->link.videoMode) return;
    // The new mode has to be in the link before the rebuild, since the form picks its video row
    // from it through sinkMode.
    u->relay->link.videoMode = mode;
    saveDroneConfig(*u);
    u->refreshRelayLeft();
  });
  QWidget* sourceField = columnOf(4, {txt(QStringLiteral("Video source"), colT3.q(), false, 10.5), source});

  QLabel* mav = monoTxt(QString(), colT1.q(), 12);
  mav->setObjectName(QStringLiteral("derivedMav"));
  QWidget* mavRow = spreadOf(txt(QStringLiteral("MAVLINK"), colT3.q(), false, 10.5), mav);

  // Each branch below sets videoRow and videoHint. rtspHost stays null in sink mode, which
  // recompute allows for, and sinkHint stays null in RTSP mode.
  QLabel* rtspHost = nullptr;
  QWidget* videoRow = nullptr;
  QWidget* videoHint = nullptr;
  host* sinkHint = nullptr;
  if (!sink) {
    rtspHost = monoTxt(QString(), colT2.q(), 12);
    rtspHost->setObjectName(QStringLiteral("derivedRTSPHost"));
    QLineEdit* port = entry("rtspPortEntry", d.droneRTSPPort, kPortEntryWidth);
    QLabel* portHint = txt(QString(), colT3.q(), false, 10.5);
    portHint->setObjectName(QStringLiteral("rtspPortHint"));
    QPointer<QLabel> pPortHint = portHint;
    QPointer<QLineEdit> pPort = port;
    // Reads the port from the link, so editStep must store the new text before it runs this. It
    // runs once directly as well, to mark a stored port that is already wrong.
    const auto showPort = [u, pPortHint, pPort] {
      const bool wrong = !isPort(u->relay->link.droneRTSPPort);
      if (pPortHint) setHint(pPortHint, QString::fromUtf8(wrong ? kRTSPPortWrong : kRTSPPortHint), wrong);
      if (pPort) markInvalid(pPort, wrong);
    };
    showPort();
    // textEdited reports the user's typing and not setText, so only real edits reach the link.
    QObject::connect(port, &QLineEdit::textEdited, port, [u, showPort](const QString& t) {
      editStep(*u, [&](DroneLink& l) { l.droneRTSPPort = t.toStdString(); }, showPort);
    });
    saveWhenFinished(u, port);
    videoRow = spreadOf(txt(QStringLiteral("VIDEO · RTSP"), colT3.q(), false, 10.5),
                      rowOf(2, {rtspHost, monoTxt(QStringLiteral(":"), colT2.q(), 12), port}));
    videoHint = portHint;
  } else {
    QLineEdit* port = entry("sinkPortEntry", d.rtpSinkPort, kPortEntryWidth);
    auto* codec = new QComboBox;
    codec->setObjectName(QStringLiteral("codecSelect"));
    codec->setFixedWidth(kCodecWidth);
    codec->addItems({QStringLiteral("H.264"), QStringLiteral("H.265")});
    {
      const QSignalBlocker quiet(codec);
      // Any codec word other than "h265" shows as H.264.
      codec->setCurrentIndex(codecWord(d.rtpCodec) == "h265" ? 1 : 0);
    }
    videoRow = spreadOf(txt(QStringLiteral("VIDEO · RTP SINK"), colT3.q(), false, 10.5),
                      rowOf(6, {txt(QStringLiteral("port"), colT3.q(), false, 10.5), port, codec}));
    sinkHint = newHost(kSinkHintHost);
    // Goes before showSinkHint, which builds its text from this property.
    sinkHint->setProperty("destination", sinkDestination(d));
    showSinkHint(ui, sinkHint);
    videoHint = sinkHint;
    QPointer<host> hintHost = sinkHint;
    markInvalid(port, !isPort(d.rtpSinkPort));
    QObject::connect(port, &QLineEdit::textEdited, port, [u, hintHost, port](const QString& t) {
      editStep(*u, [&](DroneLink& l) { l.rtpSinkPort = t.toStdString(); });
      markInvalid(port, !isPort(u->relay->link.rtpSinkPort));
      // The destination contains the port, so it is worked out again after the edit and before the
      // hint is redrawn.
      if (hintHost) {
        hintHost->setProperty("destination", sinkDestination(u->relay->link));
        showSinkHint(*u, hintHost);
      }
    });
    saveWhenFinished(u, port);
    QObject::connect(codec, &QComboBox::textActivated, codec, [u, hintHost](const QString& t) {
      // A choice in a combo box is complete at once, so it is saved right here instead of waiting
      // for editingFinished. The hint comes afterwards because it names the codec.
      editStep(*u, [&](DroneLink& l) { l.rtpCodec = t == QStringLiteral("H.265") ? "h265" : "h264"; });
      saveDroneConfig(*u);
      if (hintHost) showSinkHint(*u, hintHost);
    });
  }
  QWidget* derived = inputBox(columnOf(8, {mavRow, videoRow}));

  QPointer<QLabel> pMav = mav, pHost = rtspHost, pHint = hint;
  QPointer<QLineEdit> pIP = ip;
  // Refreshes what follows from the drone's IP and tells three cases apart. A valid address fills
  // both derived texts; an empty entry shows dashes with the ordinary hint; other text, such as
  // "abc", shows dashes, the error hint and a red border.
  const auto recompute = [u, pMav, pHost, pHint, pIP] {
    const DroneLink& l = u->relay->link;
    const std::string ipText = canonicalIPv4(l.droneIP);
    const bool ok = !ipText.empty();
    const QString shown = ok ? q(ipText) : QStringLiteral("—");
    if (pMav) pMav->setText(ok ? shown + QStringLiteral(":") + QString::fromLatin1(kDroneMavPort) : shown);
    // The host stands alone here because the port has its own entry beside it.
    if (pHost) pHost->setText(shown);
    if (!pHint) return;
    const bool wrong = !ok && !trimmed(l.droneIP).empty();
    setHint(pHint, wrong ? QStringLiteral("Enter a valid IPv4 address")
                         : QStringLiteral("On the same network as this machine."),
            wrong);
    if (pIP) markInvalid(pIP, wrong);
  };
  // Fills the labels made empty above and marks a stored address that is wrong from the start.
  recompute();
  QObject::connect(ip, &QLineEdit::textEdited, ip, [u, recompute](const QString& t) {
    editStep(*u, [&](DroneLink& l) { l.droneIP = t.toStdString(); }, recompute);
  });
  saveWhenFinished(u, ip);

  tappable* manual = newTappable(linkText(QStringLiteral("Set both endpoints manually")), [u] {
    // Carries the simple form's values over, so that the advanced form starts from the same
    // endpoints. Both addresses are worked out while the link is still in simple mode.
    DroneLink& l = u->relay->link;
    const std::string m = droneMavAddr(l);
    // Without a derived address, what was typed is kept in front of the port for the user to
    // complete; an empty IP leaves a colon and the port.
    l.droneMav = !m.empty() ? m : trimmed(l.droneIP) + ":" + kDroneMavPort;
    l.droneRTSPManual = droneRTSPAddr(l);
    // Set before the refresh, because droneConfigCard chooses the form by this flag while
    // rebuilding.
    l.droneAdv = true;
    u->refreshRelayLeft();
  });
  manual->setObjectName(QStringLiteral("manualLink"));

  QWidget* form = columnOf(8, {ipField, sourceField, derived, videoHint, manual});
  form->setObjectName(QStringLiteral("droneSimple"));
  return form;
}

// Edits the two endpoints as typed, with nothing derived from the IP. Text that does not parse is
// still stored in the link and only marked red, while an empty entry is not marked.
QWidget* droneConfigAdvanced(Ui& ui) {
  DroneLink& d = ui.relay->link;
  Ui* u = &ui;
  QLineEdit* mav = entry("droneMavEntry", d.droneMav);
  markInvalid(mav, !trimmed(d.droneMav).empty() && !isHostPort(d.droneMav));
  QObject::connect(mav, &QLineEdit::textEdited, mav, [u, mav](const QString& t) {
    editStep(*u, [&](DroneLink& l) { l.droneMav = t.toStdString(); });
    markInvalid(mav, !t.trimmed().isEmpty() && !isHostPort(t.toStdString()));
  });
  saveWhenFinished(u, mav);
  secretURLEntry* rtsp = new secretURLEntry(q(d.droneRTSPManual));
  rtsp->setObjectName(QStringLiteral("droneRTSPEntry"));
  markInvalid(rtsp, !trimmed(d.droneRTSPManual).empty() && !isDroneRTSPAddr(d.droneRTSPManual));
  // Edits of this entry arrive through onPlainEdited rather than textEdited; the text it passes is
  // what goes into droneRTSPManual and is checked.
  rtsp->onPlainEdited = [u, rtsp](const QString& t) {
    editStep(*u, [&](DroneLink& l) { l.droneRTSPManual = t.toStdString(); });
    markInvalid(rtsp, !t.trimmed().isEmpty() && !isDroneRTSPAddr(t.toStdString()));
  };
  saveWhenFinished(u, rtsp);
  QLabel* passNote = nullptr;
  if (!ui.relay->passProblem.empty()) {
    // One line, cut to the card's width; the whole reason is in the tooltip.
    const QString why = QStringLiteral("Pass phrase not kept: ") + q(cardErrorText(ui.relay->passProblem));
    passNote = txt(QString(), colDanger.q(), false, 10.5);
    passNote->setObjectName(QStringLiteral("passProblem"));
    // The 2 * 18 matches the side padding that cardFrame puts round the form; if one changes, the
    // other must follow.
    passNote->setText(QFontMetrics(passNote->font()).elidedText(why, Qt::ElideRight, kLeftPanelInner - 2 * 18 - 4));
    passNote->setToolTip(why);
  }
  tappable* back = newTappable(
      linkText(QStringLiteral("← Back to simple (derive from IP)")), [u] {
        // The manual endpoints stay in the link, but going to the advanced form again through the
        // simple form's link overwrites them with derived ones.
        u->relay->link.droneAdv = false;
        u->refreshRelayLeft();
      });
  back->setObjectName(QStringLiteral("simpleLink"));
  QWidget* form = columnOf(8, {columnOf(4, {txt(QStringLiteral("Drone MAVLink (host:port)"), colT3.q(), false, 10.5), mav}),
                           passNote ? columnOf(4, {txt(QStringLiteral("Drone RTSP (host:port)"), colT3.q(), false, 10.5), rtsp, passNote})
                                    : columnOf(4, {txt(QStringLiteral("Drone RTSP (host:port)"), colT3.q(), false, 10.5), rtsp}),
                           back});
  form->setObjectName(QStringLiteral("droneAdvanced"));
  return form;
}

QWidget* droneConfigCard(Ui& ui) {
  QWidget* form = ui.relay->link.droneAdv ? droneConfigAdvanced(ui) : droneConfigSimple(ui);
  return cardFrame(column({header("drone", QStringLiteral("Drone link")), hbar(colSurface.q(), 10), form}),
                   "droneLink");
}

// Both drone forms dereference ui.relay, so without it the proxy role gets a blank widget.
// clientCard reads only the role and ui.endpoints and comes before that check.
QWidget* relayConfig(Ui& ui) {
  if (ui.role != "proxy") return clientCard(ui);
  if (!ui.relay) return new QWidget;
  return droneConfigCard(ui);
}

// Brings the built cards up to date in place. Each part compares what is shown with the current
// state and touches widgets only on a difference, so a tick without news leaves them alone.
void tickRelayTexts(Ui& ui) {
  QWidget* card = ui.statusHost ? ui.statusHost->content() : nullptr;
  if (card && ui.relayState == "relaying" &&
      (card->property("droneSide").toString() != droneSideSignature(ui) ||
       card->property("warn").toBool() != statusWarn(ui))) {
    refreshStatusPanel(ui);
    // The refresh may have replaced the card, so the old pointer must not be used for the subtitle
    // below.
    card = ui.statusHost->content();
  }
  // The strip follows the streams and the relay server as the snapshots tell them.
  if (ui.relayState == "relaying" && ui.relay) {
    QWidget* column = ui.relayLeftHost ? ui.relayLeftHost->content() : nullptr;
    QWidget* strip = column ? column->findChild<QWidget*>(QStringLiteral("pathStrip")) : nullptr;
    // The strip carries the signature it was drawn from in "look"; a different one now means that
    // it is out of date.
    if (strip && strip->property("look").toString() != pathSignature(ui)) refreshPathStrip(ui);
  }
  // A reconnecting card's subtitle is the engine's reason, not the uptime.
  if (card && ui.relayState == "relaying" && !card->property("reconnecting").toBool()) {
    if (auto* sub = card->findChild<QLabel*>(QStringLiteral("statusSubtitle"))) {
      const QString text = stateText(ui).second;
      if (sub->text() != text) sub->setText(text);
    }
  }
  // Runs in any relay state, since the hint ends with sinkStatusText, which can change by itself.
  // The host exists only while the simple form is in sink mode; otherwise findChild gives null and
  // nothing happens.
  QWidget* column = ui.relayLeftHost ? ui.relayLeftHost->content() : nullptr;
  if (column && ui.relay) {
    if (auto* h = column->findChild<host*>(QString::fromLatin1(kSinkHintHost))) showSinkHint(ui, h);
  }
}

}  // namespace quibo::gui
