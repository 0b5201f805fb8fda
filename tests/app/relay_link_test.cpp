// The relay tab's widget-free parts: checks, derived addresses, the connection-info decoders,
// the engine configurations and the drone-link settings in config.json.
#include <gtest/gtest.h>

#include <QFile>

#include "cliconfig/secrets.h"
#include "cliconfig/context.h"
#include "quibo-gui/relay/relay.h"
#include "shell_fixture.h"
#include "support/fake_keyring.h"

namespace quibo::gui {
namespace {

TEST(RelayChecks, AddressesAndPorts) {
  struct Case {
    const char* text;
    bool ip, port, hostPort;
  };
  const Case cases[] = {
      {" 192.168.1.20 ", true, false, false},
      {"192.168.001.020", true, false, false},
      {"0.0.0.0", true, false, false},
      {"255.255.255.255", true, false, false},
      {"192.168.1", false, false, false},
      {"192.168.1.256", false, false, false},
      {"192.168.1.a", false, false, false},
      {"1.2.3.4.5", false, false, false},
      {"+1.2.3.4", false, false, false},  // a sign is no digit
      {"-0.2.3.4", false, false, false},
      {"1.2.3.0x1", false, false, false},
      {"1.2. 3.4", false, false, false},
      {"1.2.3.0004", false, false, false},
      {"1..3.4", false, false, false},
      {"", false, false, false},
      {"65535", false, true, false},
      {"1", false, true, false},
      {"0", false, false, false},
      {"65536", false, false, false},
      {"+80", false, false, false},
      {"10.0.0.5:14550", false, false, true},
      {"drone.local:14550", false, false, true},
      {"[::1]:14550", false, false, true},
      {" 10.0.0.5:80 ", false, false, true},
      {":14550", false, false, false},
      {"10.0.0.5:", false, false, false},
      {"10.0.0.5:0", false, false, false},
      {"10.0.0.5", true, false, false},
      {"::1:14550", false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isIPv4(c.text), c.ip) << c.text;
    EXPECT_EQ(isPort(c.text), c.port) << c.text;
    EXPECT_EQ(isHostPort(c.text), c.hostPort) << c.text;
  }
}

TEST(RelayChecks, LeadingZerosAreDecimal) {
  // Read as octal (inet_aton) these would name 192.168.1.16.
  EXPECT_EQ(canonicalIPv4("192.168.001.020"), "192.168.1.20");
  DroneLink d;
  d.droneIP = "192.168.001.020";
  EXPECT_EQ(droneMavAddr(d), "192.168.1.20:14550");
  EXPECT_EQ(droneRTSPAddr(d), "192.168.1.20:554");
  d.droneIP = " 192.168.1.20 ";
  EXPECT_EQ(droneMavAddr(d), "192.168.1.20:14550");
}

TEST(RelayChecks, DroneRTSPAddresses) {
  EXPECT_TRUE(isDroneRTSPAddr("10.0.0.5:554"));
  EXPECT_TRUE(isDroneRTSPAddr("rtsp://admin:pw@10.0.0.5:554/live"));
  EXPECT_FALSE(isDroneRTSPAddr(""));
  EXPECT_FALSE(isDroneRTSPAddr("   "));
  EXPECT_FALSE(isDroneRTSPAddr("http://10.0.0.5:554/live"));
  EXPECT_FALSE(isDroneRTSPAddr("rtsp://10.0.0.5/live"));
}

TEST(RelayChecks, Validity) {
  DroneLink d;
  DroneLink nonsense;
  nonsense.droneIP = "nonsense";
  EXPECT_TRUE(droneCfgValid("client", nonsense));
  EXPECT_TRUE(droneCfgValid("proxy", d));
  d.droneRTSPPort = "0";
  EXPECT_FALSE(droneCfgValid("proxy", d));
  d.videoMode = "sink";  // the RTSP port is irrelevant now
  EXPECT_TRUE(droneCfgValid("proxy", d));
  d.rtpSinkPort = "abc";
  EXPECT_FALSE(droneCfgValid("proxy", d));
  d.videoMode = "Sink";  // only the exact word selects the sink
  d.droneRTSPPort = "554";
  EXPECT_TRUE(droneCfgValid("proxy", d));
  d.droneAdv = true;
  d.droneMav = "";
  d.droneRTSPManual = "10.0.0.5:554";
  EXPECT_FALSE(droneCfgValid("proxy", d));
  d.droneMav = "drone.local:14550";
  EXPECT_TRUE(droneCfgValid("proxy", d));
}

TEST(RelayDecoders, SessionIDs) {
  struct Case {
    const char* text;
    std::int64_t want;  // -1: error
  };
  const Case cases[] = {
      {"0x1A", 26},       {"0X1a", 26},       {"0x0X10", 16}, {"10", 16},
      {"ffffffff", 0xffffffffLL}, {"0xFFFFFFFF", 0xffffffffLL},
      // Too large as hexadecimal, read as decimal instead.
      {"100000000", 100000000}, {"4294967295", 0xffffffffLL},
      {"", -1},           {"0x", -1},         {"zz", -1},     {"-1", -1},
      {"+1", -1},         {" 1", -1},         {"0X0x10", -1},
  };
  for (const Case& c : cases) {
    Result<std::uint32_t> r = parseSessionHex(c.text);
    if (c.want < 0) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().Message(), "invalid session id \"" + std::string(c.text) + "\"");
    } else {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, static_cast<std::uint32_t>(c.want)) << c.text;
    }
  }
  // Neither reading fits 32 bits.
  EXPECT_FALSE(parseSessionHex("4294967296ffff"));
  EXPECT_FALSE(parseSessionHex("99999999999"));
}

