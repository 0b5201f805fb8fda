#pragma once

// The "Zaruvo Vuza" tab's data path: the node model and its frame handler, the console lines for
// readings and uploads, and the mesh-only forwarding session that takes the readings to the cloud
// while no drone relay runs. installMeshHooks fills the shell's hooks with them.

#include <QObject>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "base/scope.h"
#include "cliconfig/tokens.h"
#include "protocol/sensor.h"
#include "proxyrun/proxyrun.h"
#include "quibo-gui/mesh/dialogs.h"
#include "quibo-gui/mesh/frame.h"
#include "quibo-gui/mesh/sd_import.h"
#include "quibo-gui/mesh/task_count.h"
#include "quibo-gui/shell/poster.h"
#include "quibo-gui/shell/ui.h"
#include "sensormesh/sensormesh.h"
#include "serverapi/records.h"

namespace quibo::gui {

class Ui;

inline constexpr int kMeshLogCap = 600;  // frames the node model keeps for its log

// The mesh-only session's periods; only tests change them.
struct MeshForwardPeriods {
  std::chrono::milliseconds baseBackoff{1000};
  std::chrono::milliseconds maxBackoff{30000};
  std::chrono::milliseconds watchdogTick{5000};
  std::chrono::milliseconds staleAfter{90000};
};

// What one connection-info fetch gives a mesh-only attempt.
struct meshForwardConn {
  std::string relayAddr;
  std::uint32_t session = 0;
  std::string apiKey;
};

// The credential store's user of the node login secret.
inline constexpr char kMeshLoginUser[] = "mesh:login";
// The stored node login secret, or the link's default when none is stored (or the store is off or
// does not answer in time). Blocks up to the store's time-out: never on the GUI thread.
std::string meshLoginSecret();
// Comma-separated node ids, trimmed and lower-cased, empty entries dropped.
std::vector<std::string> parseMeshLoginNodes(const std::string& text);
// Sets the link's login allow-list from QUIBO_MESH_LOGIN_NODES; empty: one warn line. Start-up
// calls it once the log pipe is in place.
void applyMeshLoginNodes();

// GetConnectionInfo with a 15 s limit, its session id and key decoded.
Result<meshForwardConn> fetchMeshConnection(const ScopePtr& scope, const std::string& server,
                                            const std::string& accessToken,
                                            const std::string& depID);

// What the mesh data path calls outside the program; tests replace them.
struct MeshRunners {
  std::function<Result<void>(const ScopePtr&, proxyrun::Config)> proxy = proxyrun::Start;
  // The active server's stored tokens (a failed load gives an empty record).
  std::function<cliconfig::Tokens()> loadTokens = [] {
    Result<cliconfig::Tokens> t = cliconfig::LoadTokens();
    return t ? *t : cliconfig::Tokens{};
  };
  // One connection-info fetch for a deployment, under the session's scope.
  std::function<Result<meshForwardConn>(const ScopePtr&, const std::string& server,
                                        const std::string& accessToken, const std::string& depID)>
      connectionInfo = fetchMeshConnection;
};

// A Bluetooth gateway as the screens know it (the BLE transport's peer record, which a build
// without Bluetooth lacks).
struct MeshPeer {
  std::string Name;
  std::string ID;  // "AA:BB:CC:DD:EE:FF"
  std::string addr;
  std::int16_t RSSI = 0;
};

// The gateway link functions the connect loop calls; tests replace them. Each run blocks until
// its stop scope is cancelled or the link ends by itself.
struct MeshLinks {
  std::function<sensormesh::GatewayScan(int baud)> scan = sensormesh::ScanForGateway;
  std::function<void(const std::string& port, int baud, sensormesh::Model& m,
                     sensormesh::FrameCallback onFrame, ScopePtr stop)>
      runSerial = [](const std::string& port, int baud, sensormesh::Model& m,
                     sensormesh::FrameCallback onFrame, ScopePtr stop) {
        (void)sensormesh::RunSerialStop(port, baud, m, std::move(onFrame), std::move(stop));
      };
  using BLERun = std::function<void(const MeshPeer& peer, sensormesh::Model& m,
                                    sensormesh::FrameCallback onFrame, ScopePtr stop)>;
  // Unset in a build without Bluetooth: a Bluetooth pass then ends at once.
  BLERun runBLE = defaultRunBLE();
  // Read before every link start, on the loop's thread.
  std::function<std::string()> loginSecret = meshLoginSecret;
  // Runs on the loop's thread after a USB scan found a port, before the link's stop is stored.
  std::function<void()> beforeLink;
  // The Bluetooth scan behind the peer picker: blocks for the duration, then gives the gateways
  // heard (each once). Unset in a build without Bluetooth: a scan then fails at once.
  using BLEScan = std::function<Result<std::vector<MeshPeer>>(std::chrono::nanoseconds)>;
  BLEScan scanBLE = defaultScanBLE();
  std::chrono::milliseconds bleScanFor{8000};  // how long one scan listens

