/*
 * Checks that WriteStdoutLine yields one whole line per call, from several threads too, as seen
 * through StdoutCapture, which collects the lines and, when destroyed, hands back to the capture
 * around it.
 */
#include "base/stdout_line.h"

#include <gtest/gtest.h>

#include <QThread>
#include <memory>
#include <vector>

namespace quibo {
namespace {

TEST(StdoutLine, OneLinePerCallWithoutADoubledNewline) {
  StdoutCapture out;
  WriteStdoutLine("[videofeed] a");
  WriteStdoutLine("[videofeed] b\n");
  WriteStdoutLine("");
  EXPECT_EQ(out.Lines(), (std::vector<std::string>{"[videofeed] a", "[videofeed] b", ""}));
}

TEST(StdoutLine, CapturesNestAndRestore) {
  StdoutCapture outer;
  {
    StdoutCapture inner;
    WriteStdoutLine("inner");
    EXPECT_EQ(inner.Lines().size(), 1u);
  }
  WriteStdoutLine("outer");
  EXPECT_EQ(outer.Lines(), std::vector<std::string>{"outer"});
}

TEST(StdoutLine, LinesOfSeveralThreadsStayWhole) {
  StdoutCapture out;
  std::vector<std::unique_ptr<QThread>> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back(QThread::create([t] {
      for (int i = 0; i < 200; ++i) WriteStdoutLine(std::string(50, static_cast<char>('a' + t)));
    }));
    threads.back()->start();
  }
  // The writers must have ended before Lines is read, or the count could fall short of 4 * 200.
  for (auto& th : threads) th->wait();
  const auto lines = out.Lines();
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& l : lines) EXPECT_EQ(l, std::string(50, l[0]));
}

}  // namespace
}  // namespace quibo
