// The node model, the mesh link's log sink and the tab's left column.
#include <QVBoxLayout>
#include <QWidget>

#include "base/utf8.h"
#include "quibo-gui/kit/layouts.h"
#include "quibo-gui/mesh/mesh.h"
#include "quibo-gui/shell/hosts.h"
#include "quibo-gui/shell/ui.h"

namespace quibo::gui {

// The message is scrubbed here, while level and source pass through unchanged. The line is stamped
// with the tab's own clock, so a clock set in the options also governs log times.
void meshLog(Ui& ui, const std::string& level, const std::string& source, const std::string& text) {
  // Names and texts from the radio may hold any bytes.
  meshWriteLine(ui, MeshLine{meshClockText(ui.mesh->clock().WallNanos()), level, source,
                             utf8::Scrub(text), true});
}

// Each part is made only when absent, so repeated calls keep the first model and any queue already
// in place, with its items.
void ensureMeshModel(Ui& ui) {
  MeshState& m = *ui.mesh;
  if (!m.ownedModel) {
    m.ownedModel = sensormesh::NewModel(kMeshLogCap);
    m.ownedModel->SetSource("gateway disconnected");
    m.paused.store(qEnvironmentVariableIsEmpty("QUIBO_GUI_AUTOCONNECT"));
    // Stored after the source and the paused flag are set, so a thread that reads a non-null
    // pointer gets a prepared model.
    m.model.store(m.ownedModel.get());
    // The logger keeps this bare pointer, so ui must outlive the last log call.
    Ui* u = &ui;
    sensormesh::SetLogger([u](const std::string& level, const std::string& source,
                              const std::string& msg) { meshLog(*u, level, source, msg); });
  }
  if (!ui.meshObsCh) {
    ui.meshObsCh = std::make_shared<BoundedQueue<protocol::SensorObservation>>(kMeshQueueCapacity);
  }
  if (!ui.meshLocCh) {
    ui.meshLocCh = std::make_shared<BoundedQueue<protocol::LocationReport>>(kMeshQueueCapacity);
  }
}

void maybeAutoStartMesh(Ui& ui) {
  if (qEnvironmentVariableIsEmpty("QUIBO_GUI_AUTOCONNECT")) return;
  ensureMeshModel(ui);
  startMeshConnect(ui);
}

// The model must exist before the connect loop starts, hence the order of the first two calls. The
// panels are stacked top to bottom in list order.
QWidget* meshLeftPanelBody(Ui& ui) {
  ensureMeshModel(ui);
  startMeshConnect(ui);  // once per process, however often the column is rebuilt
  auto* stack = new QWidget;
  auto* v = new tightVBox(13, stack);
  for (QWidget* w : {ui.panel(ui.hooks.meshGatewayPanel), ui.panel(ui.hooks.deploymentSelect),
                     ui.panel(ui.hooks.meshLinkPanel), ui.panel(ui.hooks.meshProvision),
                     ui.panel(ui.hooks.meshSDImport)}) {
    v->addWidget(w);
  }
  QWidget* body = borderBox(nullptr, ui.hostServerBar(), nullptr, nullptr,
                            vScroll(padded(stack, 16, 16, 18, 18)));
  body->setObjectName(QStringLiteral("meshLeft"));
  return body;
}

}  // namespace quibo::gui
