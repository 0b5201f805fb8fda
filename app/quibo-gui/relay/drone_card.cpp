// The endpoint card of the relay tab: the drone link (simple or advanced form) for the proxy
// role, the local endpoints for the ground station for any other role.
#include <QComboBox>
#include <QHBoxLayout>
#include <QPointer>
#include <QLabel>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QUdpSocket>
#include <QVBoxLayout>

#include "quibo-gui/hosts.h"
#include "quibo-gui/icons.h"
#include "quibo-gui/layouts.h"
#include "quibo-gui/palette.h"
#include "quibo-gui/relay/relay.h"
#include "quibo-gui/role.h"
#include "quibo-gui/theme.h"
#include "quibo-gui/ui.h"
#include "quibo-gui/widgets.h"

namespace quibo::gui {
namespace {

constexpr char kDocsRelaySetup[] = "https://docs.quibocast.com/relay/setup";
constexpr char kSinkHintHost[] = "sinkHintHost";
constexpr int kPortEntryWidth = 76;
constexpr int kCodecWidth = 86;
constexpr double kSinkHintWidth = 358;

QString q(const std::string& s) { return QString::fromStdString(s); }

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

QLineEdit* entry(const char* name, const std::string& text, int width = 0) {
  auto* e = new QLineEdit(q(text));
  e->setObjectName(QString::fromLatin1(name));
  if (width > 0) e->setFixedWidth(width);
  return e;
}

// The edit step: the change, the derived texts, the save, and the action button when the
// settings' validity changed. Only the status card is rebuilt, so the entry keeps the focus.
void editStep(Ui& ui, const std::function<void(DroneLink&)>& change,
              const std::function<void()>& recompute = nullptr) {
  DroneLink& d = ui.relay->link;
  const bool before = droneCfgValid(ui.role, d);
  change(d);
  if (recompute) recompute();
  saveDroneConfig(ui);
  if (droneCfgValid(ui.role, d) != before) refreshStatusPanel(ui);
}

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

void showSinkHint(Ui& ui, host* h) {
  const QString text = sinkHintText(ui, h->property("destination").toString());
  if (h->content() && h->property("text").toString() == text) return;
  h->setProperty("text", text);
  h->setContent(wrappedText(text, colT3.q(), Qt::AlignLeading, kSinkHintWidth));
}

QWidget* clientCard(Ui& ui) {
  const roleInfo& info = roleInfoFor(ui.role);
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

std::string localLANIP() {
  QUdpSocket s;
  // Connecting a UDP socket only picks the route; nothing is sent.
  s.connectToHost(QHostAddress(QStringLiteral("192.0.2.1")), 80);
  if (!s.waitForConnected(200)) return "";
  const QHostAddress local = s.localAddress();
  if (local.isNull() || local.protocol() != QAbstractSocket::IPv4Protocol) return "";
  return local.toString().toStdString();
}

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
    source->setCurrentIndex(sink ? 1 : 0);
  }
  QObject::connect(source, &QComboBox::textActivated, source, [u](const QString& text) {
    const std::string mode = text.startsWith(QStringLiteral("Receive")) ? "sink" : "rtsp";
    if (mode == u->relay->link.videoMode) return;
    u->relay->link.videoMode = mode;
    saveDroneConfig(*u);
    u->refreshRelayLeft();
  });
  QWidget* sourceField = columnOf(4, {txt(QStringLiteral("Video source"), colT3.q(), false, 10.5), source});

  QLabel* mav = monoTxt(QString(), colT1.q(), 12);
  mav->setObjectName(QStringLiteral("derivedMav"));
  QWidget* mavRow = spreadOf(txt(QStringLiteral("MAVLINK"), colT3.q(), false, 10.5), mav);

  QLabel* rtspHost = nullptr;
  QWidget* videoRow = nullptr;
  QWidget* videoHint = nullptr;
  host* sinkHint = nullptr;
  if (!sink) {
    rtspHost = monoTxt(QString(), colT2.q(), 12);
    rtspHost->setObjectName(QStringLiteral("derivedRTSPHost"));
    QLineEdit* port = entry("rtspPortEntry", d.droneRTSPPort, kPortEntryWidth);
    QObject::connect(port, &QLineEdit::textEdited, port, [u](const QString& t) {
      editStep(*u, [&](DroneLink& l) { l.droneRTSPPort = t.toStdString(); });
    });
    videoRow = spreadOf(txt(QStringLiteral("VIDEO · RTSP"), colT3.q(), false, 10.5),
                      rowOf(2, {rtspHost, monoTxt(QStringLiteral(":"), colT2.q(), 12), port}));
    videoHint = txt(QStringLiteral("RTSP port varies by drone — default is 554."), colT3.q(), false, 10.5);
  } else {
    QLineEdit* port = entry("sinkPortEntry", d.rtpSinkPort, kPortEntryWidth);
    auto* codec = new QComboBox;
    codec->setObjectName(QStringLiteral("codecSelect"));
    codec->setFixedWidth(kCodecWidth);
    codec->addItems({QStringLiteral("H.264"), QStringLiteral("H.265")});
    {
      const QSignalBlocker quiet(codec);
      codec->setCurrentIndex(codecWord(d.rtpCodec) == "h265" ? 1 : 0);
    }
    videoRow = spreadOf(txt(QStringLiteral("VIDEO · RTP SINK"), colT3.q(), false, 10.5),
                      rowOf(6, {txt(QStringLiteral("port"), colT3.q(), false, 10.5), port, codec}));
    sinkHint = newHost(kSinkHintHost);
    sinkHint->setProperty("destination", sinkDestination(d));
    showSinkHint(ui, sinkHint);
    videoHint = sinkHint;
    QPointer<host> hintHost = sinkHint;
    QObject::connect(port, &QLineEdit::textEdited, port, [u, hintHost](const QString& t) {
      editStep(*u, [&](DroneLink& l) { l.rtpSinkPort = t.toStdString(); });
      if (hintHost) {
        hintHost->setProperty("destination", sinkDestination(u->relay->link));
        showSinkHint(*u, hintHost);
      }
    });
    QObject::connect(codec, &QComboBox::textActivated, codec, [u, hintHost](const QString& t) {
      editStep(*u, [&](DroneLink& l) { l.rtpCodec = t == QStringLiteral("H.265") ? "h265" : "h264"; });
      if (hintHost) showSinkHint(*u, hintHost);
    });
  }
  QWidget* derived = inputBox(columnOf(8, {mavRow, videoRow}));

