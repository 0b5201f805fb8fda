// The pads beside a real ground station: the window's own client engine, on the fake relay
// server, forwards the drone's telemetry to a counting ground station while a pad is held;
// what the pad sends still reaches the relay.
#include <gtest/gtest.h>

#include "quibo-gui/relay/relay.h"
#include "quibo-gui/shell/link.h"
#include "quibo-gui/shell/own_senders.h"
#include "sim_fixture.h"
#include "support/counting_station.h"
#include "support/engine_test_util.h"
#include "support/fake_relay_server.h"
#include "support/mavlink_frames.h"

namespace quibo::gui::testing {
namespace {

constexpr std::uint32_t kSession = 0x0A0B0C0D;
const std::string kKey(16, 'k');
constexpr std::uint8_t kClient = 2;
constexpr std::uint8_t kTunnel = 1;

struct SimPadsStation : SimFixture {
  testsupport::FakeRelayServer relay;
  testsupport::MavlinkCountingStation station;
  quint16 endpointPort = 0;
  std::uint8_t telemetrySeq = 0;

  void SetUp() override {
    SimFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(station.Start());
    endpointPort = testsupport::FreeUDPPort();
    ui->endpoints.clientMavlinkListen = "127.0.0.1:" + std::to_string(endpointPort);
    ui->endpoints.clientGCSMavlink = "127.0.0.1:" + std::to_string(station.Port());
    ui->endpoints.clientRTSPListen = "127.0.0.1:0";
    relay.SetSessionKey(kSession, kKey);
    relay.AutoAck();
    relay.AnswerKeepalives();
    installFakes();
    installRelay(*ui);  // the real engines
    showSim();
  }
  void TearDown() override {
    if (ui) stopRelayTasks(*ui);
    SimFixture::TearDown();
  }

  // The client engine runs, its MAVLink endpoint is open and registered with the relay.
  void relayTheEndpoint() {
    SessionValues s;
    s.relayAddr = "127.0.0.1:" + std::to_string(relay.Port());
    s.session = kSession;
    s.apiKey = kKey;
    launchRelay(*ui, s);
    ASSERT_EQ(ui->relayState, "relaying");
    ASSERT_TRUE(relay.WaitForRegisterCount(kClient, 1, 20000)) << why();
    ASSERT_TRUE(relay.SendControl(kClient, 17,
                                  testsupport::OpenTunnelPayload(kTunnel, 2, 0, 14551, "@mavlink")));
    ASSERT_TRUE(relay.WaitForTunnelRegistered(kClient, kTunnel, 20000)) << why();
  }
  std::size_t fromStation() const { return relay.TunnelDataFrom(kClient, kTunnel).size(); }
  // n telemetry datagrams from the drone side, a few milliseconds apart so that a held pad's
  // frames go between them.
  void telemetry(int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(relay.SendTunnelData(kClient, kTunnel,
                                       testsupport::Frame2(33, telemetrySeq++, Bytes(28, 0x11))));
      eventually([] { return false; }, 10);
    }
  }
  std::string why() const {
    std::string out = "ground station got " + std::to_string(station.Datagrams()) +
                      ", relay got " + std::to_string(fromStation()) + " from the endpoint\n";
    const std::vector<std::string> m = logs.Messages();
    for (std::size_t i = m.size() > 15 ? m.size() - 15 : 0; i < m.size(); ++i) out += m[i] + "\n";
    return out;
  }
};

TEST_F(SimPadsStation, AHeldPadLeavesTheGroundStationItsTelemetry) {
  relayTheEndpoint();
  if (HasFatalFailure()) return;
  // The ground station speaks first, as ground-control software does, and gets telemetry.
  ASSERT_TRUE(station.Send(testsupport::Frame2(0, 0, Bytes(9, 0)), endpointPort));
  ASSERT_TRUE(eventually([&] { return fromStation() >= 1; })) << why();
  telemetry(5);
  ASSERT_TRUE(eventually([&] { return station.Datagrams() >= 5; })) << why();

  QWidget* pad = find(QStringLiteral("pad-pitch-up"));
  ASSERT_NE(pad, nullptr);
  QTest::mousePress(pad, Qt::LeftButton, {}, pad->rect().center());
  // The pad's frames reach the relay through the endpoint: it has read them.
  const std::size_t before = fromStation();
  ASSERT_TRUE(eventually([&] { return fromStation() >= before + 3; })) << why();

  const std::size_t counted = station.Datagrams();
  telemetry(20);
  EXPECT_TRUE(eventually([&] { return station.Datagrams() >= counted + 20; }, 10000))
      << "the ground station's count stayed at " << station.Datagrams() << " while the pad was held\n"
      << why();
  saveShot(QStringLiteral("sim_pad_held_beside_a_ground_station"));
  EXPECT_GT(fromStation(), before + 3) << "the pad streamed on meanwhile";
  QTest::mouseRelease(pad, Qt::LeftButton, {}, pad->rect().center());

  // After the release too.
  const std::size_t after = station.Datagrams();
  telemetry(5);
  EXPECT_TRUE(eventually([&] { return station.Datagrams() >= after + 5; }, 10000)) << why();
  for (const std::string& m : logs.Messages()) {
    EXPECT_EQ(m.find("MAVLink: GCS address updated"), std::string::npos) << m;
  }
}

// A pad's socket counts from Add until a linger after its Remove (its last frames may still be
// unread), whichever way its address is written; other senders never count.
TEST(OwnSenders, ASocketCountsWhileOpenAndBrieflyAfter) {
  FakeClock clock;
  OwnSenders own(&clock);
  const QHostAddress lo(QHostAddress::LocalHost);
  const QHostAddress mapped(QStringLiteral("::ffff:127.0.0.1"));
  EXPECT_FALSE(own.Has(lo, 40000));
  own.Add(lo, 40000);
  own.Add(mapped, 40000);  // a second stream that got the same address back
  const struct {
    QHostAddress host;
    quint16 port;
    bool own;
  } cases[] = {
      {lo, 40000, true},
      {mapped, 40000, true},
      {lo, 40001, false},
      {QHostAddress(QStringLiteral("127.0.0.2")), 40000, false},
      {QHostAddress(QStringLiteral("::1")), 40000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host.toString().toStdString() + ":" + std::to_string(c.port));
    EXPECT_EQ(own.Has(c.host, c.port), c.own);
  }
  own.Remove(lo, 40000);
  clock.Advance(OwnSenders::kLinger * 2);
  EXPECT_TRUE(own.Has(lo, 40000)) << "one socket is still open";
  own.Remove(lo, 40000);
  clock.Advance(OwnSenders::kLinger - std::chrono::milliseconds(1));
  EXPECT_TRUE(own.Has(lo, 40000)) << "just gone: its last frames may be unread";
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(own.Has(lo, 40000));
  own.Remove(lo, 40000);  // once more: nothing left to remove
  own.Add(lo, 40000);
  EXPECT_TRUE(own.Has(lo, 40000));
}

}  // namespace
}  // namespace quibo::gui::testing
