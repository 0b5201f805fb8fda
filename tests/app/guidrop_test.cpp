// A background task's last references go back to the GUI thread, also when the application
// ends before its event loop got to them.
#include <QCoreApplication>
#include <QProcess>
#include <QTest>
#include <QThread>
#include <QWidget>
#include <atomic>
#include <cstdio>
#include <gtest/gtest.h>
#include <memory>

#include "quibo-gui/kit/guidrop.h"

namespace quibo::gui::testing {
namespace {

// Window state as a task holds it: it owns a widget (with a child, as the tabs' states do).
struct ownsWidgets {
  explicit ownsWidgets(std::atomic<QThread*>* destroyedOn) : destroyedOn(destroyedOn) {
    new QWidget(widget.get());
  }
  ~ownsWidgets() {
    destroyedOn->store(QThread::currentThread());
    widget.reset();
  }
  std::unique_ptr<QWidget> widget = std::make_unique<QWidget>();
  std::atomic<QThread*>* destroyedOn;
};

// Hands the last reference to state over from a thread of its own, as a finished task does.
void dropFromAThread(std::shared_ptr<ownsWidgets> state) {
  QThread* t = QThread::create([s = std::move(state)]() mutable { dropOnGuiThread(std::move(s)); });
  t->start();
  t->wait();
  delete t;
}

TEST(GuiDrop, ValuesHandedOverFromATaskAreDestroyedOnTheGuiThread) {
  std::atomic<QThread*> destroyedOn{nullptr};
  dropFromAThread(std::make_shared<ownsWidgets>(&destroyedOn));
  EXPECT_EQ(destroyedOn.load(), nullptr) << "destroyed before the event loop ran";
  EXPECT_TRUE(QTest::qWaitFor([&] { return destroyedOn.load() != nullptr; }, 10000));
  EXPECT_EQ(destroyedOn.load(), QThread::currentThread());
}

// Run only as the child of the test below: the state is handed over and the test ends at once,
// so the application ends with the hand-over still queued.
TEST(GuiDropChild, DISABLED_EndTheApplicationWithAHandOverQueued) {
  static std::atomic<QThread*> destroyedOn{nullptr};
  static QThread* gui = QThread::currentThread();
  dropFromAThread(std::make_shared<ownsWidgets>(&destroyedOn));
  ASSERT_EQ(destroyedOn.load(), nullptr);
  std::atexit([] {
    std::printf("destroyed on %s\n", destroyedOn.load() == gui        ? "the GUI thread"
                                     : destroyedOn.load() == nullptr ? "no thread (never)"
                                                                      : "another thread");
    std::fflush(stdout);
  });
}

TEST(GuiDrop, AnApplicationEndingFirstStillDestroysThemOnTheGuiThreadAndExits) {
  QProcess child;
  child.start(QCoreApplication::applicationFilePath(),
              {"--gtest_filter=GuiDropChild.DISABLED_EndTheApplicationWithAHandOverQueued",
               "--gtest_also_run_disabled_tests"});
  ASSERT_TRUE(child.waitForStarted(10000));
  // Generous: a sound child exits in well under a second; the fault is a process that hangs.
  const bool exited = child.waitForFinished(60000);
  if (!exited) child.kill(), child.waitForFinished(5000);
  const std::string out = child.readAllStandardOutput().toStdString();
  const std::string err = child.readAllStandardError().toStdString();
  ASSERT_TRUE(exited) << "the child hung as its application ended\n" << out << err;
  EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << out << err;
  EXPECT_EQ(child.exitCode(), 0) << out << err;
  EXPECT_NE(out.find("destroyed on the GUI thread"), std::string::npos) << out << err;
}

}  // namespace
}  // namespace quibo::gui::testing
