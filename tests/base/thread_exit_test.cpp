// Threads that used Qt's per-thread regex state end cleanly. The test programs' main orders the
// thread-exit clean-up first; on the mingw-w64 build, without that, the first thread to end here
// while the heap is busy crashes the program inside Qt's JIT stack clean-up.
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "base/thread_exit.h"

namespace quibo {
namespace {

// Allocates and frees small blocks until told to stop, so freed memory is reused at once.
class HeapChurn {
 public:
  HeapChurn()
      : thread_([this] {
          std::vector<void*> blocks;
          while (!stop_.load()) {
            for (std::size_t i = 0; i < 64; ++i) {
              const std::size_t n = 8 + (i % 4) * 8;
              void* p = std::malloc(n);
              std::memset(p, 0x5a, n);
              blocks.push_back(p);
            }
            for (void* p : blocks) std::free(p);
            blocks.clear();
          }
        }) {}
  ~HeapChurn() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(ThreadExit, ThreadsThatRanARegexEndWhileTheHeapIsBusy) {
  HeapChurn churn;
  int matched = 0;
  int listed = 0;
  for (int i = 0; i < 200; ++i) {
    std::thread([&matched] {
      if (QRegularExpression(QStringLiteral("a+b")).match(QStringLiteral("xxaaab")).hasMatch()) {
        ++matched;
      }
    }).join();
  }
  // Name filters are wildcard regexes: this is how Qt's plugin scan reaches the regex.
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QFile file(dir.filePath(QStringLiteral("plugin.dll")));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();
  const QString folder = dir.path();
  for (int i = 0; i < 20; ++i) {
    std::thread([&listed, &folder] {
      const QStringList names =
          QDir(folder).entryList(QStringList{QStringLiteral("*.dll")}, QDir::Files);
      if (names == QStringList{QStringLiteral("plugin.dll")}) ++listed;
    }).join();
  }
  EXPECT_EQ(matched, 200);
  EXPECT_EQ(listed, 20);
}

}  // namespace
}  // namespace quibo
