// The Linux peers as the scenarios start them, from the Linux tests and from the Windows tests
// under wine alike: output, error, exit code, input, path arguments and a kill.
#include "support/linux_peer.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace quibo::testsupport::linux_peer_test {
namespace {

#define QUIBO_REQUIRE_LINUX_SIDE()                                                        \
  do {                                                                                    \
    if (LinuxProgram(QStringLiteral("sh")).isEmpty()) GTEST_SKIP() << "no Linux side (a Windows machine, not wine)"; \
  } while (0)

TEST(LinuxPeerRun, GivesOutputErrorAndExitCodeAndReadsItsInput) {
  QUIBO_REQUIRE_LINUX_SIDE();
  const ToolResult r = RunLinuxTool(QStringLiteral("sh"),
                                    {QStringLiteral("-c"), QStringLiteral("printf 'out '; cat; printf 'it is \"%s\"' \"$0\" >&2; exit 3"),
                                     QStringLiteral("a b'c")},
                                    "from the test\n");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "out from the test\n");
  EXPECT_EQ(r.err, "it is \"a b'c\"");
  EXPECT_EQ(RunLinuxTool(QStringLiteral("true"), {}).exit_code, 0);
}

TEST(LinuxPeerRun, APathOfTheTestReachesTheProgramAsItsOwnPath) {
  QUIBO_REQUIRE_LINUX_SIDE();
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const QString in = QDir::toNativeSeparators(tmp.filePath(QStringLiteral("in.txt")));
  const QString out = QDir::toNativeSeparators(tmp.filePath(QStringLiteral("out.txt")));  // not there yet
  {
    QFile f(in);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("written by the test\n");
  }
  const ToolResult r = RunLinuxTool(QStringLiteral("cp"), {in, out});
  EXPECT_EQ(r.exit_code, 0) << r.err.toStdString();
  QFile f(out);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << "the program wrote no " << out.toStdString();
  EXPECT_EQ(f.readAll(), "written by the test\n");
}

TEST(LinuxPeerRun, AProgramThatIsNotThereDoesNotStart) {
  QUIBO_REQUIRE_LINUX_SIDE();
  EXPECT_TRUE(LinuxProgram(QStringLiteral("quibo-no-such-program")).isEmpty());
  LinuxPeer peer;
  EXPECT_FALSE(peer.Start(QStringLiteral("quibo-no-such-program"), {}));
  EXPECT_FALSE(peer.Error().isEmpty());
  EXPECT_EQ(RunLinuxTool(QStringLiteral("quibo-no-such-program"), {}).exit_code, -1);
}

TEST(LinuxPeerRun, APeerRunsUntilItIsKilled) {
  QUIBO_REQUIRE_LINUX_SIDE();
  LinuxPeer peer;
  ASSERT_TRUE(peer.Start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("echo up; exec sleep 600")}))
      << peer.Error().toStdString();
  EXPECT_TRUE(peer.Running());
  EXPECT_FALSE(peer.WaitForFinished(200));
  EXPECT_EQ(peer.ExitCode(), -1);
  peer.Kill();
  EXPECT_FALSE(peer.Running());
  EXPECT_EQ(peer.ExitCode(), -1);
  EXPECT_EQ(peer.Stdout(), "up\n");
}

