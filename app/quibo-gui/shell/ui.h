#pragma once

// The window-state record: the one object every screen of the program works on. It lives on the
// GUI thread; fields are read and written there only, unless a field says otherwise.

#include <QColor>
#include <QRect>
#include <QSize>
#include <QObject>
#include <QPointer>
#include <QSplitter>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/bounded_queue.h"
#include "base/scope.h"
#include "protocol/sensor.h"
#include "quibo-gui/shell/console.h"
#include "quibo-gui/shell/endpoints.h"
#include "quibo-gui/shell/hosts.h"
#include "quibo-gui/shell/own_senders.h"
#include "serverapi/records.h"

class QApplication;
class QMainWindow;

namespace quibo::gui {

class Ui;
struct AccountState;
struct SimState;
struct RelayState;
struct MeshState;

enum connStatus { connConnecting = 0, connConnected = 1, connDisconnected = 2 };

inline constexpr int kLeftPanelWidth = 462;  // the tabs' left column
inline constexpr int kLeftPanelInner = 426;  // its width inside the padding
inline constexpr std::size_t kMeshQueueCapacity = 256;

// The mesh gateway's connection as the screens show it. state is one of "idle", "disconnected",
// "searching", "ble_pending", "blocked", "reconnecting" or "connected"; mono marks a subtitle that
// is a device line, shown in the monospace face.
struct MeshConnStatus {
  std::string state = "idle";
  QColor colour;
  std::string title;
  std::string subtitle;
  bool mono = false;
};

// What later parts of the program plug into the shell. An unset panel leaves its host empty; an
// unset task does nothing.
struct UiHooks {
  using Panel = std::function<QWidget*(Ui&)>;
  using Task = std::function<void(Ui&)>;

  Panel signInScreen;      // the sign-in screen's body
  Panel statusPanel;       // relay status card
  Panel pathStrip;         // the relay path under the status card
  Task refreshPathStrip;   // GUI thread: brings the path strip up to date in place
  Panel serverBar;         // control-server bar at the foot of the left columns
  Panel accountBlock;      // account block at the right of the top bar
  Panel deploymentSelect;  // deployment picker
  Panel relayConfig;       // drone-link settings
  Panel simColumn;         // the "Local Sim" tab's column
  Panel meshLeftPanel;     // the "Zaruvo Vuza" tab's column
  Panel meshNodeTable;     // the mesh node table above the console
  // The mesh column's cards, top to bottom between the deployment picker and the server bar.
  Panel meshGatewayPanel;  // gateway connection and forwarding
  Panel meshLinkPanel;     // the mesh link diagram
  Panel meshProvision;     // radio provisioning
  Panel meshSDImport;      // SD-card import
  Task ensureMeshModel;    // before the mesh tab is built

  // Started at start-up when signed in (and not previewing), in this order.
  Task probeActiveServer;
  Task fetchProfile;
  Task fetchDeployments;
  Task fetchOrgs;
  Task maybeAutoStartMesh;  // after each deployment load

  Task onSignIn;  // starts a browser sign-in (the relay card's "Sign in")

  // The mesh data path. Unset, the relay session goes on without mesh forwarding and reads the
  // gateway as "idle".
  Task startMeshForward;    // GUI thread: mesh-only forwarding, unless it must not run
  Task stopMeshForward;     // GUI thread: cancels mesh-only forwarding
  Task refreshMeshGateway;  // any thread: brings the gateway panel up to date
  Task refreshMeshLink;     // GUI thread: brings the mesh link diagram up to date in place
  std::function<MeshConnStatus(Ui&)> meshConnState;  // any thread
  Task meshScanBLE;  // any thread: a Bluetooth scan for the peer picker
  Task restartMeshForward;  // GUI thread: a running mesh-only session moves to the chosen deployment
};

class Ui : public QObject, public ConsoleState {
  Q_OBJECT

 public:
  Ui(QApplication* app, QMainWindow* win, QObject* parent = nullptr);
  ~Ui() override;

  // Start-up state.
  void loadInitialState();

  // The window's content: the chrome over the body, over the app background.
  QWidget* windowContent();
  void setChrome(QWidget* chrome);
  // Chooses the screen for role and relay state, builds it and sizes the window.
  void render();
  // Sizes the window to want, never below what the screen built needs and never beyond the
  // available area of its screen; a shown window is then moved wholly onto that area.
  void fitWindow(QSize want);
  // Puts the window, frame included, on its screen's available area: centred, or else moved
  // only as far as it must.
  void placeOnScreen(bool centre);
  // The available area of the window's screen (desktop coordinates); empty when unknown.
  QRect screenArea() const;
  // Tests stand in a screen of their own.
  std::function<QRect()> screenAreaOverride;

