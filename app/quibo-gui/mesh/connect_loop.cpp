// The gateway connect loop: finds the gateway over USB or runs the picked Bluetooth peer, until
// the link ends, then starts over; and the panel's actions that steer it.
#include <QThread>
#include <QTimer>
#include <algorithm>

#include "quibo-gui/kit/guidrop.h"
#include "quibo-gui/mesh/mesh.h"
#include "quibo-gui/shell/ui.h"

namespace quibo::gui {
namespace {

constexpr int kGatewayBaud = 115200;

void refresh(MeshState& m) {
  m.poster.post([](Ui& ui) {
    if (ui.hooks.refreshMeshGateway) ui.hooks.refreshMeshGateway(ui);
  });
}

void setSource(MeshState& m, std::string text) {
  if (sensormesh::Model* model = m.model.load()) model->SetSource(std::move(text));
}

// Stores the link's stop unless the user paused meanwhile; false: start no link.
bool storeStop(MeshState& m, const ScopePtr& stop) {
  std::lock_guard lock(m.stopMu);
  if (m.paused.load()) return false;
  m.stop = stop;
  return true;
}

void clearStop(MeshState& m, const ScopePtr& stop) {
  std::lock_guard lock(m.stopMu);
  if (m.stop == stop) m.stop.reset();
}

void runLink(Ui& ui, MeshState& m, const std::function<void(ScopePtr)>& link) {
  if (m.opts.links.loginSecret) sensormesh::SetLoginPassword(m.opts.links.loginSecret());
  ScopePtr stop = Scope::NewRoot();
  if (!storeStop(m, stop)) return;
  // Posted after the stop is stored: a Disconnect from now on both ends the link and makes this
  // start refuse, whichever of the two the GUI thread runs first.
  m.poster.post([](Ui& u) { startMeshForward(u); });
  link(stop);
  clearStop(m, stop);
  (void)ui;
}

// The wait after a scan that started no link; "Scan USB again" ends it early. True: the loop ends.
bool waitAfterScan(MeshState& m, std::chrono::milliseconds d) {
  const std::chrono::milliseconds step = std::max(std::chrono::milliseconds(1), m.opts.connect.pausedPoll);
  for (std::chrono::milliseconds left = d; left.count() > 0; left -= step) {
    if (m.rescan.exchange(false)) return false;
    if (sleepOrDone(m.loopScope, std::min(step, left))) return true;
  }
  m.rescan.store(false);
  return false;
}

void connectLoop(Ui& ui, std::shared_ptr<MeshState> ms) {
  MeshState& m = *ms;
  const MeshConnectPeriods& p = m.opts.connect;
  const sensormesh::FrameCallback onFrame = [&ui](const sensormesh::Frame& f) { meshOnFrame(ui, f); };
  while (!m.loopScope->Cancelled()) {
    ++m.passes;
    if (m.paused.load()) {
      if (sleepOrDone(m.loopScope, p.pausedPoll)) return;
      continue;
    }
    std::shared_ptr<const MeshPeer> peer = m.blePeer.load();
    if (m.bleSelected.load() && !peer) {
      if (sleepOrDone(m.loopScope, p.pausedPoll)) return;
      continue;
    }
    sensormesh::Model& model = *m.model.load();
    if (peer) {
      m.lastScan.store(nullptr);
      m.lastFrame.store(m.clock().WallNanos());
      setSource(m, "gateway BLE " + meshPeerLabel(*peer));
      refresh(m);
      if (m.opts.links.runBLE) {
        runLink(ui, m, [&](ScopePtr stop) { m.opts.links.runBLE(*peer, model, onFrame, stop); });
      }
      setSource(m, m.paused.load() ? "disconnected — paused" : "BLE link ended — reconnecting…");
      refresh(m);
      if (sleepOrDone(m.loopScope, p.afterLink)) return;
      continue;
    }
    setSource(m, "searching for gateway…");
    refresh(m);
    const sensormesh::GatewayScan scan = m.opts.links.scan(kGatewayBaud);
    if (scan.Outcome != sensormesh::ScanFound || m.paused.load()) {
      m.lastScan.store(std::make_shared<const sensormesh::GatewayScan>(scan));
      refresh(m);
      if (waitAfterScan(m, p.afterScan)) return;
      continue;
    }
    m.lastScan.store(nullptr);
    setSource(m, "gateway " + scan.Port);
    refresh(m);
    if (m.opts.links.beforeLink) m.opts.links.beforeLink();
    runLink(ui, m, [&](ScopePtr stop) {
      m.opts.links.runSerial(scan.Port, kGatewayBaud, model, onFrame, stop);
    });
    setSource(m, m.paused.load() ? "disconnected — paused" : "disconnected — reconnecting…");
    refresh(m);
    if (sleepOrDone(m.loopScope, p.afterLink)) return;
  }
}

}  // namespace

void startMeshConnect(Ui& ui) {
  std::shared_ptr<MeshState> m = ui.mesh;
  if (!m || m->connecting || !m->model.load()) return;
  m->connecting = true;
  auto* ticker = new QTimer(&ui);
  ticker->setObjectName(QStringLiteral("meshTicker"));
  ticker->setInterval(m->opts.connect.tick);
  Ui* u = &ui;
  QObject::connect(ticker, &QTimer::timeout, ticker, [u] {
    if (u->hooks.refreshMeshGateway) u->hooks.refreshMeshGateway(*u);
  });
  ticker->start();
  m->loops.add();
  // A QThread, not a bare thread: the serial port's notifiers need the thread's event dispatcher
  // from the moment the port is opened.
  QThread* t = QThread::create([u, m]() mutable {
    connectLoop(*u, m);
    m->loops.done();
    dropOnGuiThread(std::move(m));
  });
  t->setObjectName(QStringLiteral("meshConnect"));
  QObject::connect(t, &QThread::finished, t, &QObject::deleteLater);
  t->start();
}

void dropMeshLink(Ui& ui) {
  MeshState& m = *ui.mesh;
  ScopePtr stop;
  {
    std::lock_guard lock(m.stopMu);
    stop = std::move(m.stop);
    m.stop.reset();
  }
  if (stop) stop->Cancel();
}

void meshDisconnect(Ui& ui) {
  MeshState& m = *ui.mesh;
  {
    // Under the lock, so that a link whose stop is not stored yet sees the pause.
    std::lock_guard lock(m.stopMu);
    m.paused.store(true);
  }
  dropMeshLink(ui);
  stopMeshForward(ui);
  m.blePeer.store(nullptr);
  m.bleSelected.store(false);
  m.bleScanError.clear();
  setSource(m, "disconnected — paused");
  if (ui.hooks.refreshMeshGateway) ui.hooks.refreshMeshGateway(ui);
}

void meshReconnect(Ui& ui) {
  MeshState& m = *ui.mesh;
  m.started.store(true);
  m.paused.store(false);
  setSource(m, "searching for gateway…");
  if (ui.hooks.refreshMeshGateway) ui.hooks.refreshMeshGateway(ui);
}

void meshRescanUSB(Ui& ui) {
  MeshState& m = *ui.mesh;
  m.started.store(true);
  m.paused.store(false);
  m.lastScan.store(nullptr);
  m.rescan.store(true);
  setSource(m, "searching for gateway…");
  if (ui.hooks.refreshMeshGateway) ui.hooks.refreshMeshGateway(ui);
}

namespace {

// Either transport switch: the running link ends and the next pass takes the new transport.
void switchTransport(Ui& ui, bool ble) {
  MeshState& m = *ui.mesh;
  m.bleSelected.store(ble);
  m.started.store(true);
  dropMeshLink(ui);
  m.blePeer.store(nullptr);
  m.lastScan.store(nullptr);
  m.bleScanError.clear();
  m.paused.store(false);
  if (!ble) setSource(m, "searching for gateway…");
  if (ui.hooks.refreshMeshGateway) ui.hooks.refreshMeshGateway(ui);
}

}  // namespace

void selectUSBTransport(Ui& ui) { switchTransport(ui, false); }

void selectBLETransport(Ui& ui) {
  switchTransport(ui, true);
  if (ui.hooks.meshScanBLE) ui.hooks.meshScanBLE(ui);
}

}  // namespace quibo::gui
