// The drone endpoint on a thread of its own: what goes on the wire, where acknowledgements go,
// binding, stopping, and a destination nobody listens on.

#include <gtest/gtest.h>

#include <QUdpSocket>
#include <cstring>

#include "base/stdout_line.h"
#include "clilog/clilog.h"
#include "mavlink/frame.h"
#include "simulator/drone_internal.h"
#include "simulator/gcs_frames.h"
#include "sim_test_util.h"
#include "support/tools.h"
#include "support/udp_peer.h"

namespace quibo::simulator {
namespace {

using testing::Hex;
using testsupport::UDPPeer;
using testsupport::WaitUntil;

// Runs the endpoint through a Runner on loopback and watches it from outside: dst_ collects what
// it sends, gcs_ plays the ground station, and out_ captures what it prints. The tests wait for a
// condition with a deadline, since the endpoint works on another thread. The helpers here read raw
// frames: a MAVLink 2 payload starts at byte 10, after the header, and yaw sits 12 bytes into
// MOUNT_ORIENTATION.
float MountYaw(const Bytes& f) {
  float v;
  std::memcpy(&v, f.data() + 10 + 12, 4);
  return v;
}
float MountPitch(const Bytes& f) {
  float v;
  // Pitch lies 8 bytes into the payload, just before yaw. The copy avoids an unaligned read and
  // takes the bytes in host order, so it expects a little-endian machine like the wire format.
  std::memcpy(&v, f.data() + 10 + 8, 4);
  return v;
}

// Datagrams that do not parse are passed over. The order of Got() is kept, so back() is the last
// match in it.
std::vector<Bytes> OfMsg(const UDPPeer& p, std::uint32_t id) {
  std::vector<Bytes> out;
  for (const auto& d : p.Got()) {
    auto m = mavlink::Parse(d.bytes);
    if (m && m->MsgID == id) out.push_back(d.bytes);
  }
  return out;
}

class DroneRun : public ::testing::Test {
 protected:
  void start(DroneConfig cfg = DefaultDroneConfig()) {
    // Listening on port 0 lets the system pick a free port; this callback hands the chosen address
    // to run_, so the test can learn where to send.
    cfg.OnListening = [this](const std::string& a) { run_.SetListening(a); };
    const std::string dst = "127.0.0.1:" + std::to_string(dst_.Port());
    // cfg and dst are captured by value because the lambda runs on another thread and may outlive
    // this call.
    run_.Start([cfg, dst](const ScopePtr& s) {
      return RunDroneMAVLinkConfig(s, "127.0.0.1:0", dst, cfg);
    });
    port_ = run_.Port();
    ASSERT_NE(port_, 0) << run_.Err();
  }
  // Sends from a socket of its own (not the destination), as a ground station would.
  void send(const Bytes& f) { ASSERT_TRUE(gcs_.SendTo(f, port_)); }

