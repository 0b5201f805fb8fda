#include "base/tcp_copy.h"

#include <gtest/gtest.h>

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <memory>
#include <optional>
#include <random>

namespace quibo {
namespace {

constexpr int kWaitMs = 30000;

// Two connected loopback sockets on this thread.
struct SocketPair {
  std::unique_ptr<QTcpSocket> a;  // the connecting side
  std::unique_ptr<QTcpSocket> b;  // the accepted side
};

SocketPair Connect() {
  QTcpServer server;
  EXPECT_TRUE(server.listen(QHostAddress::LocalHost, 0));
  SocketPair p;
  p.a = std::make_unique<QTcpSocket>();
  p.a->connectToHost(QHostAddress::LocalHost, server.serverPort());
  EXPECT_TRUE(QTest::qWaitFor([&] { return server.hasPendingConnections(); }, kWaitMs));
  p.b.reset(server.nextPendingConnection());
  if (p.b) p.b->setParent(nullptr);
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return p.a->state() == QAbstractSocket::ConnectedState; }, kWaitMs));
  return p;
}

QByteArray RandomBytes(std::size_t n) {
  std::mt19937 rng(42);
  QByteArray out(static_cast<qsizetype>(n), '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

// Reads s until it has n bytes (true) or the wait ends.
bool ReadUntil(QTcpSocket& s, qsizetype n, QByteArray& got) {
  return QTest::qWaitFor(
      [&] {
        got += s.readAll();
        return got.size() >= n;
      },
      kWaitMs);
}

// sender -> [in.a | in.b] -copy-> [out.a | out.b] -> receiver: the copy reads in.b and writes
// out.a; the test writes on in.a and reads out.b.
struct Chain {
  SocketPair in = Connect();
  SocketPair out = Connect();
  std::optional<CopyResult> result;
  int activity = 0;
};

TEST(TCPCopy, CopiesInOrderAndEndsAsClosedWhenTheSourceEnds) {
  Chain c;
  TCPCopyOptions o;
  o.onActivity = [&] { ++c.activity; };
  o.onEnd = [&](CopyResult r) { c.result = r; };
  TCPCopy copy(c.in.b.get(), c.out.a.get(), o);
  copy.Start();

  const QByteArray data = RandomBytes(3 * 1024 * 1024 + 17);
  c.in.a->write(data);
  QByteArray got;
  ASSERT_TRUE(ReadUntil(*c.out.b, data.size(), got)) << got.size() << " of " << data.size();
  EXPECT_EQ(got, data);
  EXPECT_GE(c.activity, static_cast<int>(data.size() / kTCPCopyChunk));

  c.in.a->disconnectFromHost();
  ASSERT_TRUE(QTest::qWaitFor([&] { return c.result.has_value(); }, kWaitMs));
  EXPECT_EQ(c.result->end, CopyEnd::Closed);
  EXPECT_EQ(c.result->bytes, static_cast<std::size_t>(data.size()));
}

// A destination that does not read: the copy must not pile the source's bytes up in Qt's write
// buffer; once the reader reads, everything arrives intact.
TEST(TCPCopy, StopsReadingWhileTheDestinationHoldsMoreThanTheLimit) {
  Chain c;
  c.out.b->setReadBufferSize(4096);  // the slow reader holds back the kernel's buffers
  std::size_t maxUnwritten = 0;
  TCPCopyOptions o;
  QTcpSocket* dst = c.out.a.get();
  o.filter = [&](ByteView chunk, const CopyWrite& write) {
    write(chunk);
    maxUnwritten = std::max(maxUnwritten, static_cast<std::size_t>(dst->bytesToWrite()));
    return true;
  };
  TCPCopy copy(c.in.b.get(), dst, o);
  copy.Start();

  const QByteArray data = RandomBytes(24 * 1024 * 1024);
  c.in.a->write(data);
  ASSERT_TRUE(QTest::qWaitFor([&] { return copy.Paused(); }, kWaitMs));
  // The source is held by TCP now: its reads stop with the kernel's buffers full.
  QTest::qWait(200);
  EXPECT_TRUE(copy.Paused());
  EXPECT_LE(maxUnwritten, kTCPCopyMaxUnwritten + kTCPCopyChunk);
  EXPECT_LT(copy.Bytes(), static_cast<std::size_t>(data.size()));

  QByteArray got;
  c.out.b->setReadBufferSize(0);
  ASSERT_TRUE(ReadUntil(*c.out.b, data.size(), got)) << got.size() << " of " << data.size();
  EXPECT_EQ(got, data);
  EXPECT_LE(maxUnwritten, kTCPCopyMaxUnwritten + kTCPCopyChunk);
}

TEST(TCPCopy, FilterRewritesAndCanEndTheCopy) {
  Chain c;
  TCPCopyOptions o;
  o.filter = [](ByteView chunk, const CopyWrite& write) {
    for (std::uint8_t b : chunk) {
      if (b == 'x') return false;
      const std::uint8_t up = (b >= 'a' && b <= 'z') ? static_cast<std::uint8_t>(b - 32) : b;
      write(ByteView(&up, 1));
    }
    return true;
  };
  o.onEnd = [&](CopyResult r) { c.result = r; };
  TCPCopy copy(c.in.b.get(), c.out.a.get(), o);
  copy.Start();
  c.in.a->write("hello ");
  QByteArray got;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        got += c.out.b->readAll();
        return got == "HELLO ";
      },
      kWaitMs))
      << got.toStdString();
  c.in.a->write("byex tail");
  ASSERT_TRUE(QTest::qWaitFor([&] { return c.result.has_value(); }, kWaitMs));
  EXPECT_EQ(c.result->end, CopyEnd::Stopped);
  QTest::qWait(50);
  got += c.out.b->readAll();
  EXPECT_EQ(got, "HELLO BYE");
}

TEST(TCPCopy, DestinationGoneEndsAsWriteError) {
  Chain c;
  TCPCopyOptions o;
  o.onEnd = [&](CopyResult r) { c.result = r; };
  TCPCopy copy(c.in.b.get(), c.out.a.get(), o);
  copy.Start();
  c.out.a->abort();
  c.in.a->write("after");
  ASSERT_TRUE(QTest::qWaitFor([&] { return c.result.has_value(); }, kWaitMs));
  EXPECT_EQ(c.result->end, CopyEnd::WriteError);
}

TEST(TCPCopy, StopIsQuiet) {
  Chain c;
  bool ended = false;
  TCPCopyOptions o;
  o.onEnd = [&](CopyResult) { ended = true; };
  auto copy = std::make_unique<TCPCopy>(c.in.b.get(), c.out.a.get(), o);
  copy->Start();
  copy->Stop();
  c.in.a->disconnectFromHost();
  QTest::qWait(100);
  EXPECT_FALSE(ended);
  copy.reset();
}

}  // namespace
}  // namespace quibo
