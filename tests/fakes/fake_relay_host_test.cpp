// The fake relay on a local address other than 127.0.0.1, as on the far end of an emulated
// link: it listens there and only there, names it, and fake-cloud --relay-host prints it.

#include <QRegularExpression>
#include <QTcpSocket>
#include <QUdpSocket>
#include <gtest/gtest.h>

#include "fakes/fake_cloud_process.h"
#include "support/fake_cloud_model.h"
#include "support/fake_cloud_relay.h"
#include "support/fake_relay_server.h"

namespace quibo::testsupport::fake_relay_host_test {
namespace {

const QHostAddress kOther(QStringLiteral("127.0.0.2"));

// Bind also fails for an address this machine does not have, so false means taken only for a local
// one. The probe's socket closes on return.
bool udpFree(const QHostAddress& host, quint16 port) {
  QUdpSocket probe;
  return probe.bind(host, port);
}

bool tcpConnects(const QHostAddress& host, quint16 port) {
  QTcpSocket s;
  s.connectToHost(host, port);
  return s.waitForConnected(20000);
}

TEST(FakeRelayHost, ListensOnTheGivenAddressOnly) {
  FakeRelayServer server(kOther);
  ASSERT_NE(server.Port(), 0);
  ASSERT_NE(server.TcpPort(), 0);
  EXPECT_EQ(server.Address(), kOther);
  EXPECT_FALSE(udpFree(kOther, server.Port()));
  EXPECT_TRUE(udpFree(QHostAddress(QHostAddress::LocalHost), server.Port()));
  EXPECT_TRUE(tcpConnects(kOther, server.TcpPort()));
  EXPECT_FALSE(tcpConnects(QHostAddress(QHostAddress::LocalHost), server.TcpPort()));
  // A restart comes back on the same address.
  ASSERT_TRUE(server.Restart());
  EXPECT_FALSE(udpFree(kOther, server.Port()));
}

TEST(FakeRelayHost, DefaultsStayOnLoopback) {
  FakeRelayServer server;
  EXPECT_EQ(server.Address(), QHostAddress(QHostAddress::LocalHost));
  EXPECT_FALSE(udpFree(QHostAddress(QHostAddress::LocalHost), server.Port()));
  FakeCloudModel model;
  FakeCloudRelay relay(model);
  EXPECT_EQ(relay.Address(), "127.0.0.1:" + std::to_string(relay.Server().Port()));
}

TEST(FakeRelayHost, TheCloudsRelayNamesItsAddress) {
  FakeCloudModel model;
  FakeCloudRelayOptions opts;
  opts.host = "127.0.0.2";
  FakeCloudRelay relay(model, opts);
  EXPECT_EQ(relay.Address(), "127.0.0.2:" + std::to_string(relay.Server().Port()));
  // The address as text would not show where the socket is bound; the probe does.
  EXPECT_FALSE(udpFree(kOther, relay.Server().Port()));
}

TEST(FakeRelayHost, FakeCloudPrintsBothOfTheRelaysAddresses) {
  FakeCloudProcess cloud({QStringLiteral("--relay-host"), QStringLiteral("127.0.0.2")});
  const QByteArray& out = cloud.output();
  ASSERT_TRUE(cloud.waitFor("fake-cloud ready\n")) << out.toStdString();
  const QString text = QString::fromUtf8(out);
  const QRegularExpressionMatch udp = QRegularExpression(QStringLiteral("relay on 127\\.0\\.0\\.2:(\\d+), ")).match(text);
  // The newline at the end of the pattern keeps a port number from being read half printed, and
  // "relay tcp on" cannot be taken for the UDP line.
  const QRegularExpressionMatch tcp = QRegularExpression(QStringLiteral("relay tcp on 127\\.0\\.0\\.2:(\\d+)\n")).match(text);
  ASSERT_TRUE(udp.hasMatch() && tcp.hasMatch()) << out.toStdString();
  EXPECT_FALSE(udpFree(kOther, static_cast<quint16>(udp.captured(1).toUInt())));
  EXPECT_TRUE(tcpConnects(kOther, static_cast<quint16>(tcp.captured(1).toUInt())));
}

TEST(FakeRelayHost, FakeCloudRefusesAnAddressThatIsNone) {
  FakeCloudProcess cloud({QStringLiteral("--relay-host"), QStringLiteral("not-an-address")});
  ASSERT_FALSE(cloud.waitFor("fake-cloud ready\n")) << cloud.output().toStdString();
  EXPECT_TRUE(cloud.output().contains("usage: fake-cloud")) << cloud.output().toStdString();
}

}  // namespace
}  // namespace quibo::testsupport::fake_relay_host_test