  // Both peers are declared before run_ and are therefore destroyed after it.
  UDPPeer dst_;
  UDPPeer gcs_;
  testing::Runner run_;
  quint16 port_ = 0;
  StdoutCapture out_;
};

TEST_F(DroneRun, FirstFrameIsTheHeartbeatThenPoseTelemetryInOrder) {
  start();
  // Eleven frames are the first heartbeat and two pose ticks of five.
  ASSERT_TRUE(WaitUntil([&] { return dst_.Got().size() >= 11; }, 10000)) << dst_.Got().size();
  const auto& got = dst_.Got();
  EXPECT_EQ(Hex(got[0].bytes), "fd090000000101000000000000000200800403e8e7");
  EXPECT_EQ(got[0].fromPort, port_);  // sent from the bound socket
  // Every later frame takes the next number; pose ticks send their five frames in order.
  std::vector<std::uint32_t> ids;
  for (std::size_t i = 0; i < got.size(); ++i) {
    auto m = mavlink::Parse(got[i].bytes);
    ASSERT_TRUE(m.has_value());
    // The sequence number is one byte, so the cast makes the expected value wrap: frame 256 would
    // carry 0 again.
    EXPECT_EQ(m->Seq, static_cast<std::uint8_t>(i));
    // Heartbeats run beside the pose ticks and may fall between their frames, so they are left out
    // before the order is compared.
    if (m->MsgID != 0) ids.push_back(m->MsgID);
  }
  // Had more heartbeats slipped in, fewer than ten ids could remain, and the ranges below would
  // run past the end.
  ASSERT_GE(ids.size(), 10u);
  const std::vector<std::uint32_t> tick{33, 30, 265, 24, 242};
  EXPECT_EQ(std::vector<std::uint32_t>(ids.begin(), ids.begin() + 5), tick);
  EXPECT_EQ(std::vector<std::uint32_t>(ids.begin() + 5, ids.begin() + 10), tick);
}

TEST_F(DroneRun, NoAttitudeWhenSwitchedOffAndZeroHzMeansTen) {
  DroneConfig cfg = DefaultDroneConfig();
  cfg.EmitAttitude = false;
  cfg.PoseHz = 0;
  start(cfg);
  // Three position frames must arrive first; before that, the absence of message 30 would prove
  // nothing.
  ASSERT_TRUE(WaitUntil([&] { return OfMsg(dst_, 33).size() >= 3; }, 10000));
  EXPECT_TRUE(OfMsg(dst_, 30).empty());
  EXPECT_FALSE(OfMsg(dst_, 265).empty());
}

TEST_F(DroneRun, AcksGoToTheDestinationNotTheSender) {
  start();
  send(BuildCommandLong(203, 6, 1, 0, 3, 0, 0, 0, 1, 0, 0, 0));
  ASSERT_TRUE(WaitUntil([&] { return !OfMsg(dst_, 77).empty(); }, 10000));
  const Bytes ack = OfMsg(dst_, 77)[0];
  // The command id is little-endian: 203 arrives as cb 00. The next byte, at 12, is the result,
  // where 0 means accepted.
  EXPECT_EQ(ack[10] | (ack[11] << 8), 203);
  EXPECT_EQ(ack[12], 0);
  // The result is dropped on purpose: running out the 300 ms is the good case, and the wait gives
  // a stray acknowledgement time to show up.
  WaitUntil([&] { return !gcs_.Got().empty(); }, 300);
  EXPECT_TRUE(gcs_.Got().empty()) << "the sender got " << gcs_.Got().size() << " datagrams";
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& l : out_.Lines()) {
      if (l == "[sim/mavlink] KORVAL COMMAND_LONG cmd=203 (DO_DIGICAM_CONTROL)") return true;
    }
    return false;
  }));
}

TEST_F(DroneRun, ManualControlAndRoiMoveTheGimbalSeenInMountOrientation) {
  DroneConfig cfg = DefaultDroneConfig();
  cfg.SlewRateDegPerS = 100000;  // lands on the target in the next tick
  cfg.InitGimbalElDeg = 0;
  start(cfg);
  // back() needs at least one frame, so the wait on the next line has to come before the first
  // use.
  auto lastMount = [&] { return OfMsg(dst_, 265).back(); };
  ASSERT_TRUE(WaitUntil([&] { return !OfMsg(dst_, 265).empty(); }));
  // The fourth argument is r, here full right. Each message turns the target by 5 degrees, so four
  // of them take it from 0 to 20.
  for (int i = 0; i < 4; ++i) send(BuildManualControl(0, 0, 0, 1000, 0, 1, static_cast<std::uint8_t>(i)));
  ASSERT_TRUE(WaitUntil([&] { return std::abs(MountYaw(lastMount()) - 20) < 1e-3; }))
      << MountYaw(lastMount());
  // ROI due east at the drone's altitude: azimuth 90, level.
  Bytes p(35, 0);
  // Latitude and longitude are in units of 1e-7 degree: 40.0 and -73.99. The drone is at 40.0,
  // -74.0, so the point lies due east.
  const std::int32_t lat = 400'000'000, lon = -739'900'000;
  const float alt = 150;
  std::memcpy(p.data() + 16, &lat, 4);
  std::memcpy(p.data() + 20, &lon, 4);
  std::memcpy(p.data() + 24, &alt, 4);
  // The command id takes two bytes from offset 28; 195 fits the low one and the high one stays
  // zero.
  p[28] = 195;
  send(buildV2FrameFrom(255, 190, 0, 75, p, 0));
  ASSERT_TRUE(WaitUntil([&] { return std::abs(MountYaw(lastMount()) - 90) < 0.01; }))
      << MountYaw(lastMount());
  EXPECT_NEAR(MountPitch(lastMount()), 0, 1e-3);
  ASSERT_TRUE(WaitUntil([&] { return !OfMsg(dst_, 77).empty(); }));
}

