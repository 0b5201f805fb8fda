// The engines' UDP reader: every datagram with its sender, in batches, nothing allocated per
// datagram, and a refusal on a connected socket consumed so the socket keeps reading.

#include <gtest/gtest.h>

#include <QHostAddress>
#include <QNetworkDatagram>
#include <QUdpSocket>
#include <cerrno>
#include <string>
#include <vector>

#include "base/socket_error.h"
#include "base/udp_reader.h"
#include "support/alloc_counter.h"
#include "support/tools.h"

QUIBO_COUNT_ALLOCATIONS()

namespace quibo {
namespace {

using testsupport::WaitUntil;

struct Got {
  Bytes bytes;
  DatagramPeer from;
};

QHostAddress loopback() { return QHostAddress(QHostAddress::LocalHost); }

TEST(DatagramPeerTest, ConvertsAddressesBothWays) {
  struct Case {
    const char* text;
    bool v6;
    bool loopback;
    const char* back;
  };
  const Case cases[] = {
      {"127.0.0.1", false, true, "127.0.0.1"},
      {"::ffff:10.1.2.3", false, false, "10.1.2.3"},  // mapped IPv4 is IPv4
      {"::1", true, true, "::1"},
      {"fe80::1", true, false, "fe80::1"},
      {"192.168.7.9", false, false, "192.168.7.9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const DatagramPeer p = DatagramPeerOf(QHostAddress(QString::fromLatin1(c.text)), 14550);
    EXPECT_EQ(p.v6, c.v6);
    EXPECT_EQ(p.IsLoopback(), c.loopback);
    EXPECT_EQ(p.port, 14550);
    EXPECT_EQ(DatagramPeerHost(p).toString().toStdString(), c.back);
  }
  EXPECT_EQ(DatagramPeerText(DatagramPeerOf(QHostAddress("::1"), 5)), "[::1]:5");
  EXPECT_EQ(DatagramPeerOf(QHostAddress("::ffff:10.1.2.3"), 1), DatagramPeerOf(QHostAddress("10.1.2.3"), 1));
}

TEST(UDPReaderTest, ReadsEveryDatagramWithItsSenderAndAllocatesNothingPerDatagram) {
  // Dual-stack, as the relay's listener: IPv4 senders arrive IPv4-mapped.
  QUdpSocket rx;
  ASSERT_TRUE(rx.bind(QHostAddress(QHostAddress::Any), 0));
  std::vector<Got> got;
  got.reserve(4000);
  UDPReader reader(rx, [&](ByteView d, const DatagramPeer& from) {
    got.push_back({Bytes(d.begin(), d.end()), from});
    return true;
  });
  QUdpSocket a, b;
  ASSERT_TRUE(a.bind(loopback(), 0));
  ASSERT_TRUE(b.bind(loopback(), 0));
  // Waiting before the reader starts: read at Start.
  a.writeDatagram("early", loopback(), rx.localPort());
  ASSERT_TRUE(WaitUntil([&] { return rx.hasPendingDatagrams(); }));
  reader.Start();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::string(got[0].bytes.begin(), got[0].bytes.end()), "early");
  EXPECT_EQ(got[0].from, DatagramPeerOf(loopback(), a.localPort()));

  // A burst larger than a batch, from two senders interleaved, arrives complete and in order.
  got.clear();
  for (int i = 0; i < 100; ++i) {
    QUdpSocket& s = i % 2 ? b : a;
    const QByteArray d = QByteArray::number(i).repeated(1 + i % 7);
    s.writeDatagram(d, loopback(), rx.localPort());
  }
  ASSERT_TRUE(WaitUntil([&] { return got.size() == 100; })) << got.size();
  for (int i = 0; i < 100; ++i) {
    const QByteArray want = QByteArray::number(i).repeated(1 + i % 7);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(got[i].bytes.data()),
                         static_cast<int>(got[i].bytes.size())),
              want);
    EXPECT_EQ(got[i].from.port, (i % 2 ? b : a).localPort());
    EXPECT_FALSE(got[i].from.v6);
  }

