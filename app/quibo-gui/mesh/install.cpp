/*
 * Creates the mesh state, stores it in ui and fills the shell's hooks, its own first and then
 * those of the gateway, table, provisioning and SD parts. The state is in place before the hooks
 * are, because much of what they call dereferences ui.mesh.
 */
#include "quibo-gui/mesh/gateway.h"
#include "quibo-gui/mesh/mesh.h"
#include "quibo-gui/mesh/provision.h"
#include "quibo-gui/mesh/sd_import.h"
#include "quibo-gui/mesh/table.h"
#include "quibo-gui/shell/ui.h"

namespace quibo::gui {

void installMeshHooks(Ui& ui, MeshOptions opts) {
  auto m = std::make_shared<MeshState>();
  m->opts = std::move(opts);
  m->poster.attach(ui, "meshPoster");
  ui.mesh = m;
  ui.hooks.ensureMeshModel = ensureMeshModel;
  ui.hooks.meshLeftPanel = meshLeftPanelBody;
  ui.hooks.maybeAutoStartMesh = maybeAutoStartMesh;
  ui.hooks.startMeshForward = startMeshForward;
  ui.hooks.stopMeshForward = stopMeshForward;
  ui.hooks.meshConnState = meshConnState;
  // Does nothing unless forwarding is on, so a restart does not start what was stopped.
  ui.hooks.restartMeshForward = [](Ui& u) {
    if (!meshForwarding(u)) return;
    stopMeshForward(u);
    startMeshForward(u);
  };
  installMeshGatewayHooks(ui);
  installMeshTableHooks(ui);
  installMeshProvisionHooks(ui);
  installMeshSDHooks(ui);
}

}  // namespace quibo::gui