  static BLERun defaultRunBLE();
  static BLEScan defaultScanBLE();
};

// The connect loop's waits; only tests change them.
struct MeshConnectPeriods {
  std::chrono::milliseconds pausedPoll{300};
  std::chrono::milliseconds afterScan{2000};
  std::chrono::milliseconds afterLink{1500};
  std::chrono::milliseconds tick{1000};
};

struct MeshOptions {
  MeshRunners runners;
  MeshForwardPeriods periods;
  MeshLinks links;
  MeshConnectPeriods connect;
  DialogPresenter dialogs = NewDialogPresenter();  // error and information dialogs
  SDImportOptions sd;                              // the SD-card import card's file dialog
  const Clock* clock = nullptr;  // null: SystemClock()
};

// What the mesh tab keeps besides the shell's own fields. Any thread unless marked.
struct MeshState {
  MeshOptions opts;
  guiPoster poster;

  // Made once by ensureMeshModel (GUI thread) and never replaced; null before.
  std::atomic<sensormesh::Model*> model{nullptr};
  std::unique_ptr<sensormesh::Model> ownedModel;  // GUI thread
  std::atomic<bool> paused{true};
  std::atomic<std::int64_t> lastFrame{0};  // wall nanoseconds of the newest frame

  // Mesh-only forwarding: cancel and generation under fwdMu; forwarding mirrors "cancel set" so
  // that the frame handler never takes the lock.
  std::mutex fwdMu;
  ScopePtr fwdCancel;
  int fwdGen = 0;
  std::atomic<bool> forwarding{false};
  std::string fwdDepID;  // GUI thread: the running session's deployment
  MeshTaskCount fwdTasks;  // session loops running

  // The connect loop: started once (GUI thread); loopScope ends it (tests and shutdown).
  bool connecting = false;
  ScopePtr loopScope = Scope::NewRoot();
  MeshTaskCount loops;         // connect loops running
  std::atomic<int> passes{0};  // passes the loop has begun
  std::mutex stopMu;
  ScopePtr stop;  // the running link's; cancelling it ends the link

  // The gateway connection's flags.
  std::atomic<bool> started{false};      // the user started the gateway at least once
  std::atomic<bool> bleSelected{false};  // the transport is Bluetooth
  std::atomic<bool> bleScanning{false};  // a Bluetooth scan runs
  std::atomic<std::shared_ptr<const MeshPeer>> blePeer;                  // the picked gateway
  std::atomic<std::shared_ptr<const sensormesh::GatewayScan>> lastScan;  // a scan that started no link
  std::atomic<bool> rescan{false};  // "Scan USB again": the loop ends its wait after a failed scan
  // GUI thread: the running Bluetooth scan was asked for by a card button (not by the transport
  // switch), and the failure of the last such scan, shown under the card until the next scan, a
  // transport change, a pick or a disconnect.
  bool bleScanAsked = false;
  std::atomic<int> contacts{0};  // contact records of the list being received (run-log summary)
  std::string bleScanError;
  // Frames may be this old before a Bluetooth link counts as lost.
  std::function<std::chrono::nanoseconds()> bleLiveness;