TEST(RelayDecoders, APIKeys) {
  const std::string hex16(32, 'a'), hex32(64, '0'), hex64(128, 'F');
  EXPECT_EQ(decodeAPIKey(hex16), std::string(16, '\xaa'));
  EXPECT_EQ(decodeAPIKey(hex32), std::string(32, '\0'));
  EXPECT_EQ(decodeAPIKey(hex64), std::string(64, '\xff'));
  for (const std::string& same : {std::string(48, 'a'), std::string(31, 'a'),
                                  std::string(30, 'a') + "zz", std::string("k3y"),
                                  std::string()}) {
    EXPECT_EQ(decodeAPIKey(same), same);
  }
}

TEST(RelayConfigs, DetectionURL) {
  EXPECT_EQ(detectIngestURL("https://api.example.com//", "dep_1"),
            "https://api.example.com/api/deployments/dep_1/detection-frame");
  // An id is one path segment: it cannot retarget the upload to another route.
  EXPECT_EQ(detectIngestURL("https://api.example.com", "../../admin?x=1"),
            "https://api.example.com/api/deployments/..%2F..%2Fadmin%3Fx=1/detection-frame");
  EXPECT_EQ(detectIngestURL("https://h", "a/b"), "https://h/api/deployments/a%2Fb/detection-frame");
}

