#pragma once

// The relay tab: session control (start, stop, the engines' status), the status card and path
// strip, and the drone-link card. installRelay fills the shell's hooks with them.

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/scope.h"
#include "proxyrun/status.h"
#include "quibo-gui/shell/buttons.h"
#include "quibo-gui/shell/last_error.h"
#include "quibo-gui/shell/link.h"
#include "quibo-gui/shell/poster.h"

class QThread;
class QWidget;

namespace quibo::gui {

class Ui;
class host;

inline constexpr std::chrono::milliseconds kConnectionInfoDeadline{15000};

// How a launch runs an engine; tests replace them. Each blocks until the scope is cancelled.
struct RelayRunners {
  std::function<Result<void>(const ScopePtr&, proxyrun::Config)> proxy = proxyrun::Start;
  std::function<Result<void>(const ScopePtr&, clientrun::Config)> client = clientrun::Start;
};

struct RelayOptions {
  RelayRunners runners;
  const Clock* clock = nullptr;  // null: SystemClock()
  // Hooks a test may use to watch or change a configuration before its engine starts.
  std::function<void(proxyrun::Config&)> editProxy;
  std::function<void(clientrun::Config&)> editClient;
  // How long a start may take to get its connection info (tests shorten it).
  std::chrono::milliseconds connectionInfoDeadline = kConnectionInfoDeadline;
};

// What the relay tab keeps besides the shell's own fields. GUI thread unless marked.
struct RelayState : std::enable_shared_from_this<RelayState> {
  RelayOptions opts;
  DroneLink link;
  // The pass phrase of the drone's RTSP URL as last stored (credential store or secrets file).
  std::optional<std::string> storedRTSPPass;
  // Why the pass phrase could be kept neither in the credential store nor in the secrets file;
  // empty when it is kept.
  std::string passProblem;
  // Why the last start failed, one line with its secrets masked; cleared by the next start.
  std::string lastError;
  // lastError came from not reaching the cloud: a probe that reaches it again clears it.
  bool lastErrorUnreachable = false;
  // The technical text behind lastError (secrets masked), for its tooltip.
  std::string lastErrorDetail;
  // While relaying: why the engine reports it is reconnecting (its own evidence: watchdog,
  // server silence, between generations); empty while it relays.
  std::string linkReason;

  ScopePtr root = Scope::NewRoot();  // ends the connection-info tasks (tests, shutdown)
  int startSeq = 0;  // bumped by every Start and every Stop: a start is pending while it matches
  ScopePtr startScope;  // the pending start's: Stop and Cancel end its waits between tries

  // Any thread, under mu.
  std::mutex mu;
  std::condition_variable idle;
  int sessionSeq = 0;  // bumped by every launch and every Stop; a callback of another is stale
  ScopePtr scope;      // the running engine's
  std::optional<proxyrun::SinkStatus> sinkStat;
  std::optional<proxyrun::ProxyStatus> proxyStat;  // the drone-side engine's latest snapshot
  std::optional<clientrun::ClientStatus> clientStat;  // the operator-side engine's latest
  int running = 0;            // engine and connection-info tasks not yet returned
  guiPoster poster;  // the way back to the GUI thread

