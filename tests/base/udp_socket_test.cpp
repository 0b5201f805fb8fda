// The engines' UDP socket settings, on real loopback sockets.
#include <QTest>
#include <QUdpSocket>
#include <gtest/gtest.h>

#include <vector>

#include "base/udp_socket.h"

namespace quibo {
namespace {

// A loopback port nobody listens on: bound, noted, closed again.
quint16 ClosedPort() {
  QUdpSocket s;
  if (!s.bind(QHostAddress::LocalHost, 0)) return 0;
  const quint16 port = s.localPort();
  s.close();
  return port;
}

// Windows answers a datagram sent to a closed port (ICMP port unreachable) by failing the socket's
// next receive, unless that report is switched off. The relay keeps sending to peers that come
// and go, so one that left must not cost the next datagram from another.
TEST(PrepareUDPSocket, RefusedSendsDoNotFailTheNextRead) {
  QUdpSocket sock;
  ASSERT_TRUE(sock.bind(QHostAddress::LocalHost, 0, ListenBindMode())) << sock.errorString().toStdString();
  PrepareUDPSocket(sock);
  QUdpSocket peer;
  ASSERT_TRUE(peer.bind(QHostAddress::LocalHost, 0));
  const quint16 closed = ClosedPort();
  ASSERT_NE(closed, 0);

  std::vector<QAbstractSocket::SocketError> errors;
  QObject::connect(&sock, &QAbstractSocket::errorOccurred,
                   [&](QAbstractSocket::SocketError e) { errors.push_back(e); });
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(sock.writeDatagram("gone", QHostAddress::LocalHost, closed), 4);
  }
  // Sent after the refusals: by the time it is read, their reports have arrived too.
  ASSERT_EQ(peer.writeDatagram("hello", QHostAddress::LocalHost, sock.localPort()), 5);

  ASSERT_TRUE(QTest::qWaitFor([&] { return sock.hasPendingDatagrams(); }, 10000))
      << "no datagram arrived; socket error: " << sock.errorString().toStdString();
  QByteArray buf(64, '\0');
  const qint64 got = sock.readDatagram(buf.data(), buf.size());
  ASSERT_EQ(got, 5) << "read failed: " << sock.errorString().toStdString();
  EXPECT_EQ(buf.left(5), "hello");
  EXPECT_TRUE(errors.empty()) << "socket reported error " << static_cast<int>(errors.front());
  EXPECT_EQ(sock.state(), QAbstractSocket::BoundState);
}

// A listening port belongs to one socket: a second bind fails, even one asking to share.
TEST(ListenBindMode, SecondBindOfTheSamePortFails) {
  QUdpSocket first;
  ASSERT_TRUE(first.bind(QHostAddress::LocalHost, 0, ListenBindMode()));
  QUdpSocket second;
  EXPECT_FALSE(second.bind(QHostAddress::LocalHost, first.localPort(), ListenBindMode()));
  QUdpSocket sharing;
  EXPECT_FALSE(sharing.bind(QHostAddress::LocalHost, first.localPort(),
                            QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint));
}

}  // namespace
}  // namespace quibo