TEST(RelayConfigs, ProxyFromDroneLink) {
  LocalEndpoints ep;
  ep.relayMavlinkListen = "127.0.0.1:24550";
  SessionValues s{"relay.example:7400", 0x0A0B0C0D, "key", "u-1", "https://h/x"};
  auto obs = std::make_shared<BoundedQueue<protocol::SensorObservation>>(4);

  DroneLink d;
  d.droneIP = "10.0.0.5";
  proxyrun::Config c = proxyConfigFor(s, d, ep, obs, nullptr);
  EXPECT_EQ(c.RelayAddr, "relay.example:7400");
  EXPECT_EQ(c.SessionID, 0x0A0B0C0Du);
  EXPECT_EQ(c.APIKey, "key");
  EXPECT_EQ(c.SensorObservations, obs);
  EXPECT_EQ(c.MavlinkListen, "127.0.0.1:24550");
  EXPECT_EQ(c.DroneMavlink, "10.0.0.5:14550");
  EXPECT_EQ(c.DroneRTSP, "10.0.0.5:554");
  EXPECT_TRUE(c.AutoPullVideo);
  EXPECT_EQ(c.AutoPullTransport, "tcp");
  EXPECT_EQ(c.RTPSinkPort, 0);
  EXPECT_EQ(c.MavlinkLog, "none");
  EXPECT_DOUBLE_EQ(c.NACKBudgetFrac, 0.2);
  EXPECT_EQ(c.NACKBootstrapPPS, 60);
  EXPECT_FALSE(c.SimAutoPull);
  EXPECT_EQ(c.DetectIngestURL, "https://h/x");

  d.droneAdv = true;
  d.droneMav = "10.0.0.5:14551";
  d.droneRTSPManual = "rtsp://admin:pw@10.0.0.5:8554/live";
  c = proxyConfigFor(s, d, ep, nullptr, nullptr);
  EXPECT_EQ(c.DroneMavlink, "10.0.0.5:14551");
  EXPECT_EQ(c.DroneRTSP, "10.0.0.5:8554");
  EXPECT_EQ(c.DroneRTSPPath, "/live");
  EXPECT_EQ(c.DroneRTSPUser, "admin");
  EXPECT_EQ(c.DroneRTSPPass, "pw");

  d.videoMode = "sink";
  d.rtpSinkPort = " 11600 ";
  d.rtpCodec = "H265";
  c = proxyConfigFor(s, d, ep, nullptr, nullptr);
  EXPECT_EQ(c.RTPSinkPort, 11600);
  EXPECT_EQ(c.RTPCodec, "h265");
  EXPECT_FALSE(c.AutoPullVideo);
  EXPECT_TRUE(c.DroneRTSP.empty());
  d.rtpCodec = "vp8";
  EXPECT_EQ(proxyConfigFor(s, d, ep, nullptr, nullptr).RTPCodec, "h264");
  d.videoMode = "Sink";  // RTSP mode
  EXPECT_EQ(proxyConfigFor(s, d, ep, nullptr, nullptr).RTPSinkPort, 0);
}

TEST(RelayConfigs, ClientFromEndpoints) {
  LocalEndpoints ep;
  ep.clientMavlinkListen = "127.0.0.1:24551";
  ep.clientGCSMavlink = "127.0.0.1:24552";
  ep.clientRTSPListen = "127.0.0.1:25554";
  clientrun::Config c = clientConfigFor({"r:1", 7, "k", "u-9", ""}, ep);
  EXPECT_EQ(c.RelayAddr, "r:1");
  EXPECT_EQ(c.SessionID, 7u);
  EXPECT_EQ(c.MavlinkListen, "127.0.0.1:24551");
  EXPECT_EQ(c.GCSMavlink, "127.0.0.1:24552");
  EXPECT_EQ(c.RTSPListen, "127.0.0.1:25554");
  EXPECT_EQ(c.MavlinkLog, "none");
  EXPECT_EQ(c.RTPBuffer, std::chrono::milliseconds(100));
  EXPECT_FALSE(c.EnableNACK);
  EXPECT_EQ(c.NACKReorderWindow, std::chrono::milliseconds(75));
  EXPECT_EQ(c.FECPayloadType, 124);
  EXPECT_EQ(c.OperatorUserID, "u-9");
  EXPECT_EQ(clientConfigFor({}, LocalEndpoints{}).MavlinkListen, "127.0.0.1:14551");
}

TEST(RelayConfigs, URLPassword) {
  EXPECT_EQ(splitURLPassword("rtsp://a:b@h:1/p"), std::make_pair(std::string("b"), std::string("rtsp://a@h:1/p")));
  EXPECT_EQ(splitURLPassword("rtsp://a:b:c@h:1/p@q"), std::make_pair(std::string("b:c"), std::string("rtsp://a@h:1/p@q")));
  EXPECT_EQ(splitURLPassword("rtsp://a@h:1/p").first, "");
  EXPECT_EQ(splitURLPassword("rtsp://h:1/a:b@c").first, "");
  EXPECT_EQ(splitURLPassword("h:1").second, "h:1");
  EXPECT_EQ(joinURLPassword("rtsp://a@h:1/p", "b"), "rtsp://a:b@h:1/p");
  EXPECT_EQ(joinURLPassword("rtsp://h:1/p", "b"), "rtsp://h:1/p");
  EXPECT_EQ(joinURLPassword("rtsp://a:x@h:1/p", "b"), "rtsp://a:x@h:1/p");
}

