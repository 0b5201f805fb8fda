// The gateway panel at the top of the mesh column, and the one refresh that keeps it and the link
// diagram current. The card is rebuilt only when its signature changes.
#include "quibo-gui/mesh/gateway.h"
#include "quibo-gui/mesh/gateway_view.h"
#include "quibo-gui/mesh/keep.h"
#include "quibo-gui/shell/hosts.h"

namespace quibo::gui {

namespace {

// Puts the card for v into the host, unless the host shows that card already.
void showCard(Ui& ui, const gatewayView& v, bool force) {
  MeshState& m = *ui.mesh;
  std::string sig = gatewayBodySig(v);
  if (!force && sig == m.meshGatewaySig && ui.meshGatewayHost->content()) return;
  m.meshGatewaySig = std::move(sig);
  ui.meshGatewayHost->setContent(meshGatewayBody(ui, v));
}

}  // namespace

QWidget* meshGatewayPanel(Ui& ui) {
  startMeshConnect(ui);
  if (!ui.meshGatewayHost) ui.meshGatewayHost = newHost("meshGatewayHost");
  QWidget* sw = meshTransportSwitchRow(ui);
  showCard(ui, gatewayViewOf(ui), true);
  QWidget* panel = columnOf(10, {sw, keptAlone(ui, ui.meshGatewayHost)});
  panel->setObjectName(QStringLiteral("meshGatewayPanel"));
  return panel;
}

void refreshMeshGatewayNow(Ui& ui) {
  if (ui.tabKey != "mesh" || !ui.mesh) return;
  syncTransportSwitch(ui);
  if (ui.meshGatewayHost) showCard(ui, gatewayViewOf(ui), false);
  if (ui.hooks.refreshMeshLink) ui.hooks.refreshMeshLink(ui);
}

void refreshMeshGateway(Ui& ui) {
  MeshState& m = *ui.mesh;
  if (m.gatewayRefreshQueued.exchange(true)) return;
  m.poster.post([](Ui& u) {
    if (!u.mesh) return;
    // Cleared first: a change made while this refresh runs posts the next one.
    u.mesh->gatewayRefreshQueued.store(false);
    refreshMeshGatewayNow(u);
  });
}

}  // namespace quibo::gui
