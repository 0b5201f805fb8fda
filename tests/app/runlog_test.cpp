/*
 * Writes real run logs into a temporary folder and compares their bytes, to check where the log
 * goes, how one run's log becomes the .prev copy, what the size cap does and what happens when a
 * file or folder is in the way. RunLogDir points the per-user folder at the temporary one and
 * keeps a duplicate of standard error, because an open log takes over descriptor 2. A run in these
 * tests is openLogFile(), some lines, then closeLogFile() or endRun(); contents are read back
 * after that.
 */
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "quibo-gui/shell/logredirect.h"
#include "quibo-gui/shell/runlog.h"
#include "support/private_file.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace quibo::gui {
namespace {
#ifdef _WIN32
// Returns a second descriptor for the same open file, or -1 on failure; the caller closes it.
int dupFd(int fd) { return ::_dup(fd); }
// The target comes first here, the other way round from dup2(), which closes whatever fd referred
// to before.
void pointFdAt(int fd, int saved) { ::_dup2(saved, fd); }
void closeFd(int fd) { ::_close(fd); }
#else
int dupFd(int fd) { return ::dup(fd); }
void pointFdAt(int fd, int saved) { ::dup2(saved, fd); }
void closeFd(int fd) { ::close(fd); }
#endif
}  // namespace

// Test fixtures that open the run log go through here: it also takes over standard error,
// which is handed back afterwards.
class RunLogDir : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp.isValid());
    savedXdg = qgetenv("XDG_CONFIG_HOME");
    // Both variables are set on every system, so logDir() holds on each and the user's own log
    // stays out of the tests.
    qputenv("XDG_CONFIG_HOME", tmp.path().toUtf8());
    savedAppData = qgetenv("APPDATA");  // the per-user folder on Windows
    qputenv("APPDATA", QDir::toNativeSeparators(tmp.path()).toUtf8());
    // Text still buffered belongs to the old standard error, so it goes out first. The log is
    // state of the whole process, hence the close below for one left open by an earlier test.
    std::fflush(stderr);
    savedStderr = dupFd(2);
    closeLogFile();
  }

  // endRun() has to come before closeFd(), as it needs the saved descriptor. The temporary folder
  // is deleted later, with the fixture, and Windows can't normally delete a file that is still
  // open.
  void TearDown() override {
    closeLogFile();
    endRun();
    closeFd(savedStderr);
    qputenv("XDG_CONFIG_HOME", savedXdg);
    qputenv("APPDATA", savedAppData);
  }

  // What the end of the process does to the log: closed, standard error given back (on
  // Windows a log still open there could not be moved aside by the next run).
  void endRun() {
    closeLogFile();
    // Flushed before descriptor 2 is switched, so buffered text doesn't end up on the test
    // program's own standard error. savedStderr stays open, so TearDown() can call this again
    // after a test did.
    std::fflush(stderr);
    pointFdAt(2, savedStderr);
  }

  QString logDir() const { return tmp.path() + "/quibo"; }

  // A file that can't be opened reads as <missing>, which keeps it apart from an empty one.
  static QByteArray read(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return "<missing>";
    return f.readAll();
  }

  // ASSERT_TRUE returns from this function only, so after a failure the calling test goes on.
  static void write(const QString& path, const QByteArray& data) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
  }

  QTemporaryDir tmp;
  QByteArray savedXdg;
  QByteArray savedAppData;
  int savedStderr = -1;
};