using testing::ScopedEnv;

// The drone-link settings in a configuration folder of their own.
struct DroneStoreTest : ::testing::Test {
  QTemporaryDir tmp;
  std::unique_ptr<ScopedEnv> cfg{std::make_unique<ScopedEnv>("QUIBO_CONFIG_DIR", tmp.path().toUtf8())};
  std::unique_ptr<ScopedEnv> noKeyring{std::make_unique<ScopedEnv>("QUIBO_NO_KEYRING", "1")};

  void store(const std::string& mav, const std::string& rtsp, const std::string& mode = "",
             std::int64_t port = 0, const std::string& codec = "") {
    cliconfig::Context c;
    c.DroneMavlink = mav;
    c.DroneRTSP = rtsp;
    c.VideoMode = mode;
    c.RTPSinkPort = port;
    c.RTPCodec = codec;
    ASSERT_TRUE(cliconfig::SaveContext(c));
  }
  QByteArray fileBytes() {
    QFile f(tmp.path() + "/config.json");
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
};

TEST_F(DroneStoreTest, LoadChoosesTheForm) {
  struct Case {
    const char* mav;
    const char* rtsp;
    bool adv;
    const char* ip;
    const char* port;
  };
  const Case cases[] = {
      {"10.0.0.5:14550", "10.0.0.5:8554", false, "10.0.0.5", "8554"},
      {"10.0.0.5:14551", "10.0.0.5:8554", true, "192.168.0.203", "554"},
      {"10.0.0.5:14550", "rtsp://10.0.0.5:554/live", true, "192.168.0.203", "554"},
      {"drone:14550", "drone:554", true, "192.168.0.203", "554"},
      {"", "10.0.0.5:554", true, "192.168.0.203", "554"},
      {"", "", false, "192.168.0.203", "554"},
  };
  for (const Case& c : cases) {
    store(c.mav, c.rtsp);
    const DroneLink d = loadDroneLink();
    EXPECT_EQ(d.droneAdv, c.adv) << c.mav << " " << c.rtsp;
    EXPECT_EQ(d.droneIP, c.ip) << c.mav;
    EXPECT_EQ(d.droneRTSPPort, c.port) << c.mav;
    if (c.adv) {
      EXPECT_EQ(d.droneMav, c.mav);
      EXPECT_EQ(d.droneRTSPManual, c.rtsp);
    }
  }
  store("", "10.0.0.5:554");
  EXPECT_FALSE(droneCfgValid("proxy", loadDroneLink()));
}

TEST_F(DroneStoreTest, LoadTakesModeAndNormalisesCodec) {
  store("", "", "sink", 11600, "H265");
  DroneLink d = loadDroneLink();
  EXPECT_EQ(d.videoMode, "sink");
  EXPECT_EQ(d.rtpSinkPort, "11600");
  EXPECT_EQ(d.rtpCodec, "h265");
  store("", "", "SINK", 0, "vp9");
  d = loadDroneLink();
  EXPECT_EQ(d.videoMode, "rtsp");
  EXPECT_EQ(d.rtpSinkPort, "11500");
  EXPECT_EQ(d.rtpCodec, "h264");
}

TEST_F(DroneStoreTest, SaveWritesDerivedValuesAndKeepsTheRest) {
  cliconfig::Context c;
  c.ActiveServer = "A";
  c.Servers.push_back({"A", "https://a.example"});
  c.Deployment = "dep_1";
  ASSERT_TRUE(cliconfig::SaveContext(c));
  DroneLink d;
  d.droneIP = "192.168.001.020";
  d.rtpCodec = "H265";
  std::optional<std::string> pass;
  saveDroneLink(d, pass);
  Result<cliconfig::Context> got = cliconfig::LoadContext();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->DroneMavlink, "192.168.1.20:14550");
  EXPECT_EQ(got->DroneRTSP, "192.168.1.20:554");
  EXPECT_EQ(got->VideoMode, "rtsp");
  EXPECT_EQ(got->RTPSinkPort, 11500);
  EXPECT_EQ(got->RTPCodec, "h265");
  EXPECT_EQ(got->Deployment, "dep_1");
  EXPECT_EQ(got->ActiveServer, "A");
  // The stored pair loads back as the simple form.
  EXPECT_FALSE(loadDroneLink().droneAdv);
  EXPECT_EQ(loadDroneLink().droneIP, "192.168.1.20");
}

