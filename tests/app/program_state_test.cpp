// The built program started on bad local state, each case in a fresh configuration: what it
// says (run log, standard error), and that the user's files keep their bytes and folders their
// modes.
// POSIX file modes and owners throughout: not part of the Windows build.
#ifndef _WIN32
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

namespace program_state_test {
namespace {

constexpr char kFifthLine[] = "[relay] role=";
// credentials.json and config.json cut short, as a crash during a write leaves them.
constexpr char kTruncatedConfig[] =
    R"({"servers":[{"name":"lab","url":"https://lab.example"}],"active_server":"la)";
constexpr char kLabCreds[] =
    R"({"servers":{"lab":{"access_token":"a1","user_email":"ops@example.com"}}})";
constexpr char kTruncatedCreds[] = R"({"servers":{"Default":{"access_token":"a1","user_em)";

unsigned modeOf(const QString& path) {
  struct stat st {};
  if (::stat(QFile::encodeName(path).constData(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

QByteArray readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<absent>");
}

struct ProgramState : ::testing::Test {
  QTemporaryDir tmp;

  QString xdgOverride;  // another per-user folder than the temporary one
  QString xdg() const { return xdgOverride.isEmpty() ? tmp.path() + "/xdg" : xdgOverride; }
  QString quibo() const { return xdg() + "/quibo"; }  // role file and run log
  QString cfg() const { return tmp.path() + "/cfg"; }  // QUIBO_CONFIG_DIR
  QString logPath() const { return quibo() + "/quibo-gui.log"; }

  void write(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(data);
  }

  struct Run {
    QByteArray log;     // the run log, "<absent>" when none was written
    QByteArray errText;  // what reached the terminal (standard error)
  };

  // Starts the program, waits until `done` holds for its run log and standard error (by
  // default: the fifth start-up line is in the run log), then stops it.
  Run run(const std::function<bool(const Run&)>& done = nullptr) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"QT_SCALE_FACTOR", "QUIBO_GUI_PREVIEW", "QUIBO_GUI_DEBUG_LAYOUT",
                             "QUIBO_GUI_EXIT_AFTER_FIRST_PAINT"}) {
      env.remove(QString::fromLatin1(name));
    }
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), xdg());
    env.insert(QStringLiteral("QUIBO_CONFIG_DIR"), cfg());
    env.insert(QStringLiteral("QUIBO_NO_KEYRING"), QStringLiteral("1"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    QProcess p;
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(tmp.path());
    p.start(QStringLiteral(QUIBO_GUI_EXE), {});
    EXPECT_TRUE(p.waitForStarted(10000));
    Run r;
    auto finished = [&] {
      r.log = readFile(logPath());
      r.errText += p.readAllStandardError();
      if (done) return done(r);
      return r.log.contains(kFifthLine);
    };
    const bool ok = QTest::qWaitFor([&] { return p.state() == QProcess::NotRunning || finished(); },
                                    30000);
    EXPECT_TRUE(ok) << "errText: " << r.errText.toStdString() << "\nlog: " << r.log.toStdString();
    EXPECT_EQ(p.state(), QProcess::Running) << "the program ended by itself: " << r.errText.toStdString();
    p.kill();
    p.waitForFinished(10000);
    r.errText += p.readAllStandardError();
    r.log = readFile(logPath());
    return r;
  }
};

TEST_F(ProgramState, UnreadableFilesAreSaidAndKeepTheirBytes) {
  struct Case {
    const char* name;
    std::vector<std::pair<QString, QByteArray>> files;  // path below tmp -> content
    std::vector<std::string> lines;                     // in the run log and on errText
    std::vector<std::string> notInLog;
  };
  const std::vector<Case> cases = {
      {"truncated config.json naming lab",
       {{"cfg/config.json", kTruncatedConfig}, {"cfg/credentials.json", kLabCreds}},
       {"[cfg] config.json could not be read: parse config.json: ",
        "; using defaults, file left unchanged"},
       {"no stored credential"}},
      {"truncated credentials.json",
       {{"cfg/credentials.json", kTruncatedCreds}},
       {"[auth] stored credential could not be read: parse ",
        "credentials.json: ", "; signed out, file left unchanged"},
       {"no stored credential"}},
      {"garbage role file",
       {{"xdg/quibo/role", "drone\n\x01\x02"}},
       {"[app] role file ", R"(quibo/role holds "drone\n\x01\x02", not "client" or "proxy"; )"
                            "showing the role screen"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QDir(tmp.path()).removeRecursively();
    QDir().mkpath(tmp.path());
    for (const auto& [rel, data] : c.files) write(tmp.path() + "/" + rel, data);
    const Run r = run();
    for (const std::string& want : c.lines) {
      EXPECT_TRUE(r.log.contains(want.c_str())) << want << "\nlog:\n" << r.log.toStdString();
      EXPECT_TRUE(r.errText.contains(want.c_str())) << want << "\nstderr:\n" << r.errText.toStdString();
    }
    // One line each, not one per reader of the file.
    EXPECT_EQ(r.log.count(c.lines.front().c_str()), 1) << r.log.toStdString();
    for (const std::string& not_wanted : c.notInLog) {
      EXPECT_FALSE(r.log.contains(not_wanted.c_str())) << not_wanted << "\n" << r.log.toStdString();
    }
    for (const auto& [rel, data] : c.files) {
      EXPECT_EQ(readFile(tmp.path() + "/" + rel), data) << rel.toStdString() << " was changed";
      EXPECT_FALSE(QFile::exists(tmp.path() + "/" + rel + ".bad")) << "nothing was written yet";
    }
    EXPECT_EQ(modeOf(logPath()), 0600u) << "the run log holds the user's e-mail address";
  }
}

TEST_F(ProgramState, ExistingFoldersKeepTheirModes) {
  QDir().mkpath(quibo());
  QDir().mkpath(cfg());
  write(quibo() + "/role", "client");
  ASSERT_EQ(::chmod(QFile::encodeName(quibo()).constData(), 0555), 0);
  ASSERT_EQ(::chmod(QFile::encodeName(cfg()).constData(), 0555), 0);
  const Run r = run([](const Run& now) {
    // As root the folder is writable anyway and the log appears; otherwise the program says
    // on standard error that it keeps none.
    return now.log.contains(kFifthLine) || now.errText.contains("could not be written");
  });
  EXPECT_EQ(modeOf(quibo()), 0555u);
  EXPECT_EQ(modeOf(cfg()), 0555u);
  EXPECT_EQ(readFile(quibo() + "/role"), QByteArray("client"));
  if (::geteuid() != 0) {
    EXPECT_TRUE(r.errText.contains("[app] run log ")) << r.errText.toStdString();
    EXPECT_TRUE(r.errText.contains("could not be written: Permission denied; this run keeps no log"))
        << r.errText.toStdString();
  } else {
    EXPECT_EQ(modeOf(logPath()), 0600u);
  }
  ::chmod(QFile::encodeName(quibo()).constData(), 0755);
  ::chmod(QFile::encodeName(cfg()).constData(), 0755);
}

// Where the run log's folder should be stands a file: no log can be written, which root
// cannot write past either. The terminal hears of it, the role file is not replaced.
TEST_F(ProgramState, NoRunLogIsSaidOnStandardError) {
  write(xdg() + "/quibo", "not a folder");
  const Run r = run([](const Run& now) { return now.errText.contains("this run keeps no log"); });
  EXPECT_TRUE(r.errText.contains("[app] run log " + QFile::encodeName(logPath()) + " could not be written: "))
      << r.errText.toStdString();
  EXPECT_EQ(readFile(xdg() + "/quibo"), QByteArray("not a folder"));
}

TEST_F(ProgramState, AFolderOwnedByAnotherUserIsSaid) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "runs as root, which writes into any user's folder; the case needs a "
                    "user that is not the folder's owner";
  }
  // The per-user folder is "/", root's: its quibo folder cannot be made.
  ASSERT_FALSE(QFileInfo(QStringLiteral("/")).isWritable());
  xdgOverride = QStringLiteral("/");
  const Run r = run([](const Run& now) { return now.errText.contains("this run keeps no log"); });
  EXPECT_TRUE(r.errText.contains("could not be written")) << r.errText.toStdString();
}

}  // namespace
}  // namespace program_state_test
#endif  // _WIN32
