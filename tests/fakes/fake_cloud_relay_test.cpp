// The fake cloud's relay: the connection info it hands out names a relay that both engines can
// register with and relay through, MAVLink both ways and the drone's video.

#include <QByteArray>
#include <QThread>
#include <gtest/gtest.h>
#include <memory>
#include <string>

#include "clientrun/clientrun.h"
#include "proxyrun/proxyrun.h"
#include "serverapi/client.h"
#include "serverapi/errors.h"
#include "support/fake_cloud_api.h"
#include "support/fake_cloud_model.h"
#include "support/fake_cloud_relay.h"
#include "support/tools.h"
#include "support/udp_peer.h"

namespace quibo::testsupport {
namespace {

std::string Loopback(quint16 port) { return "127.0.0.1:" + std::to_string(port); }

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

class FakeCloudRelayTest : public ::testing::Test {
 protected:
  FakeCloudRelayTest() {
    model_.SeedDemo();
    model_.Install(api_);
  }
  Result<serverapi::ConnectionInfo> Info(const std::string& dep) {
    const FakeCloudModel::Pair pair = model_.Mint("u-1");
    return serverapi::New(api_.BaseURL(), pair.access)
        .GetConnectionInfo(serverapi::CallContext::WithTimeout(std::chrono::seconds(20)), dep);
  }

  FakeCloudAPI api_;
  FakeCloudModel model_;
};

TEST_F(FakeCloudRelayTest, ConnectionInfoNamesTheRelayForListedDeploymentsOnly) {
  EXPECT_EQ(serverapi::APIStatus(Info("dep_north_tower_01").error()), 404) << "no relay yet";
  FakeCloudRelay relay(model_);
  Result<serverapi::ConnectionInfo> info = Info("dep_north_tower_01");
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  EXPECT_EQ(info->ServerAddress, relay.Address());
  EXPECT_EQ(info->SessionIDHex, "51d0c0de");
  EXPECT_EQ(info->APIKeyHex, relay.Options().key_hex);
  EXPECT_TRUE(Info("dep_bravo_ridge_77").has_value()) << "the other organisation's tenant";
  EXPECT_EQ(serverapi::APIStatus(Info("dep_nobody").error()), 404);
}

// Both engines with the session values as the program decodes them (id from hex, key from hex
// to raw bytes): MAVLink passes both ways and the drone's RTP reaches the operator's video port.
TEST_F(FakeCloudRelayTest, BothEnginesRelayThroughIt) {
  UDPPeer drone, gcs, ground;
  FakeCloudRelayOptions opts;
  opts.video_ports = {ground.Port()};
  FakeCloudRelay relay(model_, opts);
  Result<serverapi::ConnectionInfo> info = Info("dep_5512");
  ASSERT_TRUE(info.has_value());
  const std::uint32_t sid = static_cast<std::uint32_t>(std::stoul(info->SessionIDHex, nullptr, 16));
  const QByteArray key = QByteArray::fromHex(QByteArray::fromStdString(info->APIKeyHex));
  ASSERT_EQ(key.size(), 16);

  proxyrun::Config rc;
  rc.RelayAddr = info->ServerAddress;
  rc.SessionID = sid;
  rc.APIKey = key.toStdString();
  rc.MavlinkListen = Loopback(FreeUDPPort());
  rc.DroneMavlink = Loopback(drone.Port());
  rc.MavlinkLog = "none";
  rc.NoRecording = true;
  const quint16 sink = FreeUDPPort();
  rc.RTPSinkPort = sink;
  rc.RTPCodec = "h264";
  clientrun::Config cc;
  cc.RelayAddr = info->ServerAddress;
  cc.SessionID = sid;
  cc.APIKey = key.toStdString();
  const quint16 clientMav = FreeUDPPort();
  cc.MavlinkListen = Loopback(clientMav);
  cc.GCSMavlink = Loopback(gcs.Port());
  cc.RTSPListen = Loopback(FreeUDPPort());
  cc.MavlinkLog = "none";

  ScopePtr relayScope = Scope::NewRoot(), clientScope = Scope::NewRoot();
  bool relayOK = false, clientOK = false;
  std::unique_ptr<QThread> rt(QThread::create([&] { relayOK = proxyrun::Start(relayScope, rc).has_value(); }));
  std::unique_ptr<QThread> ct(QThread::create([&] { clientOK = clientrun::Start(clientScope, cc).has_value(); }));
  rt->start();
  ct->start();
  struct Join {
    ScopePtr a, b;
    QThread *x, *y;
    ~Join() {
      a->Cancel();
      b->Cancel();
      x->wait();
      y->wait();
    }
  } join{relayScope, clientScope, rt.get(), ct.get()};

  FakeRelayServer& server = relay.Server();
  ASSERT_TRUE(server.WaitForState(
      [](const FakeRelayState& s) { return s.bridge_forwarded > 0 || s.registrations.size() >= 2; },
      20000));
  ASSERT_TRUE(server.WaitForTunnelRegistered(1, 1, 20000)) << "the relay's MAVLink tunnel";
  ASSERT_TRUE(server.WaitForTunnelRegistered(2, 1, 20000)) << "the client's MAVLink tunnel";
  EXPECT_TRUE(server.ProofFailures().empty());

  // Drone to ground station: the drone sends to the relay's listen address.
  UDPPeer droneOut;
  const Bytes up = B("drone-telemetry");
  const Bytes down = B("gcs-command");
  ASSERT_TRUE(WaitUntil(
      [&] {
        drone.SendTo(up, static_cast<quint16>(std::stoi(rc.MavlinkListen.substr(10))));
        for (const auto& d : gcs.Got()) {
          if (d.bytes == up) return true;
        }
        return false;
      },
      20000))
      << "forwarded " << server.State().bridge_forwarded;
  // And back: the ground station answers the client's endpoint.
  ASSERT_TRUE(WaitUntil(
      [&] {
        gcs.SendTo(down, clientMav);
        for (const auto& d : drone.Got()) {
          if (d.bytes == down) return true;
        }
        return false;
      },
      20000));

  // Video: RTP pushed into the relay's sink comes out on the operator's video port.
  Bytes rtp(12 + 20, 0);
  rtp[0] = 0x80;
  rtp[1] = 96;
  std::uint16_t seq = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        rtp[2] = static_cast<std::uint8_t>(seq >> 8);
        rtp[3] = static_cast<std::uint8_t>(seq++);
        droneOut.SendTo(rtp, sink);
        return !ground.Got().empty();
      },
      20000))
      << "video requests " << server.VideoStats().requests << ", to client "
      << server.VideoStats().to_client;
  EXPECT_EQ(ground.Got().front().bytes.size(), rtp.size());
}

}  // namespace
}  // namespace quibo::testsupport
