// The node-mavlink drone, driven from a plain UDP socket that stands in for the relay and checked
// with the project's MAVLink code.

#include <QHostAddress>
#include <QNetworkDatagram>
#include <QUdpSocket>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mavlink/mavlink.h"
#include "support/mavlink_drone.h"
#include "support/mavlink_frames.h"
#include "support/mavlink_peer.h"
#include "support/tools.h"

namespace quibo {
namespace {

using testsupport::DroneFrame;
using testsupport::MavlinkDrone;
using testsupport::ChecksumValid;
using testsupport::CommandLong;
using testsupport::Frame2;
using testsupport::LE16;

Bytes FromQ(const QByteArray& b) { return Bytes(b.begin(), b.end()); }

// Each test starts its own drone, which is told relay_'s address as its target, while gcs_ is a
// second sender with an address of its own. With two sockets the tests can tell frames sent to the
// target from answers sent to whoever asked. The drone's side of the story comes from its events
// and counters, so a test can compare what it reports with what a socket received.
class DroneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port. RelayAddr() reads that port back, so both binds
    // must come before StartDrone().
    ASSERT_TRUE(relay_.bind(QHostAddress::LocalHost, 0));
    ASSERT_TRUE(gcs_.bind(QHostAddress::LocalHost, 0));
  }

  QString RelayAddr() const { return QString("127.0.0.1:%1").arg(relay_.localPort()); }

  // An empty relay means relay_'s address; any other text, such as "-", is passed on as it is. The
  // EXPECT records the drone's error, but the caller must still assert the result, since a failure
  // in here does not end the test.
  bool StartDrone(int heartbeat_ms = 0, const QString& relay = {}) {
    const bool ok = drone_.Start(relay.isEmpty() ? RelayAddr() : relay, 0, heartbeat_ms);
    EXPECT_TRUE(ok) << drone_.Error().toStdString();
    return ok;
  }

  // The socket passed as from decides which sender address the drone sees. The drone must be
  // running, as its port is the destination. A failed assertion leaves only this helper; the test
  // itself goes on.
  void SendToDrone(QUdpSocket& from, ByteView datagram) {
    ASSERT_EQ(from.writeDatagram(reinterpret_cast<const char*>(datagram.data()),
                                 static_cast<qint64>(datagram.size()), QHostAddress::LocalHost,
                                 drone_.Port()),
              static_cast<qint64>(datagram.size()));
  }

  // Datagrams that reached sock from the drone's port until pred holds for the list.
  std::vector<Bytes> Receive(QUdpSocket& sock,
                             const std::function<bool(const std::vector<Bytes>&)>& pred) {
    // A timeout is not reported: the list gathered so far is returned, so callers must check it.
    // All waiting datagrams are read before pred is asked, so the list can be longer than pred
    // needs, and what was read is gone for later calls.
    std::vector<Bytes> got;
    testsupport::WaitUntil(
        [&] {
          while (sock.hasPendingDatagrams()) {
            const QNetworkDatagram d = sock.receiveDatagram();
            if (d.senderPort() == drone_.Port()) got.push_back(FromQ(d.data()));
          }
          return pred(got);
        },
        10000);
    return got;
  }

  // The first datagram from the drone whose message id is msgid.
  std::optional<Bytes> ReceiveMsg(QUdpSocket& sock, std::uint32_t msgid) {
    auto has = [msgid](const Bytes& b) {
      auto m = mavlink::Parse(b);
      return m.has_value() && m->MsgID == msgid;
    };
    // Frames with other ids that arrive during the wait are consumed and dropped, so a test that
    // needs several kinds must ask in the order they arrive or use Receive() directly.
    auto got = Receive(sock, [&](const std::vector<Bytes>& v) {
      return std::any_of(v.begin(), v.end(), has);
    });
    for (const Bytes& b : got) {
      if (has(b)) return b;
    }
    return std::nullopt;
  }

  QUdpSocket relay_;
  QUdpSocket gcs_;
  // Declared last and so destroyed first, while both sockets are still bound.
  MavlinkDrone drone_;
};

