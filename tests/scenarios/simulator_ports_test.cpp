// The simulated drone on its fixed default ports: 127.0.0.1:14550 is also the client's
// ground-station address and the relay's default listen ":14550", so the drone and a relay with
// its defaults cannot run on one machine; whichever binds second fails, and says so.

#include <gtest/gtest.h>

#include <QUdpSocket>

#include "base/udp_socket.h"
#include "mavlink/frame.h"
#include "simulator/drone.h"
#include "simulator/gcs_frames.h"
#include "support/runner_thread.h"
#include "support/tools.h"
#include "support/udp_peer.h"

namespace quibo {
namespace {

TEST(SimulatorPorts, TheDroneDefaultsClashWithTheRelaysListenPort) {
  QUdpSocket relay;  // bound as the relay binds its default ":14550"
  ASSERT_TRUE(relay.bind(QHostAddress::Any, 14550, ListenBindMode())) << relay.errorString().toStdString();
  auto r = simulator::RunDroneMAVLink(Scope::NewRoot(), "127.0.0.1:14550", "127.0.0.1:14552");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message().rfind("simulator mavlink: listen 127.0.0.1:14550: ", 0), 0u)
      << r.error().Message();
}

TEST(SimulatorPorts, WithItsDefaultsTheDroneTalksToPort14552) {
  testsupport::UDPPeer gcs(QHostAddress(QHostAddress::LocalHost), 14552);
  ASSERT_TRUE(gcs.Bound());
  testsupport::RunnerThread run;
  run.Start([](const ScopePtr& s) {
    return simulator::RunDroneMAVLink(s, "127.0.0.1:14550", "127.0.0.1:14552");
  });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !gcs.Got().empty(); }, 10000)) << run.Err();
  EXPECT_EQ(gcs.Got()[0].fromPort, 14550);
  QUdpSocket sender;  // a ground station elsewhere: the ack still goes to 14552
  const Bytes cmd = simulator::BuildCommandLong(203, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0);
  sender.writeDatagram(reinterpret_cast<const char*>(cmd.data()), static_cast<qint64>(cmd.size()),
                       QHostAddress::LocalHost, 14550);
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    for (const auto& d : gcs.Got()) {
      auto m = mavlink::Parse(d.bytes);
      if (m && m->MsgID == 77) return true;
    }
    return false;
  }));
  run.Stop();
  EXPECT_TRUE(run.Ok()) << run.Err();
}

}  // namespace
}  // namespace quibo
