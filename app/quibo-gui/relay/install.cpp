#include <QTimer>

#include "quibo-gui/hosts.h"
#include "quibo-gui/relay/relay.h"
#include "quibo-gui/ui.h"

namespace quibo::gui {

void installRelay(Ui& ui, RelayOptions opts) {
  auto st = std::make_shared<RelayState>();
  st->opts = std::move(opts);
  auto* anchor = new QObject(&ui);
  anchor->setObjectName(QStringLiteral("relayPoster"));
  {
    std::lock_guard lock(st->mu);
    st->ui = &ui;
    st->anchor = anchor;
  }
  // Nothing is delivered once the window state is gone.
  std::weak_ptr<RelayState> weak = st;
  QObject::connect(anchor, &QObject::destroyed, [weak] {
    if (std::shared_ptr<RelayState> s = weak.lock()) {
      std::lock_guard lock(s->mu);
      s->ui = nullptr;
      s->anchor = nullptr;
    }
  });
  // Uptime and the sink's packet count advance in place, without a rebuild.
  auto* ticker = new QTimer(anchor);
  ticker->setObjectName(QStringLiteral("relayTicker"));
  ticker->setInterval(1000);
  Ui* u = &ui;
  QObject::connect(ticker, &QTimer::timeout, anchor, [u] { tickRelayTexts(*u); });
  ticker->start();

  ui.relay = st;
  ui.hooks.statusPanel = statusPanel;
  ui.hooks.pathStrip = [](Ui& w) -> QWidget* { return newHost("pathHost", pathStrip(w)); };
  ui.hooks.relayConfig = relayConfig;
}

}  // namespace quibo::gui