  QPointer<QLabel> pMav = mav, pHost = rtspHost, pHint = hint;
  const auto recompute = [u, pMav, pHost, pHint] {
    const DroneLink& l = u->relay->link;
    const std::string ipText = canonicalIPv4(l.droneIP);
    const bool ok = !ipText.empty();
    const QString shown = ok ? q(ipText) : QStringLiteral("—");
    if (pMav) pMav->setText(ok ? shown + QStringLiteral(":") + QString::fromLatin1(kDroneMavPort) : shown);
    if (pHost) pHost->setText(shown);
    if (!pHint) return;
    const bool wrong = !ok && !trimmed(l.droneIP).empty();
    pHint->setText(wrong ? QStringLiteral("Enter a valid IPv4 address")
                         : QStringLiteral("On the same network as this machine."));
    QPalette p = pHint->palette();
    p.setColor(QPalette::WindowText, wrong ? colDanger.q() : colT3.q());
    pHint->setPalette(p);
  };
  recompute();
  QObject::connect(ip, &QLineEdit::textEdited, ip, [u, recompute](const QString& t) {
    editStep(*u, [&](DroneLink& l) { l.droneIP = t.toStdString(); }, recompute);
  });

  tappable* manual = newTappable(txt(QStringLiteral("Set both endpoints manually"), colOlive.q(), false, 11), [u] {
    DroneLink& l = u->relay->link;
    const std::string m = droneMavAddr(l);
    l.droneMav = !m.empty() ? m : trimmed(l.droneIP) + ":" + kDroneMavPort;
    l.droneRTSPManual = droneRTSPAddr(l);
    l.droneAdv = true;
    u->refreshRelayLeft();
  });
  manual->setObjectName(QStringLiteral("manualLink"));

  QWidget* form = columnOf(8, {ipField, sourceField, derived, videoHint, manual});
  form->setObjectName(QStringLiteral("droneSimple"));
  return form;
}

QWidget* droneConfigAdvanced(Ui& ui) {
  DroneLink& d = ui.relay->link;
  Ui* u = &ui;
  QLineEdit* mav = entry("droneMavEntry", d.droneMav);
  QObject::connect(mav, &QLineEdit::textEdited, mav, [u](const QString& t) {
    editStep(*u, [&](DroneLink& l) { l.droneMav = t.toStdString(); });
  });
  QLineEdit* rtsp = entry("droneRTSPEntry", d.droneRTSPManual);
  QObject::connect(rtsp, &QLineEdit::textEdited, rtsp, [u](const QString& t) {
    editStep(*u, [&](DroneLink& l) { l.droneRTSPManual = t.toStdString(); });
  });
  tappable* back = newTappable(
      txt(QStringLiteral("← Back to simple (derive from IP)"), colOlive.q(), false, 11), [u] {
        u->relay->link.droneAdv = false;
        u->refreshRelayLeft();
      });
  back->setObjectName(QStringLiteral("simpleLink"));
  QWidget* form = columnOf(8, {columnOf(4, {txt(QStringLiteral("Drone MAVLink (host:port)"), colT3.q(), false, 10.5), mav}),
                           columnOf(4, {txt(QStringLiteral("Drone RTSP (host:port)"), colT3.q(), false, 10.5), rtsp}),
                           back});
  form->setObjectName(QStringLiteral("droneAdvanced"));
  return form;
}

QWidget* droneConfigCard(Ui& ui) {
  QWidget* form = ui.relay->link.droneAdv ? droneConfigAdvanced(ui) : droneConfigSimple(ui);
  return cardFrame(column({header("drone", QStringLiteral("Drone link")), hbar(colSurface.q(), 10), form}),
                   "droneLink");
}

QWidget* relayConfig(Ui& ui) {
  if (ui.role != "proxy") return clientCard(ui);
  if (!ui.relay) return new QWidget;
  return droneConfigCard(ui);
}

void tickRelayTexts(Ui& ui) {
  QWidget* card = ui.statusHost ? ui.statusHost->content() : nullptr;
  if (card && ui.relayState == "relaying") {
    if (auto* sub = card->findChild<QLabel*>(QStringLiteral("statusSubtitle"))) {
      const QString text = stateText(ui).second;
      if (sub->text() != text) sub->setText(text);
    }
  }
  QWidget* column = ui.relayLeftHost ? ui.relayLeftHost->content() : nullptr;
  if (column && ui.relay) {
    if (auto* h = column->findChild<host*>(QString::fromLatin1(kSinkHintHost))) showSinkHint(ui, h);
  }
}

}  // namespace quibo::gui
