// The control-server bar at the foot of the left columns: the active server, whether it takes
// the stored sign-in, and the switch to another saved server.
#include <QLabel>
#include <algorithm>
#include <QComboBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QMainWindow>

#include "cliconfig/context.h"
#include "cliconfig/tokens.h"
#include "clilog/clilog.h"
#include "quibo-gui/account/account.h"
#include "quibo-gui/account/elided.h"
#include "quibo-gui/account/widgets.h"
#include "quibo-gui/kit/palette.h"
#include "quibo-gui/kit/widgets.h"
#include "quibo-gui/shell/hosts.h"
#include "quibo-gui/shell/logline.h"
#include "quibo-gui/shell/startup.h"
#include "quibo-gui/shell/ui.h"

namespace quibo::gui {
namespace {

// The server's name or host in the bar: room enough for ordinary ones, and the status label
// beside it stays in the left column (Control server, the identity and the longest status,
// "Disconnected · retrying", in 426).
constexpr int kServerIdentityWidth = 150;

const QColor kBarColour(0x0e, 0x0e, 0x13);

}  // namespace

std::string activeServerName() {
  Result<cliconfig::Context> ctx = cliconfig::LoadContext();
  if (!ctx || ctx->ActiveServer.empty()) return cliconfig::kDefaultServerName;
  return ctx->ActiveServer;
}

ServerStatus serverStatus(const Ui& ui) {
  if (!ui.signedIn) return {QStringLiteral("Not signed in"), colT3.q(), colT4.q()};
  switch (ui.connState) {
    case connDisconnected:
      return {QStringLiteral("Disconnected \u00b7 retrying"), colDanger.q(), colDanger.q()};
    case connConnected:
      if (ui.connRTT.count() > 0) {
        return {QStringLiteral("Connected \u00b7 %1 ms").arg(ui.connRTT.count()), colGreen.q(),
                colGreen.q()};
      }
      return {QStringLiteral("Connected"), colGreen.q(), colGreen.q()};
    default:
      return {QStringLiteral("Connecting\u2026"), colAmber.q(), colAmber.q()};
  }
}

QWidget* serverSelect(Ui& ui, const std::vector<cliconfig::ServerEntry>& servers,
                      const std::string& active) {
  auto* box = new QComboBox;
  box->setObjectName(QStringLiteral("serverSelect"));
  box->setPlaceholderText(QStringLiteral("(Select one)"));
  int current = -1;
  for (const cliconfig::ServerEntry& s : servers) {
    if (s.Name == active) current = box->count();
    box->addItem(QString::fromStdString(s.Name));
  }
  box->setCurrentIndex(current);
  // The kit's rows give a widget its minimum size; a combo box's would cut its text. A long
  // server name is cut instead (whole in the tool tip and the list), so the status beside it
  // and the box's arrow stay in the column.
  for (int i = 0; i < box->count(); ++i) box->setItemData(i, box->itemText(i), Qt::ToolTipRole);
  box->setToolTip(box->currentText());
  box->ensurePolished();
  box->setMinimumWidth(std::min(box->sizeHint().width(), kServerIdentityWidth));
  box->setMaximumWidth(kServerIdentityWidth);
  Ui* u = &ui;
  QObject::connect(box, &QComboBox::textActivated, box, [u, active](const QString& text) {
    const std::string name = text.toStdString();
    if (name.empty() || name == active) return;
    onSwitchServer(*u, name);
  });
  return box;
}

QWidget* serverBar(Ui& ui) {
  const ServerStatus status = serverStatus(ui);
  Result<cliconfig::Context> ctx = cliconfig::LoadContext();
  QWidget* identity = nullptr;
  if (ctx && ctx->Servers.size() >= 2) {
    identity = serverSelect(ui, ctx->Servers, ctx->ActiveServer);
  } else {
    QLabel* host = capped(monoTxt(QString(), colT1.q(), 12),
                          QString::fromStdString(hostOnly(ui.server)), kServerIdentityWidth,
                          Qt::ElideMiddle);
    host->setObjectName(QStringLiteral("serverHost"));
    identity = host;
  }
  QLabel* label = txt(status.label, status.text, false, 12);
  label->setObjectName(QStringLiteral("serverStatus"));
  QWidget* row = iconRow(10, {dot(status.dotColour, 8),
                              txt(QStringLiteral("Control server"), colT3.q(), false, 12), identity,
                              label});
  QWidget* line = borderBox(nullptr, nullptr, row, nullptr, new QWidget);
  auto* bar = new QWidget;
  auto* v = new QVBoxLayout(bar);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);
  v->addWidget(hairline());
  v->addWidget(stackOf({rectOf(kBarColour), padded(line, 9, 9, 16, 16)}));
  bar->setObjectName(QStringLiteral("serverBar"));
  return bar;
}

void refreshServerBar(Ui& ui) {
  if (!ui.serverBarHost) return;
  ui.serverBarHost->setContent(serverBar(ui));
}

void refreshServerStatus(Ui& ui) {
  QLabel* label = ui.serverBarHost && ui.serverBarHost->content()
                      ? ui.serverBarHost->content()->findChild<QLabel*>(QStringLiteral("serverStatus"))
                      : nullptr;
  if (!label) {
    refreshServerBar(ui);
    return;
  }
  label->setText(serverStatus(ui).label);
}

void onSwitchServer(Ui& ui, const std::string& name) {
  if (name.empty()) return;
  if (roleLive(ui) || ui.relayCancel) {
    clilog::Log("can't switch control server while the relay is live \u2014 stop the relay first");
    refreshServerBar(ui);
    return;
  }
  if (Result<void> r = cliconfig::SetActiveServer(name); !r) {
    clilog::Logf("switch control server: %v", r.error());
    refreshServerBar(ui);
    return;
  }
  cancelProbe(ui);
  ++ui.accountGen;
  if (ui.hooks.stopMeshForward) ui.hooks.stopMeshForward(ui);  // readings go to the new account
  ui.server = savedServer();
  ui.deployments.clear();
  ui.selectedDep = -1;
  ui.selectedDepID.clear();
  ui.userName.clear();
  ui.orgs.clear();
  hidePopup(ui);
  Result<cliconfig::Tokens> tokens = cliconfig::LoadTokensFor(name);
  const qint64 ms = QDateTime::currentMSecsSinceEpoch();
  const SignedInState s = signedInStateFrom(tokens, Time::FromUnixNanos(ms * 1'000'000));
  if (s.signedIn) {
    ui.signedIn = true;
    ui.userEmail = s.userEmail;
    ui.setRelayState("idle");
    ui.connState = connConnecting;
    ui.connRTT = {};
    ui.render();
    startAccountTasks(ui);
  } else {
    ui.signedIn = false;
    ui.userEmail.clear();
    ui.setRelayState("signedout");
    ui.signInPhase.clear();
    ui.render();
  }
  clilog::Logf("[cfg] switched control server \u2192 %s", hostOnly(ui.server));
}

}  // namespace quibo::gui
