/*
 * Sets up the shared window state, fills it from local endpoints and stored tokens, and keeps the
 * relay state in step with the atomic copies other threads read. Relay state changes go through
 * setRelayState, which uses the role as it is at that moment.
 */
#include "quibo-gui/shell/ui.h"

#include <QDateTime>
#include <QVBoxLayout>
#include <QWidget>

#include "cliconfig/tokens.h"
#include "quibo-gui/shell/hosts.h"
#include "quibo-gui/shell/localproblems.h"
#include "quibo-gui/shell/startup.h"

namespace quibo::gui {

Ui::Ui(QApplication* app, QMainWindow* win, QObject* parent)
    : QObject(parent),
      app(app),
      win(win),
      meshObsCh(std::make_shared<BoundedQueue<protocol::SensorObservation>>(kMeshQueueCapacity)),
      meshLocCh(std::make_shared<BoundedQueue<protocol::LocationReport>>(kMeshQueueCapacity)) {
  bodyHost = newHost("bodyHost");
  chromeHost = newHost("chromeHost");
  refreshConsolePanel = [this] {
    if (!consoleHost) return;
    QWidget* panel = console();
    // The rows' pointers must not outlive the panel (a sign-out drops the whole shell).
    QVBoxLayout* rows = consoleBody;
    // rows is this panel's own row layout. If a newer panel has replaced consoleBody by the time
    // this one is destroyed, the pointers differ and the newer ones are left alone.
    connect(panel, &QObject::destroyed, this, [this, rows] {
      if (consoleBody != rows) return;
      consoleBody = nullptr;
      consoleScroll = nullptr;
    });
    consoleHost->setContent(panel);
  };
  consoleRelayState = [this] { return relayState; };
}

Ui::~Ui() {
  // Hosts that never made it into the window are still owned here.
  for (QPointer<host>* h : {&bodyHost, &chromeHost}) {
    // A host with a parent is deleted by that parent, and one already gone reads as null here.
    if (*h && !(*h)->parent()) delete h->data();
  }
}

void Ui::loadInitialState() {
  EndpointsLoad moved = LoadLocalEndpoints(qEnvironmentVariable(kEndpointsEnv).toStdString(), endpoints);
  endpoints = moved.endpoints;
  for (const std::string& line : moved.problems) noteLocalProblem(line);
  const qint64 ms = QDateTime::currentMSecsSinceEpoch();
  const Result<cliconfig::Tokens> tokens = cliconfig::LoadTokens();
  if (!tokens) noteCredentialUnreadable(tokens.error());
  // Milliseconds become nanoseconds: 1,500 ms is 1,500,000,000 ns. A failed load, noted above,
  // comes back as signed out.
  const SignedInState s = signedInStateFrom(tokens, Time::FromUnixNanos(ms * 1'000'000));
  if (s.signedIn) {
    signedIn = true;
    userEmail = s.userEmail;
    setRelayState("idle");
  } else {
    setRelayState("signedout");
  }
}

void Ui::setRelayState(const std::string& word) {
  relayState = word;
  const bool live = word == "connecting" || word == "relaying";
  // A later role change does not reach this copy until the next call. It is stored before
  // relayLiveNow, so a thread that sees a session go live finds the matching role.
  relayProxyNow.store(role == "proxy");
  relayLiveNow.store(live);
}

// Reads the plain string, so it belongs on the GUI thread; other threads use relayLiveNow.
bool roleLive(const Ui& ui) { return ui.relayState == "connecting" || ui.relayState == "relaying"; }

}  // namespace quibo::gui
