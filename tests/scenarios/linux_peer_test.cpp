// The Linux peers as the scenarios start them, from the Linux tests and from the Windows tests
// under wine alike: output, error, exit code, input, path arguments and a kill.
#include "support/linux_peer.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace quibo::testsupport {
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

}  // namespace
}  // namespace quibo::testsupport
