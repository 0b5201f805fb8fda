// The relay status card: the state word's dot, title and subtitle, and the action button.
#include <QGridLayout>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>
#include <QFontMetrics>
#include <cctype>
#include <vector>

#include "quibo-gui/kit/icons.h"
#include "quibo-gui/kit/layouts.h"
#include "quibo-gui/kit/palette.h"
#include "quibo-gui/kit/widgets.h"
#include "quibo-gui/relay/relay.h"
#include "quibo-gui/shell/buttons.h"
#include "quibo-gui/shell/hosts.h"
#include "quibo-gui/shell/role.h"
#include "quibo-gui/shell/ui.h"

namespace quibo::gui {
namespace {

QString titleCased(const std::string& word) {
  std::string out = word;
  bool start = true;
  for (char& c : out) {
    if (start && std::isalpha(static_cast<unsigned char>(c))) {
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    start = std::isspace(static_cast<unsigned char>(c)) != 0;
  }
  return QString::fromStdString(out);
}

QColor titleColour(const std::string& s) {
  if (s == "idle" || s == "relaying") return colT1.q();
  if (s == "connecting" || s == "signedout") return colAmber.q();
  if (s == "dropped" || s == "offline" || s == "unreachable") return colDanger.q();
  return colT3.q();
}

// The card's notes run across its whole inner width.
constexpr int kNoteWidth = kLeftPanelInner - 2 - 3 - 15 - 15;

// One line of the card's notes, cut with an ellipsis where it is too long; the whole text is in
// the tooltip.
QLabel* noteLine(const QString& text, const QColor& colour, const char* name,
                 const QString& detail = QString()) {
  QLabel* l = txt(QString(), colour, false, 11.5);
  l->setObjectName(QString::fromLatin1(name));
  l->setText(QFontMetrics(l->font()).elidedText(text, Qt::ElideRight, kNoteWidth));
  // The tooltip has the whole line and, below it, the technical text behind it.
  QString tip = l->text() != text ? text : QString();
  if (!detail.isEmpty() && detail != text) tip += (tip.isEmpty() ? QString() : QStringLiteral("\n")) + detail;
  if (!tip.isEmpty()) l->setToolTip(tip);
  l->setProperty("fullText", text);
  l->setProperty("detail", detail);
  return l;
}

// Under the card's row: why Start tunnel is greyed, why the last start failed, or while
// relaying what the drone side does.
QWidget* statusNotes(Ui& ui) {
  std::vector<QWidget*> lines;
  const std::string& s = ui.relayState;
  if (ui.relay && !ui.relay->lastError.empty() && (s == "idle" || s == "connecting")) {
    lines.push_back(noteLine(QString::fromStdString(ui.relay->lastError), colDanger.q(), "statusError",
                             QString::fromStdString(ui.relay->lastErrorDetail)));
  }
  if (s == "idle") {
    const std::string why = droneCfgProblem(ui.role, ui.relay ? ui.relay->link : DroneLink{});
    if (!why.empty()) lines.push_back(noteLine(QString::fromStdString(why), colAmber.q(), "statusReason"));
  }
  if (s == "relaying" && ui.relay) {
    for (const DroneSideLine& l : droneSideLines(ui)) {
      lines.push_back(noteLine(l.text, l.well ? colGreen.q() : colAmber.q(), l.name, l.detail));
    }
  }
  if (lines.empty()) return nullptr;
  auto* box = new QWidget;
  box->setObjectName(QStringLiteral("statusNotes"));
  auto* col = new tightVBox(4);
  box->setLayout(col);
  for (QWidget* l : lines) col->addWidget(l);
  return box;
}

}  // namespace

QColor stateColor(const std::string& state) {
  if (state == "idle") return colOlive.q();
  if (state == "connecting" || state == "signedout") return colAmber.q();
  if (state == "relaying") return colGreen.q();
  if (state == "dropped" || state == "offline" || state == "unreachable") return colDanger.q();
  return colT3.q();
}

QString uptime(Ui& ui) {
  if (ui.relayStart.time_since_epoch().count() == 0) return QStringLiteral("00:00");
  const std::int64_t now = ui.relay ? ui.relay->clock().WallNanos() : SystemClock().WallNanos();
  const std::int64_t start =
      std::chrono::duration_cast<std::chrono::nanoseconds>(ui.relayStart.time_since_epoch()).count();
  const std::int64_t secs = std::max<std::int64_t>(0, (now - start) / 1'000'000'000);
  return QString::asprintf("%02lld:%02lld", static_cast<long long>(secs / 60),
                           static_cast<long long>(secs % 60));
}

namespace {
// While relaying, why the engine says nothing reaches the far side; empty while it relays.
std::string linkReason(const Ui& ui) {
  return ui.relayState == "relaying" && ui.relay ? ui.relay->linkReason : std::string();
}
}  // namespace

std::pair<QString, QString> stateText(Ui& ui) {
  const std::string& s = ui.relayState;
  if (const std::string why = linkReason(ui); !why.empty()) {
    QString text = QString::fromStdString(why);
    text[0] = text[0].toUpper();
    return {QStringLiteral("Reconnecting…"), text};
  }
  if (s == "idle") return {QStringLiteral("Idle"), QStringLiteral("Ready to relay")};
  if (s == "connecting") {
    return {QStringLiteral("Connecting…"), QStringLiteral("Opening relay tunnel…")};
  }
  if (s == "relaying") {
    const QString up = QStringLiteral("up ") + uptime(ui);
    if (ui.relayRTT > 0) return {QStringLiteral("Relaying"), QString::asprintf("%d ms · ", ui.relayRTT) + up};
    return {QStringLiteral("Relaying"), up};
  }
  if (s == "signedout") {
    return {QStringLiteral("Sign in required"), QStringLiteral("Authorize this machine to relay.")};
  }
  return {titleCased(s), QString()};
}

QWidget* actionButton(Ui& ui) {
  const std::string& s = ui.relayState;
  Ui* u = &ui;
  QWidget* b = nullptr;
  if (s == "idle") {
    const bool valid = droneCfgValid(ui.role, ui.relay ? ui.relay->link : DroneLink{});
    b = valid ? actionBtn(QStringLiteral("Start tunnel"), "hi", "play", [u] { onStartRelay(*u); })
              : actionBtnBlocked(QStringLiteral("Start tunnel"), "play");
  } else if (s == "relaying") {
    b = actionBtn(QStringLiteral("Stop tunnel"), "danger", "stop", [u] { onStopRelay(*u); });
  } else if (s == "signedout") {
    b = actionBtn(QStringLiteral("Sign in"), "hi", "", [u] {
      if (u->hooks.onSignIn) u->hooks.onSignIn(*u);
    });
  } else if (s == "connecting") {
    b = actionBtn(QStringLiteral("Cancel"), "med", "", [u] { onStopRelay(*u); });
  } else {
    b = actionBtn(QStringLiteral("Retry"), "hi", "", [u] { onStartRelay(*u); });
  }
  b->setObjectName(QStringLiteral("relayAction"));
  return b;
}

bool statusWarn(Ui& ui) {
  // A relay server that stopped answering is no success either, even before the engine gives
  // up on it.
  return !linkReason(ui).empty() || droneSideWarn(ui) || farSideLook(ui).serverQuiet;
}

QWidget* statusPanel(Ui& ui) {
  const bool reconnecting = !linkReason(ui).empty();
  const bool warn = statusWarn(ui);
  const QColor dotColour = warn ? colAmber.q() : stateColor(ui.relayState);
  const auto [title, subtitle] = stateText(ui);

  auto* texts = new QWidget;
  auto* col = new tightVBox(3);
  texts->setLayout(col);
  QLabel* t = txt(title, reconnecting ? colAmber.q() : titleColour(ui.relayState), true, 17);
  t->setObjectName(QStringLiteral("statusTitle"));
  QLabel* sub = txt(subtitle, colT2.q(), false, 12.5);
  sub->setObjectName(QStringLiteral("statusSubtitle"));
  if (reconnecting) {
    // The reason may be a resolver's whole error: cut, never wider than the card's text column.
    constexpr int kReasonWidth = 180;
    sub->setText(QFontMetrics(sub->font()).elidedText(subtitle, Qt::ElideRight, kReasonWidth));
    sub->setToolTip(subtitle);
  }
  col->addWidget(t);
  col->addWidget(sub);

  QWidget* d = dotWithRing(dotColour, 20);
  d->setObjectName(QStringLiteral("statusDot"));
  QWidget* inner = borderBox(nullptr, nullptr, centredCell(d), centredCell(actionButton(ui)),
                             padded(texts, 2, 2, 8, 8));
  QColor accent = dotColour;
  accent.setAlpha(204);
  QWidget* accentBar = vbar(accent, 3);
  accentBar->setObjectName(QStringLiteral("statusAccent"));
  if (QWidget* notes = statusNotes(ui)) inner = columnOf(10, {inner, notes});
  QWidget* frame = borderBox(nullptr, nullptr, accentBar, nullptr, padded(inner, 13, 13, 15, 15));
  QWidget* card = stackOf({roundedRect(colSurface.q(), colLine.q(), 10, 1), frame});
  card->setObjectName(QStringLiteral("statusCard"));
  card->setProperty("state", QString::fromStdString(ui.relayState));
  card->setProperty("droneSide", droneSideSignature(ui));
  card->setProperty("warn", warn);
  card->setProperty("reconnecting", reconnecting);
  return card;
}

QString droneSideSignature(Ui& ui) {
  if (ui.relayState != "relaying") return QString();
  QString sig;
  for (const DroneSideLine& l : droneSideLines(ui)) sig += (l.well ? QStringLiteral("+") : QStringLiteral("-")) + l.text + QLatin1Char('\n');
  return sig;
}

QString sinkStatusText(Ui& ui) {
  std::optional<proxyrun::SinkStatus> s = ui.relay ? ui.relay->sink() : std::nullopt;
  if (!s || !s->Receiving) return QStringLiteral("Waiting for stream…");
  return QStringLiteral("Receiving (%1 packets)").arg(static_cast<qulonglong>(s->Packets));
}

void refreshStatusPanel(Ui& ui) {
  if (ui.statusHost) ui.statusHost->setContent(statusPanel(ui));
}

void setState(Ui& ui, const std::string& s) {
  ui.setRelayState(s);
  ui.refreshRelayLeft();
  // The role may be changed only while no session is connecting or running.
  if (ui.roleStripHost && ui.tabKey == "relay") ui.roleStripHost->setContent(roleStrip(ui));
}

}  // namespace quibo::gui
