#pragma once

// The "Local Sim" tab: three emitters (test camera, simulated drone, video pull) started one by
// one, and the operator pads that send ground-station MAVLink to the client's endpoint.
// installSim plugs the tab into the shell.

#include <QObject>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/result.h"
#include "base/scope.h"
#include "quibo-gui/shell/endpoints.h"
#include "quibo-gui/shell/poster.h"

class QWidget;

namespace quibo::gui {

class Ui;
class OwnSenders;

// Why a running emitter does not work right now (the video pull's last session failed and it
// is trying again), called on the emitter's thread; empty: it works again. The card shows it.
using EmitterReport = std::function<void(const std::string& failure)>;
// An emitter's run: serves on the calling thread's event loop until scope ends, then returns no
// error. The addresses are the ones the window showed when the emitter was started.
using EmitterRun = std::function<Result<void>(const ScopePtr& scope, const LocalEndpoints& ep,
                                              const EmitterReport& report)>;

struct SimOptions {
  // Empty: the real emitters (RTSP test camera, simulated drone, video pull).
  EmitterRun camera;
  EmitterRun telemetry;
  EmitterRun videofeed;
};

// One emitter's slot: cancel is set while it runs; run numbers the runs, so a run that ends after
// its emitter was stopped and started again leaves the newer run's slot alone.
struct emitterSlot {
  ScopePtr cancel;
  std::uint64_t run = 0;
  std::string failure;  // the run's latest report: why it does not work right now
  bool running() const { return cancel != nullptr; }
};

// What the tab keeps between rebuilds, and its background work: every emitter and every pad
// sender runs on a thread of its own (a QThread with its own event loop).
struct SimState : std::enable_shared_from_this<SimState> {
  SimOptions opts;
  ScopePtr root = Scope::NewRoot();  // GUI thread

  // GUI thread only.
  emitterSlot camCancel;
  emitterSlot mfCancel;
  emitterSlot vfCancel;
  std::uint64_t runs = 0;
  bool cameraIR = false;  // true after "IR", false after "Visible"
  // Any thread: where the pad senders note their sockets, so that the client engine never
  // takes them for the ground station (the window state's).
  std::shared_ptr<OwnSenders> ownSenders;

  // GUI thread: the anchor posts are delivered to (a child of the Ui).
  void attach(Ui& ui);
  // Runs fn on the GUI thread later, unless the window state is gone by then. Any thread.
  void post(std::function<void(Ui&)> fn);
  // Starts fn on a thread of its own (GUI thread).
  void launch(std::function<void()> fn);
  // Cancels everything (pads end with their stop frames) and waits for every thread; what starts
  // afterwards runs under a new root. GUI thread.
  void stopAll();

  std::mutex mu;
  std::condition_variable idle;
  int threads = 0;  // guarded by mu
  guiPoster poster;
};

void installSim(Ui& ui, SimOptions opts = {});
// Ends every emitter and pad sender and waits for them (tests; the program just exits).
void stopSimTasks(Ui& ui);

// The tab's column (the shell's left panel for "sim").
QWidget* simColumn(Ui& ui);
// Rebuilds the workspace when the "sim" tab shows; nothing on other tabs.
void refreshSimTab(Ui& ui);
// Starts one emitter in its slot.
void runSim(Ui& ui, const std::string& name, emitterSlot SimState::*slot, EmitterRun run);

// The operator pads' cards and one-shot senders.
QWidget* manualControlModule(Ui& ui, const QString& endpoint);
QWidget* cameraControlModule(Ui& ui);
void setCameraMode(Ui& ui, bool ir);
void runIRCalibration(Ui& ui);

// "udp://" + the address, as the cards show an endpoint.
QString udpURL(const std::string& addr);

}  // namespace quibo::gui