TEST_F(DroneTest, HeartbeatsAreValidQuadrotorFramesWithRisingSequence) {
  QUIBO_REQUIRE_DRONE();
  ASSERT_TRUE(StartDrone(100));
  auto got = Receive(relay_, [](const std::vector<Bytes>& v) { return v.size() >= 3; });
  ASSERT_GE(got.size(), 3u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    const Bytes& b = got[i];
    EXPECT_TRUE(ChecksumValid(b));
    auto m = mavlink::Parse(b);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->Version, 2);
    EXPECT_EQ(m->MsgID, mavlink::MsgHeartbeat);
    EXPECT_EQ(m->SysID, 1);
    EXPECT_EQ(m->CompID, 1);
    // Fatal, because the next lines index the payload. The four-byte custom mode comes first on
    // the wire, which puts type at offset 4 and autopilot at 5.
    ASSERT_EQ(m->Len, mavlink::HeartbeatPayload);
    EXPECT_EQ(m->Payload[4], 2);  // quadrotor
    EXPECT_EQ(m->Payload[5], 3);  // ArduPilot
    if (i > 0) {
      // The cast makes the expected number wrap as the one-byte field does: after 255 comes 0, not
      // 256. The previous frame is known to parse, since its own pass asserted it.
      EXPECT_EQ(m->Seq, static_cast<std::uint8_t>(mavlink::Parse(got[i - 1])->Seq + 1));
    }
  }
  // The reported bytes are the bytes on the wire.
  ASSERT_TRUE(drone_.WaitForCount("heartbeat_sent", 3));
  const auto sent = drone_.Events("heartbeat_sent");
  EXPECT_EQ(FromQ(QByteArray::fromHex(sent[0].json.value("hex").toString().toLatin1())), got[0]);
}

TEST_F(DroneTest, NoHeartbeatsUntilATargetIsSet) {
  QUIBO_REQUIRE_DRONE();
  ASSERT_TRUE(StartDrone(100, "-"));
  // Send() succeeds even without a target; the refusal comes back as an "error" event, which the
  // next line waits for.
  ASSERT_TRUE(drone_.Send("attitude"));
  ASSERT_TRUE(drone_.WaitForCount("error", 1));
  EXPECT_EQ(drone_.Count("heartbeat_sent"), 0);
  ASSERT_TRUE(drone_.SetTarget(RelayAddr()));
  EXPECT_TRUE(ReceiveMsg(relay_, mavlink::MsgHeartbeat).has_value());
  ASSERT_TRUE(drone_.WaitForCount("heartbeat_sent", 1));
  EXPECT_EQ(drone_.Events("heartbeat_sent").at(0).json.value("to").toString(), RelayAddr());
}

// version and sysid describe the command, and the ack is held to both: it must use the same
// MAVLink version and, where it has room, name that sender.
struct CommandCase {
  const char* name;
  Bytes frame;
  int version;
  std::uint16_t command;
  std::uint8_t sysid;
};

std::vector<CommandCase> CommandCases() {
  std::vector<CommandCase> cases = {
      {"src_mavlink_v2", CommandLong(511, 3), 2, 511, 255},
      {"src_mavlink_v2_other", CommandLong(176, 4), 2, 176, 255},
  };
  // A load error is not looked at here; it shows as too few cases in the test that uses the list.
  std::string error;
  for (const auto& f : testsupport::LoadMavlinkFixtures(&error)) {
    if (f.msgid == mavlink::MsgCommandLong) {
      // node-mavlink's own frames: MAVLink 1, 2, signed and zero-truncated.
      cases.push_back({"fixture", f.bytes, f.version, 400, static_cast<std::uint8_t>(f.sysid)});
    }
  }
  return cases;
}