 protected:
  // Once the window is shown and its frame known, it is fitted to its screen again.
  bool eventFilter(QObject* watched, QEvent* e) override;

 public:
  QWidget* signedInShell();
  // The height the shell needs: from the relay tab's panels where they are shown, else from
  // freshly built ones that are thrown away (builtHeight).
  float fitHeight();
  float builtHeight();
  QWidget* tabBar();
  void showTab(const std::string& key);
  void rebuildWorkspace();
  QWidget* leftPanelFor(const std::string& key);
  QWidget* rightPanelFor(const std::string& key);
  QWidget* relayLeftPanelBody();
  QWidget* relayColumn();
  void refreshRelayLeft();
  // The control-server bar in a host of its own (serverBarHost).
  QWidget* hostServerBar();
  // A fresh instance of a named panel: "tabBar", "roleStrip", "deploymentSelect",
  // "statusPanel", "pathStrip", "relayConfig", "serverBar" or "accountBlock".
  QWidget* buildPanel(const std::string& name);
  // The hooked panel, or an empty widget when the hook is unset.
  QWidget* panel(const UiHooks::Panel& hook);

  QApplication* app;
  QMainWindow* win;

  std::string role;
  std::string relayState = "signedout";  // written only through setRelayState
  // Writes relayState and the copies other threads read (relayLiveNow, relayProxyNow).
  void setRelayState(const std::string& word);
  // Any thread: the relay state is "connecting" or "relaying", and the role was "proxy" then.
  std::atomic<bool> relayLiveNow{false};
  std::atomic<bool> relayProxyNow{false};
  std::string relayAddr;
  std::chrono::system_clock::time_point relayStart;
  int relayRTT = 0;
  bool cloudUp = false;
  bool peerUp = false;
  bool signedIn = false;
  std::string userEmail;
  std::string userName;
  std::string server;
  std::vector<serverapi::Deployment> deployments;
  int selectedDep = -1;
  std::string tabKey = "relay";
  connStatus connState = connConnecting;
  LocalEndpoints endpoints;  // local addresses of the relay and simulator tabs

  QPointer<host> bodyHost;
  QPointer<host> chromeHost;
  QPointer<QWidget> shellHost;
  QPointer<host> tabBarHost;
  QPointer<host> accountHost;
  QPointer<host> consoleHost;
  QPointer<host> workspaceHost;
  QPointer<host> roleStripHost;
  QPointer<host> relayLeftHost;
  QPointer<host> statusHost;
  QPointer<host> serverBarHost;

  // Account, sign-in, servers and deployments (account/).
  std::chrono::milliseconds connRTT{0};  // the last successful probe request; 0 otherwise
  std::mutex probeMu;                    // guards probeCancel and probeGen
  ScopePtr probeCancel;                  // cancels the running probe
  int probeGen = 0;                      // generation of the newest probe
  std::string signInPhase;               // "", "waiting" or "paste"
  QPointer<host> signInCardHost;
  std::vector<serverapi::Org> orgs;
  QPointer<QWidget> activePopup;
  // Bumped by a server or organisation switch and by sign-out; a background result carrying an
  // older value belongs to another account and is dropped.
  int accountGen = 0;
  std::string selectedDepID;             // the chosen deployment's ID, kept across reloads
  std::function<void()> relayCancel;     // set while a relay engine runs
  std::shared_ptr<AccountState> account;  // what the account's background tasks share
  std::shared_ptr<SimState> sim;          // the "Local Sim" tab's emitters and pads (sim/)
  // Relay session, status card and drone link (relay/).
  std::shared_ptr<RelayState> relay;
  // Any thread: the running relay session's control link to the relay server is up.
  std::atomic<bool> meshCloudUp{false};

  QPointer<QSplitter> meshSplit;
  double meshSplitOffset = 0;  // the node table's share of the split's height
  // Made once and moved into every rebuilt mesh column (mesh/keep.h).
  QPointer<host> meshGatewayHost;       // the gateway card
  QPointer<QWidget> meshTransportSel;   // the "USB cable"/"Bluetooth" switch
  QPointer<host> meshLinkHost;          // the mesh link card
  QPointer<QWidget> meshNodeTableView;  // the node table

  std::shared_ptr<BoundedQueue<protocol::SensorObservation>> meshObsCh;
  std::shared_ptr<BoundedQueue<protocol::LocationReport>> meshLocCh;
  std::shared_ptr<MeshState> mesh;  // the "Zaruvo Vuza" tab's model, link and forwarding (mesh/)
  // Any thread: the pads' sockets (sim/), which the client engine never answers (relay/).
  std::shared_ptr<OwnSenders> ownSenders = std::make_shared<OwnSenders>();

  UiHooks hooks;
};

// True while a relay session is connecting or running.
bool roleLive(const Ui& ui);

}  // namespace quibo::gui
