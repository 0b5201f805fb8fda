/*
 * Drives a gateway session and the scan through scripted Bluetooth events and checks what is
 * written, logged and reported. The fixture wires a fake central, loop, clock and queue into one
 * environment, and a test moves time by hand, so timeouts and retries are checked to the
 * millisecond without waiting. Work posted to the loop runs only when the test runs or advances
 * the loop, so a check has to follow that step. Frames, log lines and the final result come back
 * through callbacks into fixture members. The last test uses the real Bluetooth stack and runs
 * only on a machine without an adapter.
 */
#include <QBluetoothLocalDevice>
#include <gtest/gtest.h>

#include "sensormesh/bletransport/bletransport.h"
#include "sensormesh/commands.h"
#include "sensormesh/log.h"
#include "support/fake_ble_central.h"
#include "support/fake_link_loop.h"
#include "support/mesh_frames.h"

namespace quibo::bletransport {
namespace {

namespace mf = testsupport::meshframes;
using namespace std::chrono_literals;
using sensormesh::Frame;

const GatewayPeer kPeer{"MeshCore-ab12", -61, "C8:2B:96:11:22:33", "C8:2B:96:11:22:33"};

// A BLE session on the fake central, a fake loop and clock, with its own queue and log.
class BleTest : public ::testing::Test {
 public:
  // The environment holds pointers to the fixture's own members, so they have to outlive the
  // session. The logger keeps only lines from the "ble" source, stored as "level: message", the
  // form the expectations spell out.
  BleTest() {
    env.Central = &central;
    env.Loop = &loop;
    env.Clk = &clock;
    env.Adapter = &adapter;
    env.Queue = &queue;
    env.HostDrive = false;
    sensormesh::SetLogger([this](const std::string& l, const std::string& s, const std::string& m) {
      if (s == "ble") lines.push_back(l + ": " + m);
    });
  }
  // The session goes first, while the fakes and the logger it uses still exist. The logger
  // captures this fixture and is cleared before the line list is destroyed. The poll period is put
  // back to 8 s because it is set outside the fixture and would carry over into later tests.
  ~BleTest() override {
    session.reset();
    sensormesh::SetLogger(nullptr);
    sensormesh::SetPollSeconds(8);
  }

