// The log pipe with real OS pipes: a child process writes, the reader splits and files lines.
#ifndef _WIN32

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "clilog/clilog.h"
#include "quibo-gui/shell/console.h"
#include "quibo-gui/shell/logredirect.h"
#include "quibo-gui/shell/runlog.h"

namespace quibo::gui {
namespace {

// Gives each test its own run log in a temporary config directory. Descriptor 2 is duplicated
// before the log opens, so that TearDown can put the real stderr back; the environment is set
// before openLogFile because the log's path depends on it.
class LogPipe : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp.isValid());
    savedXdg = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", tmp.path().toUtf8());
    std::fflush(stderr);
    savedStderr = ::dup(2);
    closeLogFile();
    openLogFile("0.1.43", "52");
    ASSERT_FALSE(openLogFilePath().empty());
  }
  void TearDown() override {
    closeLogFile();
    std::fflush(stderr);
    ::dup2(savedStderr, 2);
    ::close(savedStderr);
    qputenv("XDG_CONFIG_HOME", savedXdg);
  }
  // Reads the whole file as written. The marker for a file that cannot be opened keeps that
  // failure apart from an empty log.
  QByteArray runLog() const {
    QFile f(QString::fromStdString(logFilePath()));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
  }

  QTemporaryDir tmp;
  QByteArray savedXdg;
  int savedStderr = -1;
};

TEST_F(LogPipe, ChildOutputSplitIntoLinesReachesTheRunLogAndTheStore) {
  Result<detail::PipeFds> fds = detail::makePipe();
  ASSERT_TRUE(fds.has_value());
  ConsoleState state;
  // Runs until the read end reports the end of the stream, so each copy of the write end has to be
  // closed before the join below can return.
  std::thread reader([&] { state.pumpRuntimeLog(fds->read); });

  const std::string longWord(10000, 'a');  // longer than one read
  QProcess child;
  const int w = fds->write;
  // Runs in the child after QProcess has set up its channels, so this replaces the stdout QProcess
  // chose and the shell writes straight into the pipe.
  child.setChildProcessModifier([w] { ::dup2(w, 1); });
  // The sleeps part the writes, so that one line reaches the reader in pieces and has to be
  // joined. The long word is the argument after the script, which the shell sees as $0.
  child.start("/bin/sh",
              {"-c",
               "printf '2026/01/02 15:04:05.123456 [RTP] first\\r\\n'; sleep 0.2; "
               "printf 'partial '; sleep 0.2; printf 'line\\nsecond\\n%s\\nunfinished' \"$0\"",
               QString::fromStdString(longWord)});
  ASSERT_TRUE(child.waitForStarted());
  detail::closeFd(fds->write);  // the child holds the only write end now
  ASSERT_TRUE(child.waitForFinished(10000));
  reader.join();  // the end of the stream ends the reader
  detail::closeFd(fds->read);

  const std::vector<logLine> logs = state.logsCopy();
  ASSERT_EQ(logs.size(), 4u);
  EXPECT_EQ(logs[0], (logLine{"15:04:05.123", "info", "RTP", "first"}));
  EXPECT_EQ(logs[1].msg, "partial line");
  EXPECT_EQ(logs[2].msg, "second");
  EXPECT_EQ(logs[3].msg, longWord);

  const std::string file = runLog().toStdString();
  const std::string body = file.substr(file.find('\n') + 1);  // after the header
  EXPECT_EQ(body, "2026/01/02 15:04:05.123456 [RTP] first\r\npartial line\nsecond\n" + longWord +
                      "\n");  // the carriage return reaches the file; "unfinished" does not
}

