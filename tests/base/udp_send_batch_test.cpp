// Writes gathered while a UDP reader hands out a batch: nothing leaves before the batch is
// handled, then everything in order; a direct write between keeps the order; outside a read
// pass nothing is gathered; a datagram the socket refuses is dropped alone; no allocation per
// datagram.

#include <gtest/gtest.h>

#include <QHostAddress>
#include <QNetworkDatagram>
#include <QUdpSocket>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/udp_reader.h"
#include "base/udp_send_batch.h"
#include "support/alloc_counter.h"
#include "support/tools.h"

namespace quibo::udp_send_batch_test {
namespace {

using testsupport::WaitUntil;

QHostAddress loopback() { return QHostAddress(QHostAddress::LocalHost); }

// in -> (reader, handler) -> out, connected to sink.
struct Forwarder {
  Forwarder() {
    EXPECT_TRUE(in.bind(loopback(), 0));
    EXPECT_TRUE(sink.bind(loopback(), 0));
    out.connectToHost(loopback(), sink.localPort());
    EXPECT_EQ(out.state(), QAbstractSocket::ConnectedState);
    EXPECT_TRUE(sender.bind(loopback(), 0));
  }
  bool gather(ByteView d, UDPSendBatch& batch) {
    const auto room = batch.Reserve(d.size());
    if (room.empty()) return false;
    std::memcpy(room.data(), d.data(), d.size());
    batch.Commit(d.size());
    return true;
  }
  // What reached the sink by now (kept in received), without waiting.
  std::vector<std::string> drainSink() {
    std::vector<std::string> got;
    while (sink.hasPendingDatagrams()) got.push_back(sink.receiveDatagram().data().toStdString());
    received.insert(received.end(), got.begin(), got.end());
    return got;
  }
  // Everything received until n arrived (or a generous deadline), and starts afresh.
  std::vector<std::string> waitSink(std::size_t n) {
    WaitUntil([&] {
      drainSink();
      return received.size() >= n;
    });
    return std::exchange(received, {});
  }
  std::vector<std::string> received;
  QUdpSocket in, out, sink, sender;
};

TEST(UDPSendBatchTest, GathersWhileABatchIsHandledAndSendsItInOrder) {
  Forwarder f;
  UDPSendBatch batch(f.out);
  std::vector<std::string> seenBeforeFlush;
  int handled = 0;
  UDPReader reader(f.in, [&](ByteView d, const DatagramPeer&) {
    EXPECT_TRUE(UDPSendBatch::Gathering());
    const std::string text(d.begin(), d.end());
    if (text == "direct") {
      // A direct write on the same socket goes after what was gathered before it.
      batch.Flush();
      f.out.write(reinterpret_cast<const char*>(d.data()), static_cast<qint64>(d.size()));
    } else {
      EXPECT_TRUE(f.gather(d, batch)) << text;
    }
    ++handled;
    for (auto& s : f.drainSink()) {
      // What was gathered here leaves only once its batch is handled.
      if (text != "direct") {
        EXPECT_NE(s, text) << "sent before its batch was handled";
      }
      seenBeforeFlush.push_back(s);
    }
    return true;
  });
  const std::vector<std::string> sent = {"a", "b", "direct", "c", "d"};
  for (const auto& s : sent) f.sender.writeDatagram(s.c_str(), static_cast<qint64>(s.size()), loopback(), f.in.localPort());
  ASSERT_TRUE(WaitUntil([&] { return f.in.hasPendingDatagrams(); }));
  reader.Start();
  ASSERT_TRUE(WaitUntil([&] {
    reader.ReadPending();
    return handled == 5;
  }));
  EXPECT_FALSE(UDPSendBatch::Gathering());
  const auto got = f.waitSink(5);
  EXPECT_EQ(got, sent);
#ifdef __linux__
  // recvmmsg hands all five out in one batch: only "a" and "b" (flushed by the direct write) and
  // "direct" could be there early; never the datagrams gathered after it. (Elsewhere the reader
  // hands out one datagram per batch, so each goes out after its own.)
  for (const auto& s : seenBeforeFlush) EXPECT_TRUE(s == "a" || s == "b" || s == "direct") << s;
#endif
  EXPECT_EQ(batch.SentBytes(), 4u);
  EXPECT_EQ(batch.Failed(), 0u);

  // Outside a read pass nothing is gathered: the caller writes itself.
  EXPECT_FALSE(UDPSendBatch::Gathering());
  EXPECT_TRUE(batch.Reserve(10).empty());
}

TEST(UDPSendBatchTest, ARefusedDatagramIsDroppedAloneAndAClosedSocketSendsNothing) {
  Forwarder f;
  // Room for a datagram larger than UDP over IPv4 carries: the socket refuses that one.
  UDPSendBatch batch(f.out, 70000);
  const std::string tooLarge(65600, 'x');
  {
    UDPSendBatch::Pass pass;
    ASSERT_TRUE(f.gather(AsBytes("first"), batch));
    ASSERT_TRUE(f.gather(AsBytes(tooLarge), batch));
    ASSERT_TRUE(f.gather(AsBytes("last"), batch));
  }
  EXPECT_EQ(f.waitSink(2), (std::vector<std::string>{"first", "last"}));
  EXPECT_EQ(batch.Failed(), 1u);
  EXPECT_EQ(batch.SentBytes(), 9u);

  {
    UDPSendBatch::Pass pass;
    ASSERT_TRUE(f.gather(AsBytes("lost"), batch));
    f.out.abort();  // closed before the batch went out
  }
  EXPECT_EQ(batch.Failed(), 2u);
  {
    UDPSendBatch::Pass pass;
    EXPECT_TRUE(batch.Reserve(4).empty());
  }
  EXPECT_TRUE(f.drainSink().empty());
}

TEST(UDPSendBatchTest, GatheringAllocatesNothingPerDatagram) {
  Forwarder f;
  UDPSendBatch batch(f.out);
  const std::string payload(1200, 'p');
  long allocations = 0;
  for (int round = 0; round < 50; ++round) {
    const long before = testsupport::AllocationsOnThisThread();
    {
      UDPSendBatch::Pass pass;
      for (int i = 0; i < 40; ++i) ASSERT_TRUE(f.gather(AsBytes(payload), batch));  // > one batch
    }
    allocations += testsupport::AllocationsOnThisThread() - before;
    ASSERT_EQ(f.waitSink(40).size(), 40u) << "round " << round;
  }
  EXPECT_EQ(allocations, 0);
  EXPECT_EQ(batch.SentBytes(), 50u * 40u * payload.size());
}

}  // namespace
}  // namespace quibo::udp_send_batch_test