namespace {

// For 0.1.43 and 52 on linux/amd64: "=== quibo-gui 0.1.43 build 52 (linux/amd64) session start
// ===" and a newline. It counts towards the cap, so the tests add their caps to its length.
std::string header(const char* version, const char* build) {
  return std::string("=== quibo-gui ") + version + " build " + build + " (" + buildOS() + "/" +
         buildArch() + ") session start ===\n";
}

TEST(BuildNames, AreTheBuildsOwn) {
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_STREQ(buildOS(), "linux");
  EXPECT_STREQ(buildArch(), "amd64");
#elif defined(_WIN32) && defined(__x86_64__)
  EXPECT_STREQ(buildOS(), "windows");
  EXPECT_STREQ(buildArch(), "amd64");
#else
  GTEST_SKIP() << "checked on linux/amd64 and windows/amd64 builds";
#endif
}

TEST_F(RunLogDir, PathIsInThePerUserConfigFolder) {
  EXPECT_EQ(QDir::fromNativeSeparators(QString::fromStdString(logFilePath())),
            logDir() + "/quibo-gui.log");
#ifdef _WIN32
  qunsetenv("APPDATA");
#else
  qputenv("XDG_CONFIG_HOME", "relative/dir");
#endif
  // With the base folder unset or relative there is no path, and opening must leave no log open.
  EXPECT_EQ(logFilePath(), "");
  openLogFile("1.0", "1");
  EXPECT_EQ(openLogFilePath(), "");
  writeLogLine("goes nowhere");  // no file, no harm
}

TEST_F(RunLogDir, SecondRunKeepsTheFirstAsPrev) {
  openLogFile("0.1.43", "52");
  ASSERT_FALSE(openLogFilePath().empty());
  writeLogLine("first run line");
  // Text sent straight to stderr has to land in the same file, after the line logged before it.
  std::fprintf(stderr, "a crash report\n");
  std::fflush(stderr);
  endRun();
  EXPECT_EQ(read(logDir() + "/quibo-gui.log").toStdString(),
            header("0.1.43", "52") + "first run line\na crash report\n");

  openLogFile("0.1.43", "53");
  writeLogLine("second run line");
  closeLogFile();
  EXPECT_EQ(read(logDir() + "/quibo-gui.log").toStdString(),
            header("0.1.43", "53") + "second run line\n");
  EXPECT_EQ(read(logDir() + "/quibo-gui.log.prev").toStdString(),
            header("0.1.43", "52") + "first run line\na crash report\n");
}

// With .prev blocked, the run falls back to a log named after its process: quibo-gui.4711.log for
// process 4711. The file it could not move keeps its bytes.
TEST_F(RunLogDir, ALogThatCannotBeMovedAsideIsNeverTruncated) {
  // The ".prev" name is taken by a folder that a rename cannot replace, as a second instance
  // finds it while the first still writes its log.
  ASSERT_TRUE(QDir().mkpath(logDir() + "/quibo-gui.log.prev/keep"));
  write(logDir() + "/quibo-gui.log", "=== the other instance ===\nits line\n");

  openLogFile("0.1.43", "52");
  const QString own = logDir() + QStringLiteral("/quibo-gui.%1.log").arg(QCoreApplication::applicationPid());
  EXPECT_EQ(QDir::fromNativeSeparators(QString::fromStdString(openLogFilePath())), own);
  writeLogLine("this run");
  closeLogFile();

  EXPECT_EQ(read(logDir() + "/quibo-gui.log"), "=== the other instance ===\nits line\n");
  EXPECT_EQ(read(own).toStdString(), header("0.1.43", "52") + "this run\n");
}

TEST_F(RunLogDir, AFullLogMovesAsideAndANewOneStartsWithTheHeader) {
  const std::string h = header("0.1.43", "52");
  struct capCase {
    const char* name;
    std::uint64_t cap;
    std::vector<std::string> lines;
    std::string current, prev;  // after the header
  };
  const std::string longLine(100, 'x');
  const capCase cases[] = {
      {"under the cap nothing moves", h.size() + 100, {"line 0", "line 1", "line 2"},
       "line 0\nline 1\nline 2\n", "<missing>"},
      {"a line that would pass the cap goes to a new file; the one copy kept is the last full one",
       h.size() + 21, {"line 0", "line 1", "line 2", "line 3", "line 4", "line 5", "line 6"},
       "line 6\n", "line 3\nline 4\nline 5\n"},
      {"a line exactly at the cap stays", h.size() + 14, {"line 0", "line 1", "line 2"},
       "line 2\n", "line 0\nline 1\n"},
      {"a line longer than the cap is written whole, in a file of its own", h.size() + 10,
       {"line 0", longLine, "line 1"}, "line 1\n", longLine + "\n"},
  };
  for (const capCase& c : cases) {
    // Files of the case before must go, or opening would move its log to .prev and spoil the
    // <missing> check.
    QFile::remove(logDir() + "/quibo-gui.log");
    QFile::remove(logDir() + "/quibo-gui.log.prev");
    openLogFile("0.1.43", "52", kRunLogName, RunLogConfig{c.cap});
    ASSERT_FALSE(openLogFilePath().empty()) << c.name;
    for (const std::string& l : c.lines) writeLogLine(l);
    endRun();
    const QByteArray current = read(logDir() + "/quibo-gui.log");
    const QByteArray prev = read(logDir() + "/quibo-gui.log.prev");
    EXPECT_EQ(current.toStdString(), h + c.current) << c.name;
    // The marker for a missing copy is compared bare, as no header precedes it.
    EXPECT_EQ(prev.toStdString(), c.prev == "<missing>" ? c.prev : h + c.prev) << c.name;
  }
}

TEST_F(RunLogDir, AfterTheMoveStandardErrorAndThePrivacyGoOnInTheNewFile) {
  const std::string h = header("0.1.43", "52");
  // The room is 40 bytes: the first line takes 25 and the report 9, so the next 26 don't fit.
  openLogFile("0.1.43", "52", kRunLogName, RunLogConfig{h.size() + 40});
  const std::string path = openLogFilePath();
  writeLogLine("a line of the first part");
  std::fprintf(stderr, "a report\n");
  std::fflush(stderr);
  writeLogLine("a line of the second part");  // 26 bytes: the first part is full
  // A descriptor follows its file through a rename, so unless it is pointed at the new file this
  // report would land in .prev.
  std::fprintf(stderr, "a crash report\n");
  std::fflush(stderr);
  EXPECT_EQ(openLogFilePath(), path) << "the same name goes on";
  EXPECT_EQ(testsupport::OthersWithAccess(path), "");
  EXPECT_EQ(testsupport::OthersWithAccess(path + ".prev"), "");
  endRun();
  EXPECT_EQ(read(logDir() + "/quibo-gui.log").toStdString(),
            h + "a line of the second part\na crash report\n");
  EXPECT_EQ(read(logDir() + "/quibo-gui.log.prev").toStdString(),
            h + "a line of the first part\na report\n");

  // The next start keeps this run's last part as the copy, as ever.
  openLogFile("0.1.43", "53");
  closeLogFile();
  // Only one copy is kept, so the first part of that run is gone by now.
  EXPECT_EQ(read(logDir() + "/quibo-gui.log.prev").toStdString(),
            h + "a line of the second part\na crash report\n");
}

#ifdef _WIN32
// The log may hold server names and addresses: on Windows it is the user's alone.
TEST_F(RunLogDir, LogIsForTheUserAlone) {
  openLogFile("0.1.43", "52");
  ASSERT_FALSE(openLogFilePath().empty());
  writeLogLine("a line");
  // Taken while the log is open, since openLogFilePath() speaks of the open log.
  const std::string path = openLogFilePath();
  closeLogFile();
  EXPECT_EQ(testsupport::OthersWithAccess(path), "");
  EXPECT_EQ(read(logDir() + "/quibo-gui.log").toStdString(), header("0.1.43", "52") + "a line\n");
}
#endif

// Another instance's log is never truncated by an exclusive create (msvcrt ignores fopen's "x").
TEST(CreateLogFile, ExclusiveCreateLeavesAnExistingFileAlone) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const std::string path = QDir::toNativeSeparators(tmp.filePath("quibo-gui.log")).toStdString();
  std::FILE* first = detail::createLogFile(path, true);
  ASSERT_NE(first, nullptr);
  std::fputs("theirs\n", first);
  std::fclose(first);

