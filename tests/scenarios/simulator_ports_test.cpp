// The simulated drone's ports: it listens where the relay listens by default (port 14550 on both,
// app/quibo-gui/shell/endpoints.h), so the drone and a relay with its defaults cannot run on one machine;
// whichever binds second fails, and says so. The behaviour is checked on free ports, since a
// ground-control program on the test machine may well hold 14550 itself.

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

std::string Local(quint16 port) { return "127.0.0.1:" + std::to_string(port); }

TEST(SimulatorPorts, TheDroneClashesWithARelayOnItsListenPort) {
  const quint16 port = testsupport::FreeUDPPort(QHostAddress(QHostAddress::Any));
  QUdpSocket relay;  // bound as the relay binds its default ":14550", on all addresses
  ASSERT_TRUE(relay.bind(QHostAddress::Any, port, ListenBindMode())) << relay.errorString().toStdString();
  auto r = simulator::RunDroneMAVLink(Scope::NewRoot(), Local(port), Local(testsupport::FreeUDPPort()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message().rfind("simulator mavlink: listen " + Local(port) + ": ", 0), 0u)
      << r.error().Message();
}

TEST(SimulatorPorts, TheDroneTalksFromItsListenPortToItsDestination) {
  testsupport::UDPPeer gcs(QHostAddress(QHostAddress::LocalHost), 0);
  ASSERT_TRUE(gcs.Bound());
  const quint16 listen = testsupport::FreeUDPPort();
  testsupport::RunnerThread run;
  run.Start([&](const ScopePtr& s) {
    return simulator::RunDroneMAVLink(s, Local(listen), Local(gcs.Port()));
  });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !gcs.Got().empty(); }, 10000)) << run.Err();
  EXPECT_EQ(gcs.Got()[0].fromPort, listen);
  QUdpSocket sender;  // a ground station elsewhere: the ack still goes to the destination
  const Bytes cmd = simulator::BuildCommandLong(203, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0);
  sender.writeDatagram(reinterpret_cast<const char*>(cmd.data()), static_cast<qint64>(cmd.size()),
                       QHostAddress::LocalHost, listen);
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
