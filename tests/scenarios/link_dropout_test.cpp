// A link that drops out for a few seconds under a live session: MAVLink both ways, and a ground
// station (ffmpeg) playing the camera through the operator side's RTSP listener. The relay server
// holds the session all along, so neither engine may start a new generation, the ground station's
// RTSP session and its camera connection must stay, and MAVLink and video must come back once
// the link does. On plain loopback the fake relay's own silence is the drop-out (its UDP side:
// the TCP tunnels stay); on the field-link rig (Linux, as root) the rig drops everything both
// ways, with the uplink at 2 Mbit/s and 60 ms each way.

#include <QElapsedTimer>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "clilog/clilog.h"
#include "mavlink/mavlink.h"
#include "scenario_log.h"
#include "support/engine_pair.h"
#include "support/fake_relay_server.h"
#include "support/field_link.h"
#include "support/linux_peer.h"
#include "support/mavlink_frames.h"
#include "support/rtsp_camera.h"
#include "support/rtsp_session.h"
#include "support/tools.h"
#include "support/udp_peer.h"

namespace quibo::link_dropout_test {
namespace {

using scenarios::Tail;
using testsupport::FakeRelayServer;
using testsupport::UDPPeer;

constexpr std::uint32_t kSession = 0x1D0B0A75;
const std::string kKey = "dropout-key";

struct DropOutRun {
  const char* name;
  int seconds;
  bool rig;
  const char* transport;  // the ground station's RTSP transport
};

std::string lastLines(const QByteArray& text, int n = 12) {
  const QList<QByteArray> lines = text.split('\n');
  QByteArray out;
  for (qsizetype i = std::max<qsizetype>(0, lines.size() - n); i < lines.size(); ++i) {
    out += lines[i] + '\n';
  }
  return out.toStdString();
}

// ffmpeg as the ground station, playing for as long as the test runs: one framemd5 line a
// decoded frame.
class GroundStation {
 public:
  bool Start(const QString& url, const QString& transport) {
    return proc_.Start(QStringLiteral("ffmpeg"),
                       {"-hide_banner", "-nostdin", "-loglevel", "warning", "-rtsp_transport",
                        transport, "-i", url, "-f", "framemd5", "-"});
  }
  int Frames() const {
    int n = 0;
    for (const auto& l : proc_.Stdout().split('\n')) n += !l.isEmpty() && !l.startsWith('#');
    return n;
  }
  bool Running() const { return proc_.Running(); }
  std::string Tail() const { return lastLines(proc_.Stderr()); }

