// scripts/demo ends what it started within a few seconds of Ctrl-C, a program that ignores TERM
// (as ffplay hanging on its way out does) included: its end_processes, run by bash on stand-ins.
#ifndef _WIN32

#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace quibo::gui::testing {
namespace {

// A shell that starts a well-behaved job and one that ignores TERM, ends both with
// end_processes, then says which still run.
constexpr char kScript[] = R"(
source "$1"
dir="$2"
sleep 60 &
a=$!
bash -c 'trap "" TERM; : >"$0/ready"; exec sleep 60' "$dir" &
b=$!
until [ -e "$dir/ready" ]; do sleep 0.05; done
echo "started $a $b"
end_processes 2 "$a" "$b"
for p in "$a" "$b"; do if kill -0 "$p" 2>/dev/null; then echo "alive $p"; fi; done
echo ended
)";

TEST(DemoEnd, AProgramThatIgnoresTermIsKilledAfterTheGrace) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QProcess sh;
  sh.start(QStringLiteral("bash"),
           {QStringLiteral("-c"), QString::fromLatin1(kScript), QStringLiteral("demo-end"),
            QStringLiteral(QUIBO_SOURCE_DIR "/scripts/end-processes.sh"), dir.path()});
  ASSERT_TRUE(sh.waitForStarted(10000)) << sh.errorString().toStdString();
  // The grace is 2 s; a wait with no limit would never finish.
  const bool finished = sh.waitForFinished(30000);
  const QString out = QString::fromUtf8(sh.readAllStandardOutput());
  const QString err = QString::fromUtf8(sh.readAllStandardError());
  if (!finished) {
    sh.kill();
    sh.waitForFinished(5000);
  }
  ASSERT_TRUE(finished) << "end_processes did not return; said:\n"
                        << out.toStdString() << err.toStdString();
  EXPECT_EQ(sh.exitCode(), 0) << err.toStdString();
  const QStringList started = out.section(QLatin1Char('\n'), 0, 0).split(QLatin1Char(' '));
  ASSERT_EQ(started.size(), 3) << out.toStdString();
  EXPECT_FALSE(out.contains(QStringLiteral("alive"))) << out.toStdString();
  EXPECT_TRUE(out.contains(QStringLiteral("ended"))) << out.toStdString();
  // Only the one that ignored TERM needed KILL.
  EXPECT_TRUE(err.contains(QStringLiteral("process ") + started[2] +
                           QStringLiteral(" still running after TERM: killed")))
      << err.toStdString();
  EXPECT_FALSE(err.contains(QStringLiteral("process ") + started[1] + QLatin1Char(' ')))
      << err.toStdString();
}

}  // namespace
}  // namespace quibo::gui::testing

#endif  // !_WIN32