TEST_F(DroneTest, CommandLongIsAckedToItsSenderWithTheSameCommand) {
  QUIBO_REQUIRE_DRONE();
  const auto cases = CommandCases();
  // Two frames built above plus four from the fixtures.
  ASSERT_EQ(cases.size(), 6u) << "fixture frames missing";
  ASSERT_TRUE(StartDrone());
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.name + std::to_string(c.version));
    // The ack is awaited before the next command goes out, so each ack can only belong to the
    // command of its own pass.
    SendToDrone(gcs_, c.frame);
    auto ack = ReceiveMsg(gcs_, mavlink::MsgCommandAck);
    ASSERT_TRUE(ack.has_value());
    EXPECT_TRUE(ChecksumValid(*ack));
    auto m = mavlink::Parse(*ack);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->Version, c.version);
    EXPECT_EQ(m->SysID, 1);
    ASSERT_GE(m->Len, 3);
    EXPECT_EQ(LE16(m->Payload.data()), c.command);
    EXPECT_EQ(m->Payload[2], 0);  // accepted
    // The target system is an extension field at offset 8. A MAVLink 1 ack ends after command and
    // result, three bytes, and has none to check.
    if (m->Len > 8) {
      EXPECT_EQ(m->Payload[8], c.sysid);  // addressed to the commander
    }
  }
  EXPECT_TRUE(drone_.WaitForCount("ack_sent", static_cast<int>(cases.size())));
  EXPECT_EQ(drone_.BadCrcCount(), 0);
  // Acks go to the commander, not to the relay address.
  while (relay_.hasPendingDatagrams()) {
    auto m = mavlink::Parse(FromQ(relay_.receiveDatagram().data()));
    EXPECT_TRUE(!m.has_value() || m->MsgID != mavlink::MsgCommandAck);
  }
}

TEST_F(DroneTest, GroundStationHeartbeatsAreRecordedWithTheirSequence) {
  QUIBO_REQUIRE_DRONE();
  ASSERT_TRUE(StartDrone());
  const std::vector<std::vector<std::uint8_t>> datagrams_seqs = {{7}, {8}, {255}, {0, 1}};
  std::vector<int> want;
  for (const auto& seqs : datagrams_seqs) {
    Bytes datagram;  // several heartbeats in one datagram are each recorded
    for (std::uint8_t s : seqs) {
      AppendBytes(datagram, mavlink::GCSHeartbeat(s));
      want.push_back(s);
    }
    SendToDrone(relay_, datagram);
  }
  // Four datagrams carry five heartbeats, so this waits for 7, 8, 255, 0, 1. The comparison below
  // then also catches a wrong order.
  ASSERT_TRUE(drone_.WaitFor([&] { return drone_.GcsHeartbeatSeqs().size() >= want.size(); }));
  EXPECT_EQ(drone_.GcsHeartbeatSeqs(), want);
  EXPECT_EQ(drone_.BadCrcCount(), 0);
  for (const DroneFrame& f : drone_.Frames()) {
    EXPECT_EQ(f.sysid, 255);
    EXPECT_EQ(f.compid, 0);
    EXPECT_EQ(f.from, RelayAddr());
  }
}

