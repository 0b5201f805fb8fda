// The built program, started as a user would, in a temporary configuration of its own.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QRect>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include "quibo-gui/kit/fitscale.h"
#include "quibo-gui/shell/runlog.h"
#include "support/linux_peer.h"
#include "support/tools.h"

namespace program_test {
namespace {

using quibo::testsupport::RunTool;

constexpr char kFifthLine[] = "[relay] role=";

struct Program : ::testing::Test {
  QTemporaryDir tmp;

  QString logPath() const { return tmp.path() + "/xdg/quibo/quibo-gui.log"; }
  QString previewLogPath() const { return tmp.path() + "/xdg/quibo/quibo-gui.preview.log"; }

  QProcessEnvironment environment(const QString& preview, bool debugLayout) const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"QT_SCALE_FACTOR", "QUIBO_GUI_PREVIEW", "QUIBO_GUI_DEBUG_LAYOUT",
                             "QUIBO_GUI_EXIT_AFTER_FIRST_PAINT"}) {
      env.remove(QString::fromLatin1(name));
    }
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), tmp.path() + "/xdg");
    env.insert(QStringLiteral("APPDATA"), QDir::toNativeSeparators(tmp.path() + "/xdg"));  // Windows
    env.insert(QStringLiteral("QUIBO_CONFIG_DIR"), tmp.path() + "/cfg");
    env.insert(QStringLiteral("QUIBO_NO_KEYRING"), QStringLiteral("1"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    if (!preview.isEmpty()) env.insert(QStringLiteral("QUIBO_GUI_PREVIEW"), preview);
    if (debugLayout) env.insert(QStringLiteral("QUIBO_GUI_DEBUG_LAYOUT"), QStringLiteral("1"));
    return env;
  }

  static QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }

  // Runs `sh -c script <its run log> arg <the program>...` under xvfb-run on a screen of this size,
  // the program drawing there, its configuration in home (its run log, home/xdg/quibo/log, is
  // quibo-gui.preview.log for a preview, which QUIBO_GUI_PREVIEW in env asks for). The
  // script shifts its first two arguments off and starts the program with "$@". xvfb-run, the
  // shell and the X tools are Linux programs, also under wine.
  static quibo::testsupport::ToolResult onXvfb(QSize screen, const QString& home, const QString& script,
                                               const QString& arg, const QList<QPair<QString, QString>>& extra,
                                               const QString& log = QStringLiteral("quibo-gui.log")) {
    using namespace quibo::testsupport;
    QList<QPair<QString, QString>> env;
    for (const char* name : {"QT_SCALE_FACTOR", "QUIBO_GUI_PREVIEW", "QUIBO_GUI_DEBUG_LAYOUT",
                             "QUIBO_GUI_EXIT_AFTER_FIRST_PAINT"}) {
      env.append({QString::fromLatin1(name), QString()});
    }
    env.append({QStringLiteral("XDG_CONFIG_HOME"), home + "/xdg"});
    env.append({QStringLiteral("APPDATA"), QDir::toNativeSeparators(home + "/xdg")});  // Windows
    env.append({QStringLiteral("QUIBO_CONFIG_DIR"), home + "/cfg"});
    env.append({QStringLiteral("QUIBO_NO_KEYRING"), QStringLiteral("1")});
    env.append({QStringLiteral("QT_QPA_PLATFORM"), NativeQtPlatform()});
    env.append(extra);
    QString error;
    const QStringList program = LinuxCommandOf(QStringLiteral(QUIBO_GUI_EXE), env, home, &error);
    ToolResult r;
    if (program.isEmpty()) {
      r.err = error.toUtf8();
      return r;
    }
    QStringList args{QStringLiteral("-a"), QStringLiteral("-s"),
                     QStringLiteral("-screen 0 %1x%2x24").arg(screen.width()).arg(screen.height()),
                     QStringLiteral("sh"), QStringLiteral("-c"), script, QStringLiteral("sh"),
                     LinuxPathOf(home) + "/xdg/quibo/" + log, arg};
    return RunTool(QStringLiteral("xvfb-run"), args + program, {}, 90000);
  }

  // Starts the program, waits for its five start-up lines in the run log (a preview's own log
  // for a preview), then stops it. Returns what it wrote on standard error.
  QByteArray runUntilStarted(const QString& preview, bool debugLayout = false) {
    const QString log = preview.isEmpty() ? logPath() : previewLogPath();
    // The log of an earlier run holds the same lines; wait for a new file.
    const QByteArray before = readFile(log);
    // The program moves an earlier log to .prev, and on Windows a file that is open, even for
    // reading, cannot be moved: until the move is seen, only look at the folder.
    const QString prev = log + ".prev";
    const bool moving = QFile::exists(log);
    if (moving) QFile::remove(prev);
    QProcess p;
    p.setProcessEnvironment(environment(preview, debugLayout));
    p.setWorkingDirectory(tmp.path());
    p.start(QStringLiteral(QUIBO_GUI_EXE), {});
    EXPECT_TRUE(p.waitForStarted(10000));
    const bool started = QTest::qWaitFor(
        [&] {
          if (p.state() == QProcess::NotRunning) return true;
          if (moving && !QFile::exists(prev)) return false;
          const QByteArray now = readFile(log);
          return now != before && now.contains(kFifthLine);
        },
        30000);
    EXPECT_TRUE(started) << "no start-up lines in " << log.toStdString() << "; the folder holds "
                         << QDir(QFileInfo(log).path()).entryList(QDir::Files).join(' ').toStdString();
    EXPECT_EQ(p.state(), QProcess::Running) << "the program ended by itself";
    p.kill();
    p.waitForFinished(10000);
    // A killed program may let go of its files a moment after it is reported ended (seen under
    // wine); the next run must find the log free to move aside, as after a normal end.
    EXPECT_TRUE(waitUntilMovable(log)) << "the ended program still holds its log";
    return p.readAllStandardError();
  }

  // True once the file can be renamed (it is put back), or is absent.
  static bool waitUntilMovable(const QString& path) {
    return QTest::qWaitFor(
        [&] {
          if (!QFile::exists(path)) return true;
          const QString aside = path + ".moved";
          if (!QFile::rename(path, aside)) return false;
          return QFile::rename(aside, path);
        },
        30000);
  }
};

