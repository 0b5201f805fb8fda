// fake-cloud's relay taken down and brought up again by signals, as a by-hand soak restarts it:
// down, its UDP port is free; up, the same port is the relay's again (once another program let go
// of it), and either signal twice is no harm.

#include <QRegularExpression>
#include <QUdpSocket>
#include <csignal>
#include <gtest/gtest.h>

#include "fakes/fake_cloud_process.h"

namespace quibo::testsupport {
namespace {

// Whether another socket can bind 127.0.0.1:port now (the socket is closed at once).
bool udpPortFree(quint16 port) {
  QUdpSocket probe;
  return probe.bind(QHostAddress(QHostAddress::LocalHost), port);
}

TEST(FakeCloudProgram, SignalsTakeTheRelayDownAndUpOnItsPort) {
  FakeCloudProcess cloud({QStringLiteral("--relay")});
  const QByteArray& out = cloud.output();
  ASSERT_TRUE(cloud.waitFor("fake-cloud ready\n", 1)) << out.toStdString();
  const QRegularExpressionMatch relay =
      QRegularExpression(QStringLiteral("relay on 127\\.0\\.0\\.1:(\\d+),")).match(QString::fromUtf8(out));
  ASSERT_TRUE(relay.hasMatch()) << out.toStdString();
  const quint16 port = static_cast<quint16>(relay.captured(1).toUInt());
  ASSERT_FALSE(udpPortFree(port));

  const auto pid = static_cast<pid_t>(cloud.processId());
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(::kill(pid, SIGUSR1), 0);
    ASSERT_TRUE(cloud.waitFor("relay down\n", round)) << out.toStdString();
    EXPECT_TRUE(udpPortFree(port)) << "the relay's port is closed while it is down";
    ASSERT_EQ(::kill(pid, SIGUSR2), 0);
    ASSERT_TRUE(cloud.waitFor("relay up\n", round)) << out.toStdString();
    EXPECT_FALSE(udpPortFree(port)) << "the relay is back on its port";
  }
  // Down twice and up twice: each is idempotent, and the port is the relay's after the last.
  ASSERT_EQ(::kill(pid, SIGUSR1), 0);
  ASSERT_TRUE(cloud.waitFor("relay down\n", 3)) << out.toStdString();
  ASSERT_EQ(::kill(pid, SIGUSR1), 0);
  ASSERT_TRUE(cloud.waitFor("relay down\n", 4)) << out.toStdString();
  EXPECT_TRUE(udpPortFree(port));
  ASSERT_EQ(::kill(pid, SIGUSR2), 0);
  ASSERT_TRUE(cloud.waitFor("relay up\n", 3)) << out.toStdString();
  ASSERT_EQ(::kill(pid, SIGUSR2), 0);
  ASSERT_TRUE(cloud.waitFor("relay up\n", 4)) << out.toStdString();
  EXPECT_FALSE(udpPortFree(port));
  EXPECT_FALSE(out.contains("could not listen")) << out.toStdString();

  // Its port taken while it was down: up tries again until the port is free.
  ASSERT_EQ(::kill(pid, SIGUSR1), 0);
  ASSERT_TRUE(cloud.waitFor("relay down\n", 5)) << out.toStdString();
  {
    QUdpSocket holder;
    ASSERT_TRUE(holder.bind(QHostAddress(QHostAddress::LocalHost), port));
    ASSERT_EQ(::kill(pid, SIGUSR2), 0);
    ASSERT_TRUE(cloud.waitFor("relay could not listen again; trying every 250 ms\n", 1)) << out.toStdString();
    EXPECT_EQ(out.count("relay up\n"), 4) << out.toStdString();
  }
  ASSERT_TRUE(cloud.waitFor("relay up\n", 5)) << out.toStdString();
  EXPECT_FALSE(udpPortFree(port));
}

}  // namespace
}  // namespace quibo::testsupport