  // Closed before the check, so that an unexpected success doesn't leave the file open.
  std::FILE* second = detail::createLogFile(path, true);
  if (second != nullptr) std::fclose(second);
  EXPECT_EQ(second, nullptr);
  QFile f(QString::fromStdString(path));
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), "theirs\n");
  // Closed so that the same QFile can be opened again below and doesn't hold the file while it is
  // replaced.
  f.close();

  std::FILE* replaced = detail::createLogFile(path, false);
  ASSERT_NE(replaced, nullptr);
  // Shorter than the old text on purpose of the check below: without truncation the file would
  // read "mine", then a leftover "s".
  std::fputs("mine\n", replaced);
  std::fclose(replaced);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), "mine\n");
}

TEST_F(RunLogDir, MissingFolderIsCreated) {
  // SetUp() makes only the temporary folder, so the quibo folder inside it has to come from
  // openLogFile().
  ASSERT_FALSE(QDir(logDir()).exists());
  openLogFile();
  EXPECT_TRUE(QDir(logDir()).exists());
  closeLogFile();
  // Called without arguments, openLogFile() puts its default version and build in the header.
  EXPECT_EQ(read(logDir() + "/quibo-gui.log").toStdString(), header("0.0.0-dev", "dev"));
}

}  // namespace
}  // namespace quibo::gui