TEST_F(LogPipe, InstalledPipeCarriesLoggerStdoutAndQtMessages) {
  // The reader never ends, so its console outlives the test (kept reachable here).
  static std::vector<std::unique_ptr<ConsoleState>> keep;
  ConsoleState* state = keep.emplace_back(std::make_unique<ConsoleState>()).get();
  std::fflush(stdout);
  const int savedStdout = ::dup(1);

  // The result is kept and asserted only after stdout, the logger and Qt's handler are put back: a
  // failing ASSERT returns at once and would leave them on the pipe.
  const bool installed = installLogPipe(*state);
  if (installed) {
    // The line feed inside the argument has to come out as a backslash and an n, or the second
    // half would be filed as a line of its own with a made-up time and source.
    clilog::Logf("[cfg] profile failed: %v", "bad gateway\n2026/01/02 15:04:05.123456 [auth] forged");
    std::printf("[sim/mavlink] from stdout\n");
    std::fflush(stdout);
    qWarning("qt says %s", "hello");
    (void)QTest::qWaitFor([state] { return state->logsCopy().size() >= 3; }, 5000);
  }
  std::fflush(stdout);
  ::dup2(savedStdout, 1);
  ::close(savedStdout);
  clilog::SetOutput({});
  qInstallMessageHandler(nullptr);
  ASSERT_TRUE(installed);

  const std::vector<logLine> logs = state->logsCopy();
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_EQ(logs[0].src, "cfg");
  EXPECT_EQ(logs[0].lvl, "error");
  EXPECT_EQ(logs[0].ts.size(), 12u);
  EXPECT_EQ(logs[0].msg, "profile failed: bad gateway\\n2026/01/02 15:04:05.123456 [auth] forged");
  EXPECT_EQ(logs[1], (logLine{"", "info", "sim/mavlink", "from stdout"}));
  EXPECT_EQ(logs[2].src, "qt");
  EXPECT_EQ(logs[2].lvl, "warn");
  EXPECT_EQ(logs[2].msg, "warning: qt says hello");

  const QList<QByteArray> fileLines = runLog().split('\n');
  ASSERT_EQ(fileLines.size(), 5);  // header, three lines, nothing after the last line feed
  EXPECT_TRUE(fileLines[1].endsWith("[auth] forged"));
  EXPECT_EQ(fileLines[2], "[sim/mavlink] from stdout");
}

TEST_F(LogPipe, AFloodOfOneLineReachesTheConsoleAndTheRunLogCollapsed) {
  static std::vector<std::unique_ptr<ConsoleState>> keep;  // as above: the reader never ends
  ConsoleState* state = keep.emplace_back(std::make_unique<ConsoleState>()).get();
  std::fflush(stdout);
  const int savedStdout = ::dup(1);
  // Drives the logger's one-second window by hand. It is a local object, so SetClock has to give
  // the old clock back before the test returns.
  FakeClock clock;
  const Clock* prevClock = clilog::SetClock(&clock);

  const bool installed = installLogPipe(*state);
  if (installed) {
    for (int i = 0; i < 600; ++i) {
      clilog::Logf("Control read error: %v", "read udp 127.0.0.1:40000: connection refused");
      clock.Advance(std::chrono::milliseconds(1));
    }
    clock.Advance(std::chrono::seconds(1));
    clilog::TickRepeats();
    clilog::Log("[relay] Registered");
    (void)QTest::qWaitFor([state] { return state->logsCopy().size() >= 3; }, 5000);
  }
  clilog::SetOutput({});
  clilog::SetClock(prevClock);
  std::fflush(stdout);
  ::dup2(savedStdout, 1);
  ::close(savedStdout);
  qInstallMessageHandler(nullptr);
  ASSERT_TRUE(installed);

  const std::string text = "Control read error: read udp 127.0.0.1:40000: connection refused";
  // The literal is split because a hex escape takes all the hex digits that follow it, and 599
  // would become part of the escape.
  const std::string counted = text + " (\xC3\x97" "599 in the last second)";
  const std::vector<logLine> logs = state->logsCopy();
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_EQ(logs[0].msg, text);
  EXPECT_EQ(logs[0].lvl, "error");
  EXPECT_EQ(logs[1].msg, counted);
  EXPECT_EQ(logs[1].lvl, "error") << "the count line is shown as its line is";
  EXPECT_EQ(logs[1].src, logs[0].src);
  EXPECT_EQ(logs[2].src, "relay");
  EXPECT_EQ(logs[2].msg, "Registered");

  const QList<QByteArray> fileLines = runLog().split('\n');
  ASSERT_EQ(fileLines.size(), 5);  // header, the three lines, nothing after the last line feed
  EXPECT_TRUE(fileLines[1].endsWith(QByteArray::fromStdString(" " + text)));
  EXPECT_TRUE(fileLines[2].endsWith(QByteArray::fromStdString(" " + counted)));
}