TEST_F(Program, SecondRunKeepsTheFirstAsPrev) {
  ASSERT_TRUE(tmp.isValid());
  runUntilStarted(QString());
  // The second run is told apart by its role.
  ASSERT_TRUE(QDir().mkpath(tmp.path() + "/xdg/quibo"));
  QFile role(tmp.path() + "/xdg/quibo/role");
  ASSERT_TRUE(role.open(QIODevice::WriteOnly));
  role.write("client\n");
  role.close();
  runUntilStarted(QString());

  const QByteArray current = readFile(logPath());
  const QByteArray prev = readFile(logPath() + ".prev");
  const QByteArray header = QByteArray("=== quibo-gui 0.1.43 build 52 (") + quibo::gui::buildOS() +
                            "/" + quibo::gui::buildArch() + ") session start ===\n";
  EXPECT_TRUE(current.startsWith(header)) << current.left(200).toStdString();
  EXPECT_TRUE(prev.startsWith(header)) << prev.left(200).toStdString();
  EXPECT_EQ(current.count("session start"), 1);
  EXPECT_EQ(prev.count("session start"), 1);
  EXPECT_TRUE(current.contains("[relay] role=client \xc2\xb7 signedout")) << current.toStdString();
  EXPECT_TRUE(prev.contains("[relay] role= \xc2\xb7 signedout")) << prev.toStdString();
  EXPECT_FALSE(prev.contains("role=client"));

  // The five start-up lines, in order, each with its date and time.
  const char* lines[] = {"[app] quibo-relay 0.1.43 build 52 (", "[auth] ", "[cfg] control server = ",
                         "[cfg] log file = ", kFifthLine};
  qsizetype at = 0;
  for (const char* want : lines) {
    const qsizetype i = current.indexOf(want, at);
    ASSERT_GE(i, 0) << want << "\n" << current.toStdString();
    const qsizetype lineStart = current.lastIndexOf('\n', i) + 1;
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{6} \\["))
                    .match(QString::fromUtf8(current.mid(lineStart, 28)))
                    .hasMatch())
        << current.mid(lineStart, 60).toStdString();
    at = i;
  }
}

// A preview shows sample states: its lines go to a log of its own, and the user's run log (and
// the one kept before it) stay as they were.
TEST_F(Program, PreviewRunLeavesTheRunLogAlone) {
  ASSERT_TRUE(tmp.isValid());
  runUntilStarted(QString());
  const QByteArray own = readFile(logPath());
  ASSERT_TRUE(own.contains(kFifthLine));

  runUntilStarted(QStringLiteral("relaying"));
  EXPECT_EQ(readFile(logPath()), own) << "the preview wrote over the run log";
  EXPECT_FALSE(QFile::exists(logPath() + ".prev")) << "the preview moved the run log aside";
  const QByteArray preview = readFile(previewLogPath());
  EXPECT_TRUE(preview.contains("session start")) << preview.toStdString();
  EXPECT_TRUE(preview.contains("[relay] role=client \xc2\xb7 relaying")) << preview.toStdString();
  const qsizetype at = preview.indexOf("[cfg] log file = ");
  ASSERT_GE(at, 0) << preview.toStdString();
  const QByteArray line = preview.mid(at, preview.indexOf('\n', at) - at).trimmed();
  EXPECT_TRUE(line.endsWith("quibo-gui.preview.log")) << line.toStdString();
}