  // Running the posted work here means that on return the first attempt has either written its
  // handshake or failed and logged why. Frames, lines and the end result are not cleared, so a
  // test that starts twice must do that itself where it matters.
  void start() {
    session = std::make_unique<BleSession>(env, kPeer, model, [this](const Frame& f) { frames.push_back(f); },
                                           [this](Result<void> r) { ended = std::move(r); });
    session->Start();
    loop.RunPosted();
  }
  // Matches a whole line, level prefix included; a part of a message is not enough.
  bool logged(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
  std::string dump() const {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
  }

  FakeClock clock;
  // Built from the clock, so the clock must stay declared before it.
  testsupport::FakeLinkLoop loop{clock};
  testsupport::FakeBleCentral central;
  AdapterEnabler adapter;
  BoundedQueue<Bytes> queue{64};
  sensormesh::Model model{600};
  BleEnv env;
  std::unique_ptr<BleSession> session;
  std::vector<Frame> frames;
  // Empty until the session reports its end. The outer check therefore asks whether it ended at
  // all, and the inner one whether it ended without an error.
  std::optional<Result<void>> ended;
  std::vector<std::string> lines;
};

TEST_F(BleTest, WritesStripTheFrameHeaderButNotTextLines) {
  start();
  ASSERT_TRUE(central.subscribed);
  EXPECT_EQ(central.connectedTo, std::vector<std::string>{kPeer.addr});
  // The handshake, each command without '<' and length.
  ASSERT_EQ(central.writes.size(), 7u);
  EXPECT_EQ(central.writes[0], bleFramePayload(sensormesh::cmdAppStart("tolvarine-harness")));
  // The first byte is already the command code, not the 0x3C marker that opens a framed command.
  EXPECT_EQ(central.writes[0][0], 0x01);
  EXPECT_EQ(central.writes[5], Bytes{0x04});
  // A text command has no frame header, so it must arrive byte for byte; cutting three bytes would
  // turn "get name" into " name".
  ASSERT_TRUE(queue.TryPush(sensormesh::CliCmd("get name")));
  loop.RunPosted();
  EXPECT_EQ(central.writes.back(), sensormesh::CliCmd("get name"));
  // 0x3C, then length 1 as 01 00, then the body: only 04 is left. With two bytes there is no full
  // header to remove, so the input comes back unchanged.
  EXPECT_EQ(bleFramePayload({0x3C, 0x01, 0x00, 0x04}), Bytes{0x04});
  EXPECT_EQ(bleFramePayload({0x3C, 0x01}), (Bytes{0x3C, 0x01}));
  EXPECT_TRUE(logged("info: connecting to C8:2B:96:11:22:33 (rssi -61)…")) << dump();
  EXPECT_TRUE(logged("info: connected — discovering the companion service…"));
  EXPECT_TRUE(logged("info: subscribed — sending handshake"));
}

TEST_F(BleTest, NotificationsBecomeFramesEmptyOnesDoNot) {
  start();
  central.Notify({});
  EXPECT_TRUE(frames.empty());
  // Moves the clock off its starting value, so the timestamp check shows that the frame was
  // stamped on arrival.
  clock.Advance(5ms);
  central.Notify(mf::Battery(3999));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].Summary, "BATTERY 3999mV");
  EXPECT_EQ(frames[0].At, clock.WallNanos());
  EXPECT_EQ(session->Frames(), 2u);  // the empty one counts as traffic
  // Logged once per connection's start of traffic, not per notification: two arrived here.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "info: receiving frames — link is streaming"), 1);
}

// With the 8 s poll period the silence limit is 3 x 8 = 24 s. The steps add up to 7, 8, 23 and 24
// s, one second either side of each threshold, and then 2 s of backoff split at its last
// millisecond.
TEST_F(BleTest, SilentLinkEndedAt24sAndRetried2sLater) {
  start();
  ASSERT_EQ(central.connects, 1);
  loop.Advance(7s);
  EXPECT_FALSE(logged("warn: subscribed but NO frames in 8s — gateway isn't streaming (likely a half-open/stale "
                      "pairing; forget the gateway in macOS Bluetooth and re-pair with the OLED pin)"));
  loop.Advance(1s);  // the tick at 8 s
  EXPECT_TRUE(logged("warn: subscribed but NO frames in 8s — gateway isn't streaming (likely a half-open/stale "
                     "pairing; forget the gateway in macOS Bluetooth and re-pair with the OLED pin)"))
      << dump();
  loop.Advance(15s);  // 23 s: still up
  EXPECT_EQ(central.disconnects, 0);
  loop.Advance(1s);  // the tick at 24 s ends it
  EXPECT_TRUE(logged("warn: no inbound frame for 24s — gateway link is dead (power-loss / out of range)")) << dump();
  EXPECT_EQ(central.disconnects, 1);
  EXPECT_TRUE(logged("warn: BLE link to C8:2B:96:11:22:33 dropped — reconnecting in 2s")) << dump();
  loop.Advance(1999ms);
  EXPECT_EQ(central.connects, 1);
  loop.Advance(1ms);
  EXPECT_EQ(central.connects, 2);
  // A dead link is retried inside the session; the owner's end callback must not fire for it.
  EXPECT_FALSE(ended.has_value());
}

// Thirty steps of 2 s make 60 s, well past the 24 s limit, so the link survives only if each
// notification restarts the silence count.
TEST_F(BleTest, FramesKeepTheLinkAlive) {
  start();
  for (int i = 0; i < 30; ++i) {
    loop.Advance(2s);
    central.Notify(Bytes{0});
  }
  EXPECT_EQ(central.disconnects, 0);
  EXPECT_EQ(central.connects, 1);
}

// The limit is three poll periods but at least 15 s: 6 gives 18, 5 gives exactly 15, and 1 would
// give 3 and is raised to 15.
TEST(BLELivenessTimeout, ThreePollsWithAFloor) {
  const std::pair<int, int> cases[] = {{8, 24}, {10, 30}, {5, 15}, {1, 15}, {6, 18}};
  for (auto [poll, want] : cases) {
    sensormesh::SetPollSeconds(poll);
    EXPECT_EQ(BLELivenessTimeout(), std::chrono::seconds(want)) << poll;
  }
  // There is no fixture here to restore the period for later tests.
  sensormesh::SetPollSeconds(8);
}

// Stopping 1 s into the 2 s wait reports the last connect error at once, without the log line's
// retry suffix. The further 10 s pass the moment the retry was due and show that it was cancelled.
TEST_F(BleTest, StopDuringBackoffReturnsAtOnce) {
  central.connectResults = {Error::New("le-connection-abort-by-local")};
  start();
  EXPECT_TRUE(logged("warn: connect C8:2B:96:11:22:33: le-connection-abort-by-local — reconnecting in 2s")) << dump();
  loop.Advance(1s);
  session->Stop();
  ASSERT_TRUE(ended.has_value());
  ASSERT_FALSE(ended->has_value());
  EXPECT_EQ(ended->error().Message(), "connect C8:2B:96:11:22:33: le-connection-abort-by-local");
  loop.Advance(10s);
  EXPECT_EQ(central.connects, 1);
}

// A requested stop of a live link counts as success, unlike a stop during backoff, which hands
// back the pending error.
TEST_F(BleTest, StopWhileConnectedEndsWithoutError) {
  start();
  session->Stop();
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->has_value());
  EXPECT_TRUE(logged("info: disconnected (stopped)"));
  EXPECT_EQ(central.disconnects, 1);
  EXPECT_EQ(loop.Timers(), 0u);  // watchdog, poll and advert timers all gone
}

