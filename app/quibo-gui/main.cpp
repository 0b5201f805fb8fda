// Quibo Relay's desktop program. It takes no arguments.
#include <QApplication>
#include <QMainWindow>
#include <QScreen>
#include <QStyle>
#include <cstdio>

#include "base/thread_exit.h"
#include "quibo-gui/account/account.h"
#include "quibo-gui/kit/fitscale.h"
#include "quibo-gui/kit/theme.h"
#include "quibo-gui/mesh/mesh.h"
#include "quibo-gui/relay/relay.h"
#include "quibo-gui/shell/buildinfo.h"
#include "quibo-gui/shell/role.h"
#include "quibo-gui/shell/runlog.h"
#include "quibo-gui/shell/startup.h"
#include "quibo-gui/shell/ui.h"
#include "quibo-gui/shell/window.h"
#include "quibo-gui/sim/sim.h"

int main(int argc, char** argv) {
  using namespace quibo::gui;
  quibo::OrderThreadExitCleanup();

  // The scale must be in the environment before the application reads it.
  applyFitScale();

  QApplication app(argc, argv);
  SetupApplication(app);
  quiboTheme(app);
  std::unique_ptr<QMainWindow> win = NewMainWindow();

  Ui ui(&app, win.get());
  installAccount(ui);
  installSim(ui);
  installRelay(ui);
  installMeshHooks(ui);
  ui.role = loadRole();
  ui.server = savedServer();
  ui.loadInitialState();
  loadDroneConfig(ui);

  const std::string preview = qEnvironmentVariable("QUIBO_GUI_PREVIEW").toStdString();
  applyPreview(ui, preview);

  // The window's frame first: widgets built into a tree that is already in the window are
  // polished once, where a finished tree moved into it would be polished again at every level.
  win->setCentralWidget(ui.windowContent());
  ui.render();

  if (!qEnvironmentVariableIsEmpty("QUIBO_GUI_DEBUG_LAYOUT")) {
    for (const std::string& line :
         layoutDump(ui, qEnvironmentVariable("QT_SCALE_FACTOR").toStdString())) {
      std::fprintf(stderr, "%s\n", line.c_str());
    }
    std::fflush(stderr);
  }

  openLogFile(buildinfo::Version(), buildinfo::Build(), preview.empty() ? kRunLogName : kPreviewLogName);
  installLogPipe(ui);
  applyMeshLoginNodes();  // its warning belongs in the run log
  ui.seedStartupLogs(startupFacts(ui));

  startSignedInTasks(ui, preview);

  ui.placeOnScreen(true);
  exitAfterFirstPaint(win.get());
  setApplicationIconAfterFirstPaint(app, win.get());
  win->show();
  const int code = app.exec();
  // Background work (engines, the log reader) ends with the process; nothing is joined.
  endProcess(code);
}