TEST_F(Program, StoredTokensAndRoleStartSignedIn) {
  ASSERT_TRUE(tmp.isValid());
  ASSERT_TRUE(QDir().mkpath(tmp.path() + "/cfg"));
  ASSERT_TRUE(QDir().mkpath(tmp.path() + "/xdg/quibo"));
  QFile creds(tmp.path() + "/cfg/credentials.json");
  ASSERT_TRUE(creds.open(QIODevice::WriteOnly));
  creds.write(R"({"servers":{"Default":{"access_token":"a1","user_email":"ops@example.com"}}})");
  creds.close();
  QFile role(tmp.path() + "/xdg/quibo/role");
  ASSERT_TRUE(role.open(QIODevice::WriteOnly));
  role.write("proxy\n");
  role.close();

  runUntilStarted(QString());
  const QByteArray log = readFile(logPath());
  EXPECT_TRUE(log.contains("[auth] device authorized \xc2\xb7 ops@example.com")) << log.toStdString();
  EXPECT_TRUE(log.contains("[relay] role=proxy \xc2\xb7 idle")) << log.toStdString();
}

TEST_F(Program, DebugLayoutDumpGoesToStandardError) {
  ASSERT_TRUE(tmp.isValid());
  const QByteArray err = runUntilStarted(QStringLiteral("relaying"), true);
  QStringList dump;
  // trimmed: Windows writes standard error with CR LF line ends.
  for (const QByteArray& line : err.split('\n')) {
    if (line.startsWith("DEBUG-LAYOUT")) dump << QString::fromUtf8(line.trimmed());
  }
  ASSERT_EQ(dump.size(), 9) << err.toStdString();
  // The scale that fits the shell onto the primary screen: "1" where the size is unknown.
  const QString scale = QRegularExpression::escape(QString::fromStdString(quibo::gui::fitScale()));
  EXPECT_TRUE(QRegularExpression(
                  QStringLiteral("^DEBUG-LAYOUT fitHeight=\\d+\\.\\d windowLogicalH=\\d+\\.\\d scale=") + scale + "$")
                  .match(dump[0])
                  .hasMatch())
      << dump[0].toStdString();
  const char* rows[] = {"tabBar",      "roleStrip",   "deploymentSelect", "statusPanel",
                        "pathStrip",   "relayConfig", "serverBar",        "accountBlock"};
  for (int i = 0; i < 8; ++i) {
    const QString want = QStringLiteral("^DEBUG-LAYOUT row %1 minW=\\d+\\.\\d \\(panel=462, inner=426\\)$")
                             .arg(QString::fromLatin1(rows[i]).leftJustified(16));
    EXPECT_TRUE(QRegularExpression(want).match(dump[i + 1]).hasMatch()) << dump[i + 1].toStdString();
  }
  // The dump comes before the run log takes standard error over.
  EXPECT_FALSE(readFile(logPath()).contains("DEBUG-LAYOUT"));
}

TEST_F(Program, StartsOnARealXServer) {
  QUIBO_REQUIRE_TOOL("xvfb-run");
  QUIBO_REQUIRE_TOOL("import");
  ASSERT_TRUE(tmp.isValid());
  const QString shot = tmp.path() + "/screen.png";
  const QString script = QStringLiteral(
                             "log=$1 shot=$2\n"
                             "shift 2\n"
                             "\"$@\" & pid=$!\n"
                             "i=0\n"
                             "while [ $i -lt 300 ] && ! grep -qF '%1' \"$log\" 2>/dev/null; do sleep 0.1; i=$((i+1)); done\n"
                             "sleep 1\n"
                             "import -window root \"$shot\"; rc=$?\n"
                             "kill $pid\n"
                             "exit $rc\n")
                             .arg(QString::fromLatin1(kFifthLine));
  const auto r = onXvfb(QSize(1600, 1000), tmp.path(), script, quibo::testsupport::LinuxPathOf(shot), {});
  EXPECT_EQ(r.exit_code, 0) << "xvfb-run failed or did not end: " << r.err.toStdString();
  EXPECT_TRUE(readFile(logPath()).contains(kFifthLine));

  const QImage img(shot);
  ASSERT_FALSE(img.isNull()) << "no screenshot";
  EXPECT_EQ(img.size(), QSize(1600, 1000));
  // The role screen, 1326 x 720, centred: its empty top left corner shows the app background;
  // outside it the bare root window stays black.
  EXPECT_EQ(img.pixelColor(137 + 20, 140 + 20).rgb(), QColor(0x13, 0x13, 0x18).rgb());
  EXPECT_EQ(img.pixelColor(5, 5).rgb(), QColor(0, 0, 0).rgb());
  QDir().mkpath(QStringLiteral(QUIBO_ARTIFACT_DIR));
  EXPECT_TRUE(img.save(QStringLiteral(QUIBO_ARTIFACT_DIR "/xvfb_role_screen.png")));
}

