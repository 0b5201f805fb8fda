#pragma once

// The window-state record: the one object every screen of the program works on. It lives on the
// GUI thread; fields are read and written there only, unless a field says otherwise.

#include <QObject>
#include <QPointer>
#include <QSplitter>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/bounded_queue.h"
#include "protocol/sensor.h"
#include "quibo-gui/console.h"
#include "quibo-gui/hosts.h"
#include "serverapi/records.h"

class QApplication;
class QMainWindow;

namespace quibo::gui {

class Ui;

enum connStatus { connConnecting = 0, connConnected = 1, connDisconnected = 2 };

inline constexpr int kLeftPanelWidth = 462;  // the tabs' left column
inline constexpr int kLeftPanelInner = 426;  // its width inside the padding
inline constexpr std::size_t kMeshQueueCapacity = 256;

// What later parts of the program plug into the shell. An unset panel leaves its host empty; an
// unset task does nothing.
struct UiHooks {
  using Panel = std::function<QWidget*(Ui&)>;
  using Task = std::function<void(Ui&)>;

  Panel signInScreen;      // the sign-in screen's body
  Panel statusPanel;       // relay status card
  Panel pathStrip;         // the relay path under the status card
  Panel serverBar;         // control-server bar at the foot of the left columns
  Panel accountBlock;      // account block at the right of the top bar
  Panel deploymentSelect;  // deployment picker
  Panel relayConfig;       // drone-link settings
  Panel simColumn;         // the "Local Sim" tab's column
  Panel meshLeftPanel;     // the "Zaruvo Vuza" tab's column
  Panel meshNodeTable;     // the mesh node table above the console
  Task ensureMeshModel;    // before the mesh tab is built

  // Started at start-up when signed in (and not previewing), in this order.
  Task probeActiveServer;
  Task fetchProfile;
  Task fetchDeployments;
  Task fetchOrgs;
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
  QWidget* signedInShell();
  // The height the shell needs, from freshly built panels that are thrown away.
  float fitHeight();
  QWidget* tabBar();
  void showTab(const std::string& key);
  void rebuildWorkspace();
  QWidget* workspaceFor(const std::string& key);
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
  std::string relayState = "signedout";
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

  QPointer<QSplitter> meshSplit;
  double meshSplitOffset = 0;  // the node table's share of the split's height

  std::shared_ptr<BoundedQueue<protocol::SensorObservation>> meshObsCh;
  std::shared_ptr<BoundedQueue<protocol::LocationReport>> meshLocCh;

  UiHooks hooks;
};

// True while a relay session is connecting or running.
bool roleLive(const Ui& ui);

}  // namespace quibo::gui