TEST_F(DroneStoreTest, RTSPPassPhraseGoesToTheCredentialStore) {
  // The store switched on, whatever the suite's environment says.
  noKeyring.reset();
  const QByteArray outer = qgetenv("QUIBO_NO_KEYRING");
  const bool wasSet = qEnvironmentVariableIsSet("QUIBO_NO_KEYRING");
  qunsetenv("QUIBO_NO_KEYRING");
  const std::shared_ptr<void> restore(nullptr, [&](void*) {
    if (wasSet) qputenv("QUIBO_NO_KEYRING", outer);
  });
  testsupport::FakeKeyring keyring;
  keyring.Install();
  DroneLink d;
  d.droneAdv = true;
  d.droneMav = "10.0.0.5:14550";
  d.droneRTSPManual = "rtsp://admin:s3cr%40t@10.0.0.5:554/live";
  std::optional<std::string> stored;
  saveDroneLink(d, stored);
  const QByteArray bytes = fileBytes();
  EXPECT_FALSE(bytes.contains("s3cr")) << bytes.toStdString();
  EXPECT_TRUE(bytes.contains("rtsp://admin@10.0.0.5:554/live")) << bytes.toStdString();
  EXPECT_EQ(keyring.Value("drone-rtsp"), "s3cr%40t");

  // The next start puts it back together.
  std::optional<std::string> loadedPass;
  const DroneLink back = loadDroneLink(&loadedPass);
  EXPECT_EQ(back.droneRTSPManual, d.droneRTSPManual);
  EXPECT_EQ(loadedPass, std::optional<std::string>("s3cr%40t"));

  // Saving again writes the store only when the pass phrase changed.
  const std::size_t calls = keyring.Calls().size();
  saveDroneLink(d, stored);
  EXPECT_EQ(keyring.Calls().size(), calls);
  d.droneRTSPManual = "rtsp://admin@10.0.0.5:554/live";
  saveDroneLink(d, stored);
  EXPECT_FALSE(keyring.Has("drone-rtsp"));

  // A store that refuses the secret: the file still never holds it.
  keyring.SetFailWrites(true);
  d.droneRTSPManual = "rtsp://admin:other@10.0.0.5:554/live";
  saveDroneLink(d, stored);
  EXPECT_FALSE(fileBytes().contains("other"));
}

TEST_F(DroneStoreTest, StoreSwitchedOffKeepsThePassPhraseInTheSecretsFile) {
  DroneLink d;
  d.droneAdv = true;
  d.droneMav = "10.0.0.5:14550";
  d.droneRTSPManual = "rtsp://admin:pw@10.0.0.5:554/live";
  std::optional<std::string> stored;
  EXPECT_EQ(saveDroneLink(d, stored), "");
  EXPECT_FALSE(fileBytes().contains("pw@")) << fileBytes().toStdString();
  EXPECT_TRUE(fileBytes().contains("rtsp://admin@10.0.0.5:554/live"));
  Result<std::string> kept = cliconfig::LoadSecret("drone-rtsp");
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, "pw");
  EXPECT_EQ(loadDroneLink().droneRTSPManual, d.droneRTSPManual);
  // Without a pass phrase the file's entry goes.
  d.droneRTSPManual = "rtsp://admin@10.0.0.5:554/live";
  EXPECT_EQ(saveDroneLink(d, stored), "");
  EXPECT_FALSE(cliconfig::LoadSecret("drone-rtsp"));
}

TEST_F(DroneStoreTest, NoContextLeavesDefaults) {
  EXPECT_EQ(loadDroneLink(), DroneLink{});
}

}  // namespace
}  // namespace quibo::gui
