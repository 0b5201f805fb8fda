/*
 * Prepares the QApplication and creates the main window; the icon comes either directly from
 * applicationIcon or through a detached thread that hands the decoded image back to the GUI
 * thread.
 */
#include "quibo-gui/window.h"

#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QMainWindow>
#include <QStyleFactory>
#include <thread>

namespace quibo::gui {

void SetupApplication(QApplication& app) {
  app.setApplicationName(QString::fromLatin1(kWindowTitle));
  app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
}

QIcon applicationIcon() { return QIcon(QStringLiteral(":/icon.png")); }

void setApplicationIconSoon(QApplication& app) {
  QApplication* target = &app;
  // QImage, unlike QPixmap, can be decoded off the GUI thread. Nothing joins this thread, so app
  // must still exist when it queues the result.
  std::thread([target] {
    QImage image(QStringLiteral(":/icon.png"));
    // Pixmaps belong to the GUI thread.
    QMetaObject::invokeMethod(
        target, [image] { QApplication::setWindowIcon(QIcon(QPixmap::fromImage(image))); },
        Qt::QueuedConnection);
  }).detach();
}

std::unique_ptr<QMainWindow> NewMainWindow() {
  auto w = std::make_unique<QMainWindow>();
  w->setObjectName(QStringLiteral("mainWindow"));
  w->setWindowTitle(QString::fromLatin1(kWindowTitle));
  return w;
}

}  // namespace quibo::gui
