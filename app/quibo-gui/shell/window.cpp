/*
 * Names and styles the application, builds the titled main window with the notice bar in its menu
 * slot, and sets the application icon late. An event filter on the window waits for the first
 * paint event, decodes the image on a detached thread, and that thread queues the pixmap step back
 * to the GUI thread.
 */
#include "quibo-gui/shell/window.h"

#include <QApplication>
#include <QEvent>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QMainWindow>
#include <QStyleFactory>
#include <thread>

#include "quibo-gui/shell/localproblems.h"

namespace quibo::gui {

void SetupApplication(QApplication& app) {
  app.setApplicationName(QString::fromLatin1(kWindowTitle));
  app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
}

QIcon applicationIcon() { return QIcon(QStringLiteral(":/icon.png")); }

namespace {

class IconAfterFirstPaint : public QObject {
 public:
  IconAfterFirstPaint(QApplication* app, QObject* parent) : QObject(parent), app_(app) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (e->type() == QEvent::Paint && !started_) {
      // Set before the thread starts, so later paint events pass through and the image is decoded
      // once.
      started_ = true;
      // The thread captures the application and not this, because the filter dies with its window
      // and may be gone while decoding still runs.
      QApplication* target = app_;
      std::thread([target] {
        QImage image(QStringLiteral(":/icon.png"));
        // Pixmaps belong to the GUI thread.
        QMetaObject::invokeMethod(
            target, [image] { QApplication::setWindowIcon(QIcon(QPixmap::fromImage(image))); },
            Qt::QueuedConnection);
      }).detach();
    }
    return QObject::eventFilter(watched, e);
  }

 private:
  QApplication* app_;
  bool started_ = false;
};

}  // namespace

void setApplicationIconAfterFirstPaint(QApplication& app, QWidget* window) {
  // The window is the filter's parent and so deletes it.
  window->installEventFilter(new IconAfterFirstPaint(&app, window));
}

std::unique_ptr<QMainWindow> NewMainWindow() {
  auto w = std::make_unique<QMainWindow>();
  w->setObjectName(QStringLiteral("mainWindow"));
  w->setWindowTitle(QString::fromLatin1(kWindowTitle));
  // Above every screen: what kept the program from reading or writing the user's files.
  w->setMenuWidget(newNoticeBar());
  return w;
}

}  // namespace quibo::gui
