/*
 * Sets up the relay tab's shared state and a one-second ticker, then hands the state and the tab's
 * hooks to the Ui, through which the shell calls them.
 */
#include <QTimer>

#include "quibo-gui/relay/relay.h"
#include "quibo-gui/shell/hosts.h"
#include "quibo-gui/shell/ui.h"

namespace quibo::gui {

void installRelay(Ui& ui, RelayOptions opts) {
  auto st = std::make_shared<RelayState>();
  st->opts = std::move(opts);
  st->poster.attach(ui, "relayPoster");
  // Uptime and the sink's packet count advance in place, without a rebuild.
  auto* ticker = new QTimer(&ui);
  ticker->setObjectName(QStringLiteral("relayTicker"));
  ticker->setInterval(1000);
  Ui* u = &ui;
  // The bare pointer holds because the ticker is a child of ui and goes with it.
  QObject::connect(ticker, &QTimer::timeout, ticker, [u] { tickRelayTexts(*u); });
  ticker->start();

  ui.relay = st;
  ui.hooks.statusPanel = statusPanel;
  ui.hooks.pathStrip = [](Ui& w) -> QWidget* { return newHost("pathHost", pathStrip(w)); };
  ui.hooks.refreshPathStrip = refreshPathStrip;
  ui.hooks.relayConfig = relayConfig;
}

}  // namespace quibo::gui
