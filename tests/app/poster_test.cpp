// The way back to the GUI thread: posts from a worker run on the GUI thread; once the Ui's
// children are gone nothing runs, neither a post nor an immediate store.
#include <QThread>

#include "quibo-gui/shell/poster.h"
#include "shell_fixture.h"
#include "support/tools.h"

namespace quibo::gui::testing {
namespace {

using Poster = ShellFixture;

TEST_F(Poster, PostsRunOnTheGUIThreadAndNothingRunsOnceTheAnchorIsGone) {
  guiPoster poster;
  poster.attach(*ui, "testPoster");
  QThread* gui = QThread::currentThread();
  std::atomic<int> ran{0};
  std::atomic<bool> onGUI{false};
  std::unique_ptr<QThread> worker(QThread::create([&] {
    poster.post([&](Ui&) {
      onGUI = QThread::currentThread() == gui;
      ++ran;
    });
    EXPECT_TRUE(poster.now([&](Ui& u) { u.meshCloudUp.store(true); }));
  }));
  worker->start();
  worker->wait();
  EXPECT_TRUE(ui->meshCloudUp.load());
  ASSERT_TRUE(testsupport::WaitUntil([&] { return ran.load() == 1; }, 10000));
  EXPECT_TRUE(onGUI.load());

  delete ui->findChild<QObject*>(QStringLiteral("testPoster"));
  poster.post([&](Ui&) { ++ran; });
  EXPECT_FALSE(poster.now([&](Ui& u) { u.meshCloudUp.store(false); }));
  settle();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_TRUE(ui->meshCloudUp.load());
}

}  // namespace
}  // namespace quibo::gui::testing