TEST_F(BleTest, DropsAndFailuresEachReconnect) {
  // Faults set before the start hit the connection setup, while those applied afterwards hit a
  // live link. A null entry is an empty function and is skipped.
  const struct {
    std::function<void(BleTest&)> setup;  // before start
    std::function<void(BleTest&)> act;    // after start
    std::string warn;
  } cases[] = {
      {nullptr, [](BleTest& t) { t.central.DropConnection(); }, "warn: BLE link to C8:2B:96:11:22:33 dropped — reconnecting in 2s"},
      {nullptr,
       [](BleTest& t) {
         // The write fault shows only once a command is sent, hence the queued battery request.
         t.central.writeErr = Error::New("GATT error 2");
         ASSERT_TRUE(t.queue.TryPush(sensormesh::cmdGetBattery()));
         t.loop.RunPosted();
       },
       "warn: BLE link to C8:2B:96:11:22:33 dropped — reconnecting in 2s"},
      {[](BleTest& t) { t.central.serviceErr = Error::New("service not found"); }, nullptr,
       "warn: discover UART service: service not found — reconnecting in 2s"},
      {[](BleTest& t) { t.central.characteristics = {writeUUIDText}; }, nullptr,
       "warn: discover characteristics: UART characteristics missing — reconnecting in 2s"},
      {[](BleTest& t) { t.central.subscribeErr = Error::New("not paired"); }, nullptr,
       "warn: subscribe TX (pairing failed/declined?): not paired — reconnecting in 2s"},
      {[](BleTest& t) { t.central.throwOnConnect = true; }, nullptr,
       "warn: BLE session to C8:2B:96:11:22:33 faulted (likely a failed/stale pairing — re-pair the gateway): "
       "org.bluez.Error.AuthenticationFailed — reconnecting in 2s"},
  };
  for (const auto& c : cases) {
    BleTest& t = *this;
    // Assigning over the object keeps its address, so the environment's pointer stays valid, and
    // the connect count starts again for each row.
    central = testsupport::FakeBleCentral{};
    lines.clear();
    if (c.setup) c.setup(t);
    start();
    if (c.act) c.act(t);
    loop.RunPosted();
    EXPECT_TRUE(logged(c.warn)) << dump();
    // The faults are lifted before the 2 s backoff runs out, so the second attempt must go through
    // to a subscription.
    central.throwOnConnect = false;
    central.serviceErr.reset();
    central.subscribeErr.reset();
    central.writeErr.reset();
    central.characteristics = {writeUUIDText, notifyUUIDText};
    loop.Advance(2s);
    EXPECT_EQ(central.connects, 2) << c.warn;
    EXPECT_TRUE(central.subscribed) << c.warn;
    // Ends this row's session before the next row replaces the central under it.
    session.reset();
  }
}

