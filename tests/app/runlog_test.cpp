#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "quibo-gui/runlog.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace quibo::gui {

// Test fixtures that open the run log go through here: it also takes over standard error,
// which is handed back afterwards.
class RunLogDir : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp.isValid());
    savedXdg = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", tmp.path().toUtf8());
#ifndef _WIN32
    std::fflush(stderr);
    savedStderr = ::dup(2);
#endif
    closeLogFile();
  }

  void TearDown() override {
    closeLogFile();
#ifndef _WIN32
    std::fflush(stderr);
    ::dup2(savedStderr, 2);
    ::close(savedStderr);
#endif
    qputenv("XDG_CONFIG_HOME", savedXdg);
  }

  QString logDir() const { return tmp.path() + "/quibo"; }

  static QByteArray read(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return "<missing>";
    return f.readAll();
  }

  static void write(const QString& path, const QByteArray& data) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
  }

  QTemporaryDir tmp;
  QByteArray savedXdg;
  int savedStderr = -1;
};

namespace {

std::string header(const char* version, const char* build) {
  return std::string("=== quibo-gui ") + version + " build " + build + " (" + buildOS() + "/" +
         buildArch() + ") session start ===\n";
}

TEST(BuildNames, AreTheBuildsOwn) {
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_STREQ(buildOS(), "linux");
  EXPECT_STREQ(buildArch(), "amd64");
#else
  GTEST_SKIP() << "checked on linux/amd64 builds";
#endif
}

TEST_F(RunLogDir, PathIsInThePerUserConfigFolder) {
  EXPECT_EQ(QDir::fromNativeSeparators(QString::fromStdString(logFilePath())),
            logDir() + "/quibo-gui.log");
  qputenv("XDG_CONFIG_HOME", "relative/dir");
  EXPECT_EQ(logFilePath(), "");
  openLogFile("1.0", "1");
  EXPECT_EQ(openLogFilePath(), "");
  writeLogLine("goes nowhere");  // no file, no harm
}

TEST_F(RunLogDir, SecondRunKeepsTheFirstAsPrev) {
  openLogFile("0.1.43", "52");
  ASSERT_FALSE(openLogFilePath().empty());
  writeLogLine("first run line");
  std::fprintf(stderr, "a crash report\n");
  std::fflush(stderr);
  closeLogFile();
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

TEST_F(RunLogDir, MissingFolderIsCreated) {
  ASSERT_FALSE(QDir(logDir()).exists());
  openLogFile();
  EXPECT_TRUE(QDir(logDir()).exists());
  closeLogFile();
  EXPECT_EQ(read(logDir() + "/quibo-gui.log").toStdString(), header("0.0.0-dev", "dev"));
}

}  // namespace
}  // namespace quibo::gui