  // Read one at a time, only the reader's own work counted: nothing per datagram.
  std::size_t seen = 0;
  long allocations = 0;
  UDPReader counting(rx, [&](ByteView, const DatagramPeer&) {
    ++seen;
    return true;
  });
  reader.Stop();
  counting.Start();
  const char payload[1200] = {};
  for (int i = 0; i < 300; ++i) {
    a.writeDatagram(payload, sizeof payload, loopback(), rx.localPort());
    const std::size_t want = seen + 1;
    ASSERT_TRUE(WaitUntil([&] {
      const long before = testsupport::AllocationsOnThisThread();
      counting.ReadPending();
      allocations += testsupport::AllocationsOnThisThread() - before;
      return seen == want;
    }));
  }
  EXPECT_EQ(allocations, 0);
}

// A flood on one socket is handed out in shares, the loop getting a turn between them; the
// notifier fires again for what is left, so nothing is lost.
TEST(UDPReaderTest, AFloodIsHandedOutInSharesAndNothingIsLeftBehind) {
  QUdpSocket rx, tx;
  ASSERT_TRUE(rx.bind(loopback(), 0));
  ASSERT_TRUE(tx.bind(loopback(), 0));
  std::size_t seen = 0;
  UDPReader reader(rx, [&](ByteView, const DatagramPeer&) {
    ++seen;
    return true;
  });
  // 200 fit the default receive buffer.
  for (int i = 0; i < 200; ++i) tx.writeDatagram("x", 1, loopback(), rx.localPort());
  ASSERT_TRUE(WaitUntil([&] { return rx.pendingDatagramSize() >= 0; }));
  reader.Start();  // one pass
  EXPECT_EQ(seen, 128u);
  EXPECT_TRUE(WaitUntil([&] { return seen == 200; })) << seen;
}

TEST(UDPReaderTest, ARefusalIsReportedAndTheSocketReadsOn) {
  // A connected socket whose peer is away: the refusal comes back as an error on the next read.
  QUdpSocket peer;
  ASSERT_TRUE(peer.bind(loopback(), 0));
  const quint16 port = peer.localPort();
  peer.close();
  QUdpSocket link;
  link.connectToHost(loopback(), port);
  ASSERT_EQ(link.state(), QAbstractSocket::ConnectedState);
  std::vector<std::string> errors;
  std::vector<Bytes> got;
  UDPReader reader(
      link,
      [&](ByteView d, const DatagramPeer&) {
        got.emplace_back(d.begin(), d.end());
        return true;
      },
      [&](const Error& e) {
        errors.push_back(e.Message());
        return true;
      });
  reader.Start();
  link.write("ping", 4);
  ASSERT_TRUE(WaitUntil([&] { return !errors.empty(); })) << "no refusal reported";
  EXPECT_EQ(errors[0], SystemErrorText(ECONNREFUSED));

  // The peer comes back on the same port: its datagram still wakes the reader.
  ASSERT_TRUE(peer.bind(loopback(), port));
  peer.writeDatagram("back", loopback(), link.localPort());
  ASSERT_TRUE(WaitUntil([&] { return got.size() == 1; })) << "errors: " << errors.size();
  EXPECT_EQ(std::string(got[0].begin(), got[0].end()), "back");
}

TEST(UDPReaderTest, WritesToAnAddressAndStopsWithItsSocket) {
  QUdpSocket rx, tx;
  ASSERT_TRUE(rx.bind(loopback(), 0));
  ASSERT_TRUE(tx.bind(QHostAddress(QHostAddress::Any), 0));  // dual-stack writes to IPv4
  int reads = 0;
  UDPReader reader(tx, [&](ByteView, const DatagramPeer&) {
    ++reads;
    return true;
  });
  reader.Start();
  ASSERT_TRUE(reader.WriteTo(AsBytes("hello"), DatagramPeerOf(loopback(), rx.localPort())));
  ASSERT_TRUE(WaitUntil([&] { return rx.hasPendingDatagrams(); }));
  EXPECT_EQ(rx.receiveDatagram().data(), QByteArray("hello"));

  tx.close();
  EXPECT_FALSE(reader.WriteTo(AsBytes("late"), DatagramPeerOf(loopback(), rx.localPort())));
  // The descriptor is no longer watched: a new socket that gets the same number is not read.
  QUdpSocket reuse;
  ASSERT_TRUE(reuse.bind(loopback(), 0));
  rx.writeDatagram("x", loopback(), reuse.localPort());
  ASSERT_TRUE(WaitUntil([&] { return reuse.hasPendingDatagrams(); }));
  EXPECT_EQ(reads, 0);
}

}  // namespace
}  // namespace quibo
