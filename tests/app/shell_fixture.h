#pragma once

// A window with the shell's state record, in a temporary configuration of its own.

#include <QApplication>
#include <QFont>
#include <QPalette>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMainWindow>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <vector>

#include "quibo-gui/kit/theme.h"
#include "quibo-gui/shell/localproblems.h"
#include "quibo-gui/shell/ui.h"
#include "quibo-gui/shell/window.h"

namespace quibo::gui::testing {

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const QByteArray& value) : name_(name) {
    if (qEnvironmentVariableIsSet(name)) old_ = qgetenv(name);
    qputenv(name, value);
  }
  ~ScopedEnv() {
    if (old_) {
      qputenv(name_, *old_);
    } else {
      qunsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<QByteArray> old_;
};

// Runs posted events, deferred deletes included.
inline void settle() {
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
  }
}

inline QString artifactPath(const QString& name) {
  QDir().mkpath(QStringLiteral(QUIBO_ARTIFACT_DIR));
  return QStringLiteral(QUIBO_ARTIFACT_DIR "/") + name + QStringLiteral(".png");
}

struct ShellFixture : ::testing::Test {
  QTemporaryDir tmp;
  std::vector<std::unique_ptr<ScopedEnv>> env;
  QApplication* app = nullptr;
  QString savedSheet;
  QPalette savedPalette;
  QFont savedFont;
  std::unique_ptr<QMainWindow> win;
  std::unique_ptr<Ui> ui;

  void SetUp() override {
    ASSERT_TRUE(tmp.isValid());
    resetLocalProblemsForTest();
    env.push_back(std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", (tmp.path() + "/xdg").toUtf8()));
    // The per-user folder on Windows.
    env.push_back(std::make_unique<ScopedEnv>("APPDATA", QDir::toNativeSeparators(tmp.path() + "/xdg").toUtf8()));
    env.push_back(std::make_unique<ScopedEnv>("QUIBO_CONFIG_DIR", (tmp.path() + "/cfg").toUtf8()));
    env.push_back(std::make_unique<ScopedEnv>("QUIBO_NO_KEYRING", "1"));
    app = qobject_cast<QApplication*>(QCoreApplication::instance());
    ASSERT_NE(app, nullptr);
    savedSheet = app->styleSheet();
    savedPalette = QApplication::palette();
    savedFont = QApplication::font();
    quiboTheme(*app);
    win = NewMainWindow();
    ui = std::make_unique<Ui>(app, win.get());
    // A screen larger than any window, so that sizes are the screens' own; the tests of the
    // window on a real screen's size set theirs.
    ui->screenAreaOverride = [] { return QRect(0, 0, 4000, 3000); };
  }

  void TearDown() override {
    win.reset();
    ui.reset();
    settle();
    resetLocalProblemsForTest();
    // The other tests see the application as they found it.
    if (app) {
      app->setStyleSheet(savedSheet);
      QApplication::setPalette(savedPalette);
      QApplication::setFont(savedFont);
    }
  }

  // The state of a signed-in start with a stored role.
  void signedIn(const char* role = "client") {
    ui->role = role;
    ui->signedIn = true;
    ui->relayState = "idle";
  }

  void showWindow() {
    win->setCentralWidget(ui->windowContent());
    ui->render();
    win->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(win.get()));
    settle();
  }

  template <typename T = QWidget>
  T* find(const QString& name) const {
    return win->findChild<T*>(name);
  }

  QString rolePath() const { return tmp.path() + "/xdg/quibo/role"; }

  void writeFile(const QString& path, const QByteArray& data) const {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
  }

  void saveShot(const QString& name) const {
    settle();
    EXPECT_TRUE(win->grab().save(artifactPath(name))) << name.toStdString();
  }
};

// Centre of a widget in window coordinates.
inline QPoint centreIn(QWidget* w, QWidget* window) {
  return w->mapTo(window, QPoint(w->width() / 2, w->height() / 2));
}

}  // namespace quibo::gui::testing
