// The frame handler and the console lines bound to the window state.
#include "quibo-gui/mesh/frame.h"
#include "quibo-gui/mesh/mesh.h"
#include "quibo-gui/shell/runlog.h"
#include "quibo-gui/shell/ui.h"

namespace quibo::gui {
namespace {

// The context holds addresses, not copies, so a flag that changes after binding is still seen.
// Without a mesh state the forwarding pointer is null, while the other three point into ui.
void bindFlags(MeshFrameContext& c, const Ui& ui) {
  c.forwarding = ui.mesh ? &ui.mesh->forwarding : nullptr;
  c.relayLive = &ui.relayLiveNow;
  c.relayProxy = &ui.relayProxyNow;
  c.cloudUp = &ui.meshCloudUp;
}

}  // namespace

void meshWriteLine(Ui& ui, const MeshLine& l) {
  if (l.runLog) writeLogLine(meshRunLogText(l));
  if (l.console) ui.appendLog(l.time, l.level, l.source, l.text);
}

// ui.mesh must be set. The result borrows from ui and the mesh state, also through the pointer
// captured in line, so it must not outlive either; the callers here build one per call. The model
// is loaded once, so a context keeps to one model.
MeshFrameContext meshFrameContext(Ui& ui) {
  MeshState& m = *ui.mesh;
  MeshFrameContext c;
  c.model = m.model.load();
  c.obs = ui.meshObsCh.get();
  c.loc = ui.meshLocCh.get();
  c.clock = &m.clock();
  c.lastFrame = &m.lastFrame;
  c.contacts = &m.contacts;
  Ui* u = &ui;
  c.line = [u](const MeshLine& l) { meshWriteLine(*u, l); };
  bindFlags(c, ui);
  return c;
}

void meshOnFrame(Ui& ui, const sensormesh::Frame& f) {
  MeshFrameContext c = meshFrameContext(ui);
  meshHandleFrame(c, f);
}

// Binds the flags alone, so it also works without a mesh state, which meshFrameContext requires.
bool meshUploading(const Ui& ui) {
  MeshFrameContext c;
  bindFlags(c, ui);
  return meshUploading(c);
}

// The name is empty when there is no mesh state or no model yet.
std::string meshNodeName(const Ui& ui, const std::string& nodeID) {
  sensormesh::Model* model = ui.mesh ? ui.mesh->model.load() : nullptr;
  return model ? model->NodeName(nodeID) : std::string();
}

void logTelemetryRead(Ui& ui, const std::string& nodeID, const protocol::SensorObservation& o) {
  MeshFrameContext c = meshFrameContext(ui);
  logTelemetryRead(c, nodeID, o);
}

void logCloudUpload(Ui& ui, const std::string& nodeID, bool queued,
                    const protocol::SensorObservation& o) {
  MeshFrameContext c = meshFrameContext(ui);
  logCloudUpload(c, nodeID, queued, o);
}

void logLocationReport(Ui& ui, const std::string& nodeID, bool queued, double lat, double lon) {
  MeshFrameContext c = meshFrameContext(ui);
  logLocationReport(c, nodeID, queued, lat, lon);
}

}  // namespace quibo::gui