TEST_F(DroneRun, CancelReturnsNoError) {
  start();
  // Waiting for a frame makes sure the cancel hits a running endpoint and not one still starting.
  ASSERT_TRUE(WaitUntil([&] { return !dst_.Got().empty(); }));
  run_.Stop();
  ASSERT_TRUE(run_.WaitReturned());
  EXPECT_TRUE(run_.Ok()) << run_.Err();
}

// A destination with nobody listening: every send draws an ICMP refusal, which Windows reports
// as a reset of the next receive. The endpoint keeps reading and answering.
TEST_F(DroneRun, ADestinationWithoutListenerDoesNotStopTheEndpoint) {
  DroneConfig cfg = DefaultDroneConfig();
  // Fifty ticks a second is one every 20 ms, the same as the sleep in the loop below, so sends
  // fall between the reads.
  cfg.PoseHz = 50;
  cfg.OnListening = [this](const std::string& a) { run_.SetListening(a); };
  const quint16 closed = testsupport::FreeUDPPort();
  // Started by hand because start() aims at dst_, which does listen.
  run_.Start([cfg, closed](const ScopePtr& s) {
    return RunDroneMAVLinkConfig(s, "127.0.0.1:0", "127.0.0.1:" + std::to_string(closed), cfg);
  });
  port_ = run_.Port();
  ASSERT_NE(port_, 0);
  // Printed lines are the sign of life here: acknowledgements go to the closed port, so none can
  // be waited for. Each command has to add at least one line.
  auto printed = [&] { return out_.Lines().size(); };
  for (int i = 0; i < 20; ++i) {
    send(BuildCommandLong(1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, static_cast<std::uint8_t>(i)));
    ASSERT_TRUE(WaitUntil([&] { return printed() >= static_cast<std::size_t>(i + 1); }, 10000))
        << "the endpoint stopped reading after " << printed() << " datagrams";
    QThread::msleep(20);  // let telemetry sends (and their refusals) happen between reads
  }
  // False means the run has not returned within 50 ms, so the endpoint outlived the refusals.
  EXPECT_FALSE(run_.WaitReturned(50)) << run_.Err();
}

TEST(DroneStart, AddressFailures) {
  // Stays bound to the end of the test, which keeps its port occupied for the second case.
  QUdpSocket taken;
  ASSERT_TRUE(taken.bind(QHostAddress::LocalHost, 0));
  const std::string takenAddr = "127.0.0.1:" + std::to_string(taken.localPort());
  struct Case {
    const char* name;
    std::string listen, dst, prefix;
  } cases[] = {
      {"listen without port", "127.0.0.1", "127.0.0.1:14552",
       "simulator mavlink: resolve listen 127.0.0.1: "},
      {"listen port taken", takenAddr, "127.0.0.1:14552",
       "simulator mavlink: listen " + takenAddr + ": "},
      {"bad destination", "127.0.0.1:0", "nowhere",
       "simulator mavlink: resolve heartbeat dst nowhere: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RunDroneMAVLink(Scope::NewRoot(), c.listen, c.dst);
    ASSERT_FALSE(r.has_value());
    // rfind with position 0 tests for a prefix. What follows it is the system's own wording and is
    // not compared.
    EXPECT_EQ(r.error().Message().rfind(c.prefix, 0), 0u) << r.error().Message();
  }
}

}  // namespace
}  // namespace quibo::simulator