TEST_F(BleTest, TwoOSDisconnectsEndTheConnectionOnce) {
  start();
  // Both drops come before the loop runs, so the second arrives while the first is still waiting
  // to be handled.
  central.DropConnection();
  central.DropConnection();  // logged too, but its notice is discarded
  loop.RunPosted();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "warn: OS reported the gateway link dropped"), 2) << dump();
  central.DropConnection();  // after the end: ignored
  loop.RunPosted();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "warn: OS reported the gateway link dropped"), 2) << dump();
  EXPECT_EQ(central.disconnects, 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "warn: BLE link to C8:2B:96:11:22:33 dropped — reconnecting in 2s"), 1);
}

// An adapter that cannot be enabled ends the session instead of starting a retry. The scan shares
// the same adapter object, so it fails with the stored error even though the fault is gone, and
// the enable count stays at 1.
TEST_F(BleTest, AdapterEnableFailureIsRememberedAndWrapped) {
  central.enableErr = Error::New("no Bluetooth adapter found");
  start();
  ASSERT_TRUE(ended.has_value());
  ASSERT_FALSE(ended->has_value());
  EXPECT_EQ(ended->error().Message(), "enable BLE adapter: no Bluetooth adapter found");
  central.enableErr.reset();  // a later call gets the remembered result
  std::optional<Result<std::vector<GatewayPeer>>> scan;
  scanBLE(env, 1s, [&](Result<std::vector<GatewayPeer>> r) { scan = std::move(r); });
  ASSERT_TRUE(scan.has_value());
  ASSERT_FALSE(scan->has_value());
  EXPECT_EQ(scan->error().Message(), "enable BLE adapter: no Bluetooth adapter found");
  EXPECT_EQ(central.enables, 1);
  EXPECT_EQ(central.connects, 0);
}

// A radio is listed by address with the name and signal of its first advert, so the later
// "renamed" one changes nothing. The service may stand anywhere in the advertised list, and an
// empty name is no reason to leave a radio out. Results come only when the 8 s are over.
TEST_F(BleTest, ScanListsEachRadioOnceWithTheService) {
  std::optional<Result<std::vector<GatewayPeer>>> got;
  scanBLE(env, 8s, [&](Result<std::vector<GatewayPeer>> r) { got = std::move(r); });
  central.Advertise({"AA:00:00:00:00:01", "MeshCore-1", -70, {serviceUUIDText}});
  central.Advertise({"AA:00:00:00:00:02", "headphones", -40, {"0000180F-0000-1000-8000-00805F9B34FB"}});
  central.Advertise({"AA:00:00:00:00:01", "MeshCore-renamed", -30, {serviceUUIDText}});
  central.Advertise({"AA:00:00:00:00:03", "", -90, {"0000180F-0000-1000-8000-00805F9B34FB", serviceUUIDText}});
  loop.Advance(7s);
  EXPECT_FALSE(got.has_value());
  loop.Advance(1s);
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value());
  const auto& peers = **got;
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].ID, "AA:00:00:00:00:01");
  EXPECT_EQ(peers[0].Name, "MeshCore-1");
  EXPECT_EQ(peers[0].RSSI, -70);
  EXPECT_EQ(peers[1].ID, "AA:00:00:00:00:03");
}

TEST_F(BleTest, ScanErrorIsReturned) {
  central.scanErr = Error::New("org.bluez.Error.InProgress");
  std::optional<Result<std::vector<GatewayPeer>>> got;
  scanBLE(env, 1s, [&](Result<std::vector<GatewayPeer>> r) { got = std::move(r); });
  loop.Advance(1s);
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->has_value());
  // The scan error is passed on without a prefix, unlike an adapter failure.
  EXPECT_EQ(got->error().Message(), "org.bluez.Error.InProgress");
}

// The real QtBluetooth central on a machine without an adapter (CI has none).
TEST(QtBluetooth, NoAdapterFailsToEnable) {
  if (!QBluetoothLocalDevice::allDevices().isEmpty()) GTEST_SKIP() << "this machine has a Bluetooth adapter";
  sensormesh::Model m(10);
  auto stop = Scope::NewRoot();
  // Enabling fails first, so the call returns by itself and the stop scope is never cancelled.
  auto r = RunBLE(kPeer, m, nullptr, stop);
  ASSERT_FALSE(r.has_value());
  // Only the prefix is fixed; the rest of the message is left open.
  EXPECT_EQ(r.error().Message().rfind("enable BLE adapter: ", 0), 0u) << r.error().Message();
  auto s = ScanBLE(1s);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), r.error().Message());
}

}  // namespace
}  // namespace quibo::bletransport