 private:
  testsupport::LinuxPeer proc_;
};

// The control sockets a role registered from: one per generation.
std::set<quint16> RegisteringPorts(const FakeRelayServer& server, std::uint8_t role) {
  std::set<quint16> out;
  for (const auto& r : server.Registrations()) {
    if (r.role == role && r.proven) out.insert(r.port);
  }
  return out;
}

class LinkDropOut : public ::testing::TestWithParam<DropOutRun> {};

TEST_P(LinkDropOut, NoGenerationEndsAndTheGroundStationPlaysOn) {
  const DropOutRun& run = GetParam();
  QUIBO_REQUIRE_TOOL("ffmpeg");
  std::unique_ptr<testsupport::FieldLink> link;
  if (run.rig) {
    QUIBO_REQUIRE_FIELD_LINK();
    testsupport::FieldLinkOptions lo;
    lo.up_rate = "2mbit";
    lo.delay_ms = 60;
    link = std::make_unique<testsupport::FieldLink>(lo);
    ASSERT_TRUE(link->Ok()) << link->Error();
  }
  testsupport::RtspCamera camera;
  testsupport::RtspCameraOptions cam;
  cam.auth = "digest";
  cam.user = "pilot";
  cam.pass = "s3cret";
  if (!camera.Start(cam)) {
    if (testsupport::InCI()) FAIL() << camera.Error().toStdString();
    GTEST_SKIP() << camera.Error().toStdString();
  }
  clilog::CaptureSink log;

  std::unique_ptr<FakeRelayServer> server;
  if (link) {
    server = std::make_unique<FakeRelayServer>(link->RelayHost(), [&] { link->EnterFarEnd(); });
  } else {
    server = std::make_unique<FakeRelayServer>();
  }
  ASSERT_NE(server->Port(), 0) << (link ? link->Error() : std::string());
  testsupport::EnginePairConfigs cfg = testsupport::BridgedEnginePair(*server, kSession, kKey);
  if (link) {
    const std::string addr =
        link->RelayHost().toString().toStdString() + ":" + std::to_string(server->Port());
    cfg.relay.RelayAddr = addr;
    cfg.client.RelayAddr = addr;
  }
  testsupport::FakeVideoConfig video;
  video.client_port_from_request = true;
  server->EnableVideo(video);
  server->EnableRTSP();
  cfg.relay.DroneRTSP = camera.HostPort().toStdString();
  const quint16 listen = testsupport::FreeTCPPort();
  cfg.client.RTSPListen = "127.0.0.1:" + std::to_string(listen);

  // MAVLink: the drone at the relay's drone address, the ground-control program at the client's.
  auto portOf = [](const std::string& hostPort) {
    return static_cast<quint16>(std::stoi(hostPort.substr(hostPort.rfind(':') + 1)));
  };
  UDPPeer drone(QHostAddress(QHostAddress::LocalHost), portOf(cfg.relay.DroneMavlink));
  UDPPeer gcs(QHostAddress(QHostAddress::LocalHost), portOf(cfg.client.GCSMavlink));
  ASSERT_TRUE(drone.Bound() && gcs.Bound());
  const quint16 relayMav = portOf(cfg.relay.MavlinkListen);
  const quint16 clientMav = portOf(cfg.client.MavlinkListen);

  testsupport::EnginePair engines;
  engines.Start(cfg);
  ASSERT_TRUE(server->WaitForRegisterCount(1, 1, 20000)) << Tail(log);
  ASSERT_TRUE(server->WaitForRegisterCount(2, 1, 20000)) << Tail(log);

  // 50 frames a second each way, as a flight controller and a ground station send.
  std::uint8_t seq = 0;
  QTimer pump;
  QObject::connect(&pump, &QTimer::timeout, [&] {
    ++seq;
    drone.SendTo(testsupport::Frame2(mavlink::MsgHeartbeat, seq, Bytes(9, 1)), relayMav);
    gcs.SendTo(testsupport::Frame2(mavlink::MsgHeartbeat, seq, Bytes(9, 2)), clientMav);
  });
  pump.start(20);

  GroundStation station;
  ASSERT_TRUE(station.Start(QStringLiteral("rtsp://pilot:s3cret@127.0.0.1:%1/test").arg(listen),
                            run.transport));
  auto why = [&] {
    return "\nframes " + std::to_string(station.Frames()) + ", MAVLink at the ground station " +
           std::to_string(gcs.Got().size()) + ", at the drone " + std::to_string(drone.Got().size()) +
           ", RTSP pairs " + std::to_string(server->RTSPStats().pairs) + " (closed " +
           std::to_string(server->RTSPStats().pairs_closed) + ")\nground station:\n" +
           station.Tail() + "engines:\n" + Tail(log) +
           (link ? "relay (rig):\n" + link->RelayTail() : std::string());
  };
  ASSERT_TRUE(testsupport::WaitUntil([&] { return station.Frames() >= 50 && gcs.Got().size() >= 50; },
                                     60000))
      << "no warm session" << why();
  // A session in flight for a while: both sides' keepalives have been answered.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return server->State().received_of_type[4] >= 4; }, 30000))
      << "no keepalives" << why();

  // The drop-out.
  if (link) {
    ASSERT_TRUE(link->Dropout(true)) << link->Error();
  } else {
    server->SetDropRule([](const testsupport::FakeDatagram&) { return true; });
    server->SetSilent(true);
  }
  QTest::qWait(run.seconds * 1000);
  const std::size_t gcsAtReturn = gcs.Got().size();
  const std::size_t droneAtReturn = drone.Got().size();
  const int framesAtReturn = station.Frames();
  QElapsedTimer sinceReturn;
  if (link) {
    ASSERT_TRUE(link->Dropout(false)) << link->Error();
  } else {
    server->SetSilent(false);
    server->SetDropRule({});
  }
  sinceReturn.start();

  // Back: MAVLink both ways, then the ground station's own session decodes on.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return gcs.Got().size() > gcsAtReturn; }, 20000))
      << "MAVLink did not come back to the ground station" << why();
  const qint64 mavlinkBackMs = sinceReturn.elapsed();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return gcs.Got().size() >= gcsAtReturn + 25; }, 20000))
      << "MAVLink to the ground station stalled again" << why();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return drone.Got().size() >= droneAtReturn + 25; }, 20000))
      << "MAVLink did not come back to the drone" << why();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return station.Frames() >= framesAtReturn + 50; }, 30000))
      << "the ground station's session decodes no more" << why();
  const qint64 videoBackMs = sinceReturn.elapsed();
  EXPECT_TRUE(station.Running()) << why();

  const auto relayPorts = RegisteringPorts(*server, 1);
  const auto clientPorts = RegisteringPorts(*server, 2);
  EXPECT_EQ(relayPorts.size(), 1u) << "the drone side started a new generation" << why();
  EXPECT_EQ(clientPorts.size(), 1u) << "the operator side started a new generation" << why();
  EXPECT_EQ(scenarios::Count(log, "Server timeout, reconnecting..."), 0) << why();
  // One ground-station connection through the tunnels from start to end: the camera's session.
  EXPECT_EQ(server->RTSPStats().pairs, 1u) << why();
  EXPECT_EQ(server->RTSPStats().pairs_closed, 0u) << why();
  std::printf("[dropout %s] MAVLink back after %lld ms, 50 more frames after %lld ms; "
              "generations relay %zu client %zu, registrations %zu\n",
              run.name, static_cast<long long>(mavlinkBackMs), static_cast<long long>(videoBackMs),
              relayPorts.size(), clientPorts.size(), server->Registrations().size());
  pump.stop();
  EXPECT_TRUE(engines.Stop());
}

INSTANTIATE_TEST_SUITE_P(
    Link, LinkDropOut,
    ::testing::Values(DropOutRun{"loopback_3s", 3, false, "udp"},
                      DropOutRun{"loopback_8s", 8, false, "udp"}
#ifdef __linux__
                      ,
                      DropOutRun{"rig_3s", 3, true, "tcp"}, DropOutRun{"rig_8s", 8, true, "tcp"}
#endif
                      ),
    [](const ::testing::TestParamInfo<DropOutRun>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quibo::link_dropout_test