  // The gateway panel (GUI thread): meshGatewaySig is the signature of the card now shown (its
  // host and the transport switch are the shell's, made once).
  std::string meshGatewaySig;
  bool meshTransportSyncing = false;       // the program itself sets the switch
  std::atomic<bool> gatewayRefreshQueued{false};  // any thread: a panel refresh is posted

  // The hidden holder of the widgets kept across column rebuilds (keep.h); GUI thread.
  std::unique_ptr<QWidget> keeper;

  // The SD-card import card's background tasks (stopSDImportTasks ends them).
  std::shared_ptr<SDImportTasks> sdTasks;

  const Clock& clock() const { return opts.clock ? *opts.clock : SystemClock(); }
};

// Fills ui's mesh hooks and state; call once, before the first render.
void installMeshHooks(Ui& ui, MeshOptions opts = {});

// ---- model set-up and the frame handler ----
void ensureMeshModel(Ui& ui);
void maybeAutoStartMesh(Ui& ui);
QWidget* meshLeftPanelBody(Ui& ui);
// The mesh link's log sink: run log and console.
void meshLog(Ui& ui, const std::string& level, const std::string& source, const std::string& msg);
// Once per frame from the companion radio, on the link's reader; never waits for another thread.
void meshOnFrame(Ui& ui, const sensormesh::Frame& f);
// The frame handler's view of ui: its model, queues, clock, flags, and the console and run log.
MeshFrameContext meshFrameContext(Ui& ui);
// A line to the console, and to the run log when it asks for it.
void meshWriteLine(Ui& ui, const MeshLine& l);
// A queued item has a session that forwards it.
bool meshUploading(const Ui& ui);

// ---- gateway connection state ----
MeshConnStatus meshConnState(const Ui& ui);
MeshConnStatus meshScanState(const sensormesh::GatewayScan& scan);
std::string meshShortPort(const std::string& port);
std::string meshPeerLabel(const MeshPeer& peer);
// Three poll intervals, at least 15 s.
std::chrono::nanoseconds meshBLELiveness();

// ---- connect loop and the gateway actions (GUI thread) ----
void startMeshConnect(Ui& ui);
void meshDisconnect(Ui& ui);
void meshReconnect(Ui& ui);
// "Scan USB again" after a failed scan: clears the stored result and scans at once.
void meshRescanUSB(Ui& ui);
void selectUSBTransport(Ui& ui);
void selectBLETransport(Ui& ui);
void dropMeshLink(Ui& ui);

// ---- console lines ----
std::string meshNodeName(const Ui& ui, const std::string& nodeID);
void logTelemetryRead(Ui& ui, const std::string& nodeID, const protocol::SensorObservation& o);
void logCloudUpload(Ui& ui, const std::string& nodeID, bool queued,
                    const protocol::SensorObservation& o);
void logLocationReport(Ui& ui, const std::string& nodeID, bool queued, double lat, double lon);

// ---- mesh-only forwarding ----
void startMeshForward(Ui& ui);
void stopMeshForward(Ui& ui);
bool meshForwarding(const Ui& ui);
void onMeshCloudStatus(Ui& ui, const proxyrun::ProxyStatus& s);
// Waits d or until scope ends; true when it ended.
bool sleepOrDone(const ScopePtr& scope, std::chrono::milliseconds d);
// Cancels the attempt when no connected status came for longer than staleAfter.
void meshForwardWatchdog(const ScopePtr& attempt, const std::atomic<std::int64_t>& lastHealthy,
                         const Clock& clock, std::chrono::milliseconds staleAfter,
                         std::chrono::milliseconds tick);
// Ends the connect loop and the session and waits for their tasks (tests and shutdown).
void stopMeshTasks(Ui& ui);

}  // namespace quibo::gui
