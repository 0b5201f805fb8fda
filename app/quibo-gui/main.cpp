#include <QApplication>
#include <QMainWindow>

#include "quibo-gui/window.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  quibo::gui::SetupApplication(app);
  auto window = quibo::gui::NewMainWindow();
  window->show();
  return app.exec();
}