// A laptop screen, no window manager: the signed-in shell of either role, titled as Qt's own
// -qwindowtitle says, lies wholly on the screen.
// The program started on a real X server (Xvfb, no window manager) of the given size, its
// window's rectangle as the X server has it.
QRect windowOnXvfb(const char* role, QSize screen, const QString& windowArea) {
  QTemporaryDir dir;
  EXPECT_TRUE(dir.isValid());
  QDir().mkpath(dir.path() + "/xdg/quibo");
  {
    QFile f(dir.path() + "/xdg/quibo/role");
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(role);
  }
  const QString title = QStringLiteral("Quibo Relay - %1").arg(QString::fromLatin1(role));
  const QString script = QStringLiteral(
                             "log=$1 title=$2\n"
                             "shift 2\n"
                             "\"$@\" -qwindowtitle \"$title\" & pid=$!\n"
                             "i=0\n"
                             "while [ $i -lt 300 ] && ! grep -qF '%1' \"$log\" 2>/dev/null; do sleep 0.1; i=$((i+1)); done\n"
                             "sleep 1.5\n"
                             "xwininfo -name \"$title\"; rc=$?\n"
                             "kill $pid\n"
                             "exit $rc\n")
                             .arg(QString::fromLatin1(kFifthLine));
  QList<QPair<QString, QString>> env{{QStringLiteral("QUIBO_GUI_PREVIEW"), QStringLiteral("relaying")}};
  if (!windowArea.isEmpty()) env.append({QStringLiteral("QUIBO_GUI_WINDOW_AREA"), windowArea});
  const auto r = Program::onXvfb(screen, dir.path(), script, title, env, QStringLiteral("quibo-gui.preview.log"));
  const QString info = QString::fromUtf8(r.out);
  EXPECT_EQ(r.exit_code, 0) << info.toStdString() << r.err.toStdString();
  const auto field = [&](const char* name) {
    const QRegularExpressionMatch m =
        QRegularExpression(QString::fromLatin1(name) + QStringLiteral(":\\s+(-?\\d+)")).match(info);
    EXPECT_TRUE(m.hasMatch()) << name << "\n" << info.toStdString();
    return m.captured(1).toInt();
  };
  return QRect(field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height"));
}

TEST_F(Program, TheShellFitsALaptopScreenOnARealXServer) {
  QUIBO_REQUIRE_TOOL("xvfb-run");
  QUIBO_REQUIRE_TOOL("xwininfo");
  for (const char* role : {"proxy", "client"}) {
    SCOPED_TRACE(role);
    const QRect window = windowOnXvfb(role, QSize(1366, 768), {});
    EXPECT_TRUE(QRect(0, 0, 1366, 768).contains(window))
        << window.x() << "," << window.y() << " " << window.width() << "x" << window.height();
    EXPECT_GE(window.height(), 600) << "the window shrank far below the screen";
  }
}

// The demo's two windows on a 1920 x 1080 screen, each given its half: each stands at its half's
// outer edge, narrowed to what it needs, so that the two overlap by little if at all.
TEST_F(Program, TwoWindowsGivenHalvesStandSideBySideOnARealXServer) {
  QUIBO_REQUIRE_TOOL("xvfb-run");
  QUIBO_REQUIRE_TOOL("xwininfo");
  const QRect left = windowOnXvfb("proxy", QSize(1920, 1080), QStringLiteral("0,0,960,1080"));
  const QRect right = windowOnXvfb("client", QSize(1920, 1080), QStringLiteral("960,0,960,1080"));
  for (const QRect& w : {left, right}) {
    EXPECT_TRUE(QRect(0, 0, 1920, 1080).contains(w)) << w.x() << "," << w.y() << " " << w.width() << "x" << w.height();
    EXPECT_LT(w.width(), 1100);
  }
  EXPECT_EQ(left.left(), 0);
  EXPECT_EQ(right.right(), 1919);
  EXPECT_LE(left.right() - right.left(), 160) << "the windows overlap by " << left.right() - right.left() + 1;
}

}  // namespace
}  // namespace program_test