// Lines of one kind (one format, ever new addresses): the console and the run log both get the
// kind's first lines and one line that counts the rest, shown as its lines are.
TEST_F(LogPipe, AFloodOfOneKindReachesTheConsoleAndTheRunLogCapped) {
  static std::vector<std::unique_ptr<ConsoleState>> keep;  // as above: the reader never ends
  ConsoleState* state = keep.emplace_back(std::make_unique<ConsoleState>()).get();
  std::fflush(stdout);
  const int savedStdout = ::dup(1);
  FakeClock clock;
  const Clock* prevClock = clilog::SetClock(&clock);
  // Taken from the default settings, so the test follows a changed budget; the numbers below need
  // it to lie from 1 to 599.
  const std::size_t budget = clilog::RepeatsConfig{}.kind_budget;
  // Builds the text that line i of the flood must have, with the tag still in front. The parsed
  // lines hold the tag apart as the source, hence the prefix added in the comparisons.
  auto line = [](int i) {
    return clilog::Format("[RTP] ERROR: forward to 127.0.0.1:%d failed", 30000 + i);
  };

  const bool installed = installLogPipe(*state);
  if (installed) {
    for (int i = 0; i < 600; ++i) {
      clilog::Logf("[RTP] ERROR: forward to 127.0.0.1:%d failed", 30000 + i);
      clock.Advance(std::chrono::milliseconds(1));
    }
    clock.Advance(std::chrono::seconds(1));
    clilog::TickRepeats();
    (void)QTest::qWaitFor([&] { return state->logsCopy().size() >= budget + 1; }, 5000);
  }
  clilog::SetOutput({});
  clilog::SetClock(prevClock);
  std::fflush(stdout);
  ::dup2(savedStdout, 1);
  ::close(savedStdout);
  qInstallMessageHandler(nullptr);
  ASSERT_TRUE(installed);

  // The count line repeats the last line let through, number budget - 1 counted from 0, and counts
  // the other 600 - budget. A budget of 10 would give the line for port 30009 and 590 more.
  const std::string counted = line(static_cast<int>(budget) - 1) + " \xE2\x80\xA6 and " +
                              std::to_string(600 - budget) + " more like it in the last second";
  const std::vector<logLine> logs = state->logsCopy();
  ASSERT_EQ(logs.size(), budget + 1);
  for (std::size_t i = 0; i < budget; ++i) {
    EXPECT_EQ("[RTP] " + logs[i].msg, line(static_cast<int>(i))) << i;
  }
  EXPECT_EQ("[RTP] " + logs[budget].msg, counted);
  EXPECT_EQ(logs[budget].lvl, "error") << "the count line is shown as its lines are";
  EXPECT_EQ(logs[budget].src, "RTP");

  const QList<QByteArray> fileLines = runLog().split('\n');
  // The header, the budget lines and the count line make budget + 2, and the split adds an empty
  // piece after the last line feed. The header also shifts the indexes: the count line is
  // logs[budget] but fileLines[budget + 1].
  ASSERT_EQ(static_cast<std::size_t>(fileLines.size()), budget + 3);  // header ... last line feed
  EXPECT_TRUE(fileLines[1].endsWith(QByteArray::fromStdString(" " + line(0))));
  EXPECT_TRUE(fileLines[budget + 1].endsWith(QByteArray::fromStdString(" " + counted)));
}

}  // namespace
}  // namespace quibo::gui

#endif  // !_WIN32