TEST(LinuxPeerRun, AStreamedInputReachesTheProgramUntilItIsClosed) {
  QUIBO_REQUIRE_LINUX_SIDE();
  LinuxPeer peer;
  peer.SetStreamedInput();
  peer.SetInput("first\n");
  // Echoes each line as it comes, and says when its input has ended.
  ASSERT_TRUE(peer.Start(QStringLiteral("sh"), {QStringLiteral("-c"),
                                                QStringLiteral("while read l; do echo \"got $l\"; done; echo ended")}))
      << peer.Error().toStdString();
  auto sawOutput = [&](const QByteArray& want) {
    for (int i = 0; i < 1000 && peer.Stdout() != want; ++i) peer.WaitForFinished(10);
    return peer.Stdout();
  };
  EXPECT_EQ(sawOutput("got first\n"), "got first\n");
  ASSERT_TRUE(peer.Write("second\n"));
  EXPECT_EQ(sawOutput("got first\ngot second\n"), "got first\ngot second\n");
  EXPECT_EQ(peer.StdoutFrom(10), "got second\n");
  EXPECT_TRUE(peer.Running()) << "its input is still open";
  peer.CloseInput();
  ASSERT_TRUE(peer.WaitForFinished(10000)) << "closing its input did not end it";
  EXPECT_EQ(peer.ExitCode(), 0);
  EXPECT_EQ(peer.Stdout(), "got first\ngot second\nended\n");
  EXPECT_FALSE(peer.Write("late\n"));
}

TEST(LinuxPeerRun, ItsEnvironmentHasTheVariablesSetForIt) {
  QUIBO_REQUIRE_LINUX_SIDE();
  LinuxPeer peer;
  peer.SetEnv(QStringLiteral("QUIBO_PEER_A"), QStringLiteral("it's $HOME"));
  ASSERT_TRUE(peer.Start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("printf %s \"$QUIBO_PEER_A\"")}))
      << peer.Error().toStdString();
  ASSERT_TRUE(peer.WaitForFinished(20000));
  EXPECT_EQ(peer.Stdout(), "it's $HOME");
  LinuxPeer bad;
  bad.SetEnv(QStringLiteral("NOT A NAME"), QStringLiteral("x"));
  EXPECT_FALSE(bad.Start(QStringLiteral("true"), {}));
  EXPECT_FALSE(bad.Error().isEmpty());
}

TEST(LinuxPeerRun, TerminateAsksTheProgramToEnd) {
  QUIBO_REQUIRE_LINUX_SIDE();
  LinuxPeer peer;
  // It answers the request with an exit code of its own, as ffmpeg does.
  ASSERT_TRUE(peer.Start(QStringLiteral("sh"), {QStringLiteral("-c"),
                                                QStringLiteral("trap 'echo asked; exit 7' TERM; echo up; while :; do sleep 0.05; done")}))
      << peer.Error().toStdString();
  for (int i = 0; i < 1000 && peer.Stdout() != "up\n"; ++i) peer.WaitForFinished(10);
  ASSERT_EQ(peer.Stdout(), "up\n");
  peer.Terminate();
  ASSERT_TRUE(peer.WaitForFinished(10000));
  EXPECT_EQ(peer.ExitCode(), 7);
  EXPECT_EQ(peer.Stdout(), "up\nasked\n");
}

// The program of this platform, started from the Linux side, sees the environment given for it:
// the test program itself, whose list of tests a GTEST_FILTER set for it narrows.
TEST(LinuxPeerRun, AProgramOfThisPlatformStartsFromTheLinuxSideWithItsEnvironment) {
  QUIBO_REQUIRE_LINUX_SIDE();
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  QString error;
  const QStringList cmd = LinuxCommandOf(QCoreApplication::applicationFilePath(),
                                         {{QStringLiteral("GTEST_FILTER"), QStringLiteral("LinuxPeerRun.AProgramOfThisPlatform*")}},
                                         tmp.path(), &error);
  ASSERT_FALSE(cmd.isEmpty()) << error.toStdString();
  const ToolResult r = RunLinuxTool(cmd.front(), cmd.mid(1) << QStringLiteral("--gtest_list_tests"));
  EXPECT_EQ(r.exit_code, 0) << r.err.toStdString();
  EXPECT_TRUE(r.out.contains("AProgramOfThisPlatformStartsFromTheLinuxSideWithItsEnvironment")) << r.out.toStdString();
  EXPECT_FALSE(r.out.contains("APeerRunsUntilItIsKilled")) << "GTEST_FILTER did not reach the program:\n"
                                                           << r.out.toStdString();
}

}  // namespace
}  // namespace quibo::testsupport::linux_peer_test

#undef QUIBO_REQUIRE_LINUX_SIDE
