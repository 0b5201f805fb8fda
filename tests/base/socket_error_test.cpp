#include "base/socket_error.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <system_error>

namespace quibo {
namespace {

// A connected socket whose peer port has no listener: after the first datagram the system
// refuses the next write. Qt's own text for that is "Unknown error".
TEST(SocketError, ARefusedWriteCarriesTheSystemsText) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows reports refusals on reads only";
#endif
  QUdpSocket gone;
  ASSERT_TRUE(gone.bind(QHostAddress(QHostAddress::LocalHost), 0));
  const quint16 port = gone.localPort();
  gone.close();
  QUdpSocket s;
  s.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
  ASSERT_EQ(s.state(), QAbstractSocket::ConnectedState);
  std::string why;
  qint64 n = 1;
  // No event loop runs here, so the refusal waits on the socket for the next write.
  for (int i = 0; i < 50 && n == 1; ++i) n = WriteSocket(s, "x", 1, why);
  ASSERT_EQ(n, -1) << "no write was refused";
  EXPECT_EQ(why, SystemErrorText(ECONNREFUSED));
  EXPECT_EQ(s.errorString().toStdString(), "Unknown error");  // what the old text was
}

TEST(SocketError, AnEarlierCodeIsNotTakenForQtsOwnFailure) {
  QUdpSocket closed;  // never opened: Qt refuses the write without a system call
  errno = ECONNREFUSED;
  std::string why;
  EXPECT_EQ(WriteSocket(closed, "x", 1, why), -1);
  EXPECT_FALSE(why.empty());
  EXPECT_NE(why, SystemErrorText(ECONNREFUSED));
}

// Qt refuses a write on a TCP socket that is closed or no longer connected without asking the
// system; its text is "Unknown error", or a code left by its own warning ("No such file or
// directory"). Each case must read as the system's refusal of a write on an unconnected socket.
TEST(SocketError, AWriteOnAnUnconnectedTCPSocketCarriesTheSystemsText) {
  struct Case {
    const char* name;
    std::function<void(QTcpSocket& s, QTcpSocket& peer)> end;
  };
  const Case cases[] = {
      {"aborted", [](QTcpSocket& s, QTcpSocket&) { s.abort(); }},
      {"closed", [](QTcpSocket& s, QTcpSocket&) { s.close(); }},
      {"closed by the peer",
       [](QTcpSocket& s, QTcpSocket& peer) {
         peer.close();
         ASSERT_TRUE(s.waitForDisconnected(5000));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress(QHostAddress::LocalHost), 0));
    QTcpSocket s;
    s.connectToHost(QHostAddress(QHostAddress::LocalHost), server.serverPort());
    ASSERT_TRUE(s.waitForConnected(5000));
    ASSERT_TRUE(server.waitForNewConnection(5000));
    QTcpSocket* peer = server.nextPendingConnection();
    ASSERT_NE(peer, nullptr);
    c.end(s, *peer);
    std::string why;
    EXPECT_EQ(WriteSocket(s, "x", 1, why), -1);
    EXPECT_EQ(why, SystemErrorText(NotConnectedCode()));
#ifndef _WIN32
    EXPECT_EQ(why, std::generic_category().message(ENOTCONN));
#endif
  }
}

TEST(SocketError, TextFromTheCodeElseFromQt) {
  QUdpSocket s;
  EXPECT_EQ(SocketErrorText(s, 0), s.errorString().toStdString());
  EXPECT_FALSE(SocketErrorText(s, ECONNREFUSED).empty());
}

}  // namespace
}  // namespace quibo