TEST_F(DroneTest, CorruptFramesAreCountedAndNotActedOn) {
  QUIBO_REQUIRE_DRONE();
  ASSERT_TRUE(StartDrone());
  // Takes its frame by value, so hb and cmd stay intact for the other cases. In a MAVLink 2 frame
  // byte 4 is the sequence, 7 the low byte of the message id, and the payload starts at 10; a
  // heartbeat's nine payload bytes end at 18, leaving the checksum at 19 and 20.
  auto flip = [](Bytes b, std::size_t i) {
    b[i] ^= 0x01;
    return b;
  };
  const Bytes hb = mavlink::GCSHeartbeat(9);
  const Bytes cmd = CommandLong(400, 10);
  struct Case {
    const char* name;
    Bytes datagram;
    int bad_crc;
    int malformed;
  };
  const Case cases[] = {
      {"heartbeat payload byte", flip(hb, 14), 1, 0},
      {"heartbeat sequence byte", flip(hb, 4), 1, 0},
      {"heartbeat checksum byte", flip(hb, 20), 1, 0},
      {"command param byte", flip(cmd, 12), 1, 0},
      {"command id byte", flip(cmd, 7), 1, 0},  // reads as message 77, whose extra differs
      {"truncated heartbeat", Bytes(hb.begin(), hb.end() - 1), 0, 1},
      {"no start byte", Bytes{0x00, 0x09, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00}, 0, 1},
  };
  int want_bad = 0, want_malformed = 0;
  std::uint8_t seq = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendToDrone(relay_, c.datagram);
    // A good heartbeat behind it shows that the drone has dealt with the datagram.
    SendToDrone(relay_, mavlink::GCSHeartbeat(seq));
    ASSERT_TRUE(drone_.WaitFor([&] {
      // Each pass uses a new number, so a heartbeat from an earlier pass cannot end the wait.
      auto s = drone_.GcsHeartbeatSeqs();
      return !s.empty() && s.back() == seq;
    }));
    want_bad += c.bad_crc;
    want_malformed += c.malformed;
    // Both totals run across the cases and are checked every time, so a datagram put under the
    // wrong counter fails in its own pass.
    EXPECT_EQ(drone_.BadCrcCount(), want_bad);
    EXPECT_EQ(drone_.Count("malformed"), want_malformed);
    ++seq;
  }
  // Seven cases give 100 to 106. The damaged heartbeats carry 9, or 8 where the sequence byte was
  // flipped, so acting on one would add a number that is not in this list.
  std::vector<int> sentinels;
  for (int s = 100; s < seq; ++s) sentinels.push_back(s);
  EXPECT_EQ(drone_.GcsHeartbeatSeqs(), sentinels);
  EXPECT_EQ(drone_.Count("ack_sent"), 0);
}

TEST_F(DroneTest, SentFramesReachTheRelayByteForByte) {
  QUIBO_REQUIRE_DRONE();
  ASSERT_TRUE(StartDrone());
  struct Case {
    const char* name;
    bool v1;
    std::uint32_t msgid;
  };
  const Case cases[] = {
      {"attitude", false, mavlink::MsgAttitude},
      {"global_position_int", false, mavlink::MsgGlobalPosInt},
      {"command_long", false, mavlink::MsgCommandLong},
      {"command_ack", true, mavlink::MsgCommandAck},
      {"heartbeat", true, mavlink::MsgHeartbeat},
  };
  int sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(drone_.Send(c.name, c.v1));
    ++sent;
    auto got = ReceiveMsg(relay_, c.msgid);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(ChecksumValid(*got));
    EXPECT_EQ(mavlink::Parse(*got)->Version, c.v1 ? 1 : 2);
    // The count covers the whole run, hence the running total; once it is reached, the last event
    // belongs to this case.
    ASSERT_TRUE(drone_.WaitForCount("sent", sent));
    const auto ev = drone_.Events("sent").back();
    EXPECT_EQ(ev.json.value("name").toString(), c.name);
    EXPECT_EQ(FromQ(QByteArray::fromHex(ev.json.value("hex").toString().toLatin1())), *got);
  }
  // Raw bytes go out unchanged, even when they are no MAVLink at all.
  const Bytes raw = {0xFD, 0x09, 0x00, 0x42};
  ASSERT_TRUE(drone_.SendRaw(raw));
  auto got = Receive(relay_, [&](const std::vector<Bytes>& v) {
    return std::find(v.begin(), v.end(), raw) != v.end();
  });
  EXPECT_NE(std::find(got.begin(), got.end(), raw), got.end());
}

TEST_F(DroneTest, StopEndsTheDrone) {
  QUIBO_REQUIRE_DRONE();
  ASSERT_TRUE(StartDrone());
  const quint16 port = drone_.Port();
  drone_.Stop();
  // Its port is free again once it is gone.
  QUdpSocket again;
  EXPECT_TRUE(again.bind(QHostAddress::LocalHost, port));
  EXPECT_FALSE(drone_.Send("attitude"));
}

}  // namespace
}  // namespace quibo