  const Clock& clock() const { return opts.clock ? *opts.clock : SystemClock(); }
  // Runs fn on the GUI thread later, unless the window state is gone by then. Any thread.
  void post(std::function<void(Ui&)> fn);
  // Starts fn on a thread of its own, counted in running.
  void run(std::function<void()> fn);
  // Cancels the running engine and waits for every task (tests and shutdown).
  void stopAll();
  std::optional<proxyrun::SinkStatus> sink();
  std::optional<proxyrun::ProxyStatus> proxyStatus();
  std::optional<clientrun::ClientStatus> clientStatus();
};

// Fills ui's relay hooks and state; call once, before loadDroneConfig and the first render.
void installRelay(Ui& ui, RelayOptions opts = {});
// Cancels the engine and waits for the relay's tasks (tests).
void stopRelayTasks(Ui& ui);

// ---- session control ----
void onStartRelay(Ui& ui);
void launchRelay(Ui& ui, const SessionValues& s);
void onStopRelay(Ui& ui);
// reason: why the engine says it is reconnecting; empty while it relays.
void applyLinkState(Ui& ui, int session, bool cloud, bool peer, const std::string& reason = {});

// ---- status card and path strip ----
void setState(Ui& ui, const std::string& s);
QColor stateColor(const std::string& state);
std::pair<QString, QString> stateText(Ui& ui);
QString uptime(Ui& ui);
QWidget* statusPanel(Ui& ui);
QWidget* actionButton(Ui& ui);
QWidget* pathStrip(Ui& ui);
std::pair<QString, QColor> pathCaption(Ui& ui);
QString sinkStatusText(Ui& ui);
void refreshStatusPanel(Ui& ui);
void refreshPathStrip(Ui& ui);
// What the strip would show now, to tell whether the one on screen is the latest.
QString pathSignature(Ui& ui);
// Brings the running session's uptime and the sink hint up to date in place (the 1 s ticker).
void tickRelayTexts(Ui& ui);

// One line of the drone side's state on the status card while relaying: on the drone side what
// the camera and the drone send, on the operator side what of it reaches the ground station.
struct DroneSideLine {
  QString text;
  bool well = false;
  const char* name = "";  // the label's object name
  QString detail;  // the technical text behind it, for the tooltip; empty when none
};
// The camera (RTSP pull or RTP sink) and the drone's MAVLink, from the engine's latest status;
// for the client role the drone's MAVLink once the relay has opened its tunnel, and the video
// once it has flowed.
std::vector<DroneSideLine> droneSideLines(Ui& ui);
// The drone side is not well: the card's dot and accent turn amber.
bool droneSideWarn(Ui& ui);
// The card's dot and accent are amber: reconnecting, the drone side not well, or the relay
// server silent.
bool statusWarn(Ui& ui);
// A wall time (nanoseconds since the epoch) as the cards show it: local "HH:mm:ss".
QString clockText(std::int64_t wallNanos);
// The drone-side lines as one text, to tell whether the card shows the latest.
QString droneSideSignature(Ui& ui);
// An error's text as the card shows it: one line, pass phrases and keys masked.
std::string cardErrorText(const std::string& text);
// Sets the card's failure line: the plain reason, the technical text for its tooltip.
void setLastError(RelayState& st, const std::string& plain, const std::string& technical,
                  bool unreachable = false);
// Clears it: see last_error.h.

// What the path strip shows, from the state word, the role, the engine's link state and, while
// idle, the server probe's connState (connConnecting, connConnected, connDisconnected).
struct PathLook {
  std::string field, cloud, post;    // node states: "active", "here", "warn", "off", "idle-wait"
  std::string fieldLink, postLink;   // links beside the cloud: "ok", "flow", "wait", "down"
  QString caption;
  QColor captionColour;
};
// What the engine's latest snapshot says beyond the link state: which of the drone side's
// streams is silent (client role; a few words for the caption, empty while it flows), what the
// relay server says of the field proxy, and whether the relay server itself stopped answering.
struct FarSideLook {
  QString mavlinkSilent;  // "no drone MAVLink yet", "drone MAVLink silent since 14:02:11"
  QString videoSilent;    // "video stopped at 14:02:11"
  bool proxyConnected = false;
  bool serverQuiet = false;
};
FarSideLook farSideLook(Ui& ui);
// reconnecting: while relaying, the engine reports that nothing reaches the far side.
PathLook pathLook(const std::string& state, const std::string& role, bool cloudUp, bool peerUp,
                  int conn, bool reconnecting = false, const FarSideLook& far = {});

// ---- drone link ----
void loadDroneConfig(Ui& ui);
void saveDroneConfig(Ui& ui);
// The context's drone settings as a record, with the RTSP pass phrase from the credential store.
DroneLink loadDroneLink(std::optional<std::string>* storedPass = nullptr);
// Writes the settings of a valid record to config.json; the pass phrase goes to the credential
// store, or the secrets file where the store does not answer, and only when it differs from
// storedPass. Returns why the pass phrase could be kept in neither, or "".
std::string saveDroneLink(const DroneLink& d, std::optional<std::string>& storedPass);
std::string localLANIP();
QWidget* relayConfig(Ui& ui);
QWidget* droneConfigCard(Ui& ui);
QWidget* droneConfigSimple(Ui& ui);
QWidget* droneConfigAdvanced(Ui& ui);

// The URL's pass phrase and the URL without it; ("", url) when it carries none.
std::pair<std::string, std::string> splitURLPassword(const std::string& url);
// url with pass put back into its user information; url itself when it has no user name.
std::string joinURLPassword(const std::string& url, const std::string& pass);

}  // namespace quibo::gui
