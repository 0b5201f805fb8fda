// The start-up benchmark's baseline: a bare Qt Widgets program that shows one empty window of
// the given size and ends right after its first paint.
#include <QApplication>
#include <QEvent>
#include <QWidget>
#include <cstdio>
#include <cstdlib>

namespace {

class ExitOnPaint : public QObject {
 protected:
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (e->type() == QEvent::Paint) {
      QMetaObject::invokeMethod(
          this,
          [] {
            std::fprintf(stdout, "first paint\n");
            std::fflush(stdout);
            std::_Exit(0);
          },
          Qt::QueuedConnection);
    }
    return QObject::eventFilter(watched, e);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int width = argc > 2 ? std::atoi(argv[1]) : 1398;
  const int height = argc > 2 ? std::atoi(argv[2]) : 720;
  QApplication app(argc, argv);
  QWidget window;
  window.resize(width, height);
  ExitOnPaint filter;
  window.installEventFilter(&filter);
  window.show();
  return app.exec();
}
