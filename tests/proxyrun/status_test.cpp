/*
 * Checks what the proxy reports about itself: the status snapshot and its JSON text, the interface
 * report sent to the relay server, and the timer that hands snapshots to a callback. Tests on
 * StatusTest push envelopes straight into a Proxy and read its status back, on a fake clock that
 * moves only when a test advances it; what the Proxy sends is read from a fake server. The last
 * tests run Start on an engine thread, so their callbacks share results under a mutex and log
 * lines mark the moments. Envelope types appear as numbers: 16 acknowledges a registration, 25
 * refuses it, 19 carries the peer status, 17 declares a tunnel, 48 carries tunnel data, 5 is the
 * interface report.
 */
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkInterface>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QUdpSocket>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "clilog/clilog.h"
#include "proxyrun/proxyrun.h"
#include "proxyrun/status.h"
#include "support/engine_test_util.h"
#include "support/fake_relay_server.h"
#include "support/tools.h"

namespace quibo::proxyrun::status_test {
namespace {

using std::chrono::milliseconds;
using testsupport::BuildFakeEnvelope;
using testsupport::FakeDatagram;
using testsupport::FakeRelayServer;
using testsupport::OfType;
using testsupport::WaitUntil;

// Payload bytes as a string, so that a mismatch in JSON is compared and printed as text.
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Runs an action on the logging thread when a line ending in `marker` is logged, then passes
// every line on. Installed before the engine starts and removed after it has returned. It sees
// every line as logged: a repeat inside a second is an event too.
class LogTap {
 public:
  LogTap(std::string marker, std::function<void()> action)
      : marker_(std::move(marker)), action_(std::move(action)) {
    // Both global settings are saved before they are changed, because taps may be stacked: a
    // second tap saves the first one's output and setting, and destroying them in reverse order
    // brings back what was there at the start.
    collapse_ = clilog::CollapseRepeats(false);
    // The marker has to be the end of the line, so a prefix such as a timestamp does not matter,
    // but text after the marker prevents a match.
    prev_ = clilog::SetOutput([this](std::string_view line) {
      if (line.size() >= marker_.size() &&
          line.substr(line.size() - marker_.size()) == marker_) {
        // The action runs before the line is passed on and inside the logging call, so the code
        // that logged the line continues only after the action is done. A test can use this to
        // change state at an exact point of the engine's start.
        action_();
      }
      if (prev_) prev_(line);
    });
  }
  // The lambda in the output refers to this object, so it has to be replaced before the members go
  // away.
  ~LogTap() {
    clilog::SetOutput(prev_);
    clilog::CollapseRepeats(collapse_);
  }
  // The installed output holds the address of this object; a copy would also restore the output a
  // second time.
  LogTap(const LogTap&) = delete;
  LogTap& operator=(const LogTap&) = delete;

 private:
  std::string marker_;
  std::function<void()> action_;
  clilog::Output prev_;
  bool collapse_ = true;
};

// --- JSON form -------------------------------------------------------------------------------

TEST(ProxyStatusJSON, WritesKeysInOrderAndLeavesOutEmptyOnes) {
  ProxyStatus full;
  // Session, peer status and the two address texts are plain strings by now: the JSON step copies
  // them and does no formatting of its own.
  full.Server = {"relay.example.com:7000", true, "0000001a", "up", false, "", false};
  // The largest 64-bit count checks that counters are written as unsigned integers; passing
  // through a double would round it and a signed type would print -1.
  full.MAVLink = {"10.0.0.9:14550", 18446744073709551615ull, 7, {}, ""};
  // What is for the owner only never reaches the JSON.
  full.Server.Quiet = true;
  full.MAVLink.FromDrone = {true, false, 1'700'000'000'000'000'000};
  full.MAVLink.RelayError = "create mavlink relay: listen: address already in use";
  full.RTP.Video = {true, true, 1'700'000'000'000'000'000};
  full.RTSP.DroneAddr = "[fe80::1]:554";
  full.RTSP.Connected = true;
  full.RTP.TunnelCount = 2;
  full.RTP.ToServer = 1000;
  full.RTP.FromServer = 3;
  full.RTP.BytesToServer = 123456;
  full.RTP.BytesFromServer = 654321;
  // NACK is a pointer because the whole "nack" object is optional: set here, it is written with
  // all six counts; null in the sparse case, the key is missing.
  full.RTP.NACK = std::make_shared<ProxyNackStatus>(ProxyNackStatus{3, 2, 60, 1, 450, 4});
  // Quotes and backslashes in the reason have to come out escaped, which the expected text shows
  // as \" and \\.
  full.Recording = {true, true, "folder \"D:\\rec\" missing", "2026-12-15_22-01-00.mp4"};
  full.UptimeSec = 86401;

  // Only "nack" and the recording's "reason" disappear when empty. Empty addresses and an empty
  // filename stay as "", zero counts stay as 0, and a negative uptime is written as it is.
  ProxyStatus sparse;
  sparse.Server = {"relay:7000", false, "deadbeef", "unknown", false, "", false};
  sparse.UptimeSec = -1;

  struct Case {
    const char* name;
    ProxyStatus in;
    std::string want;
  };
  const Case cases[] = {
      {"every field",
       full,
       R"({"server":{"address":"relay.example.com:7000","connected":true,"session":"0000001a",)"
       R"("peer_status":"up"},"mavlink":{"drone_addr":"10.0.0.9:14550",)"
       R"("packets_to_server":18446744073709551615,"packets_from_server":7},)"
       R"("rtsp":{"drone_addr":"[fe80::1]:554","connected":true},)"
       R"("rtp":{"tunnel_count":2,"packets_to_server":1000,"packets_from_server":3,)"
       R"("bytes_to_server":123456,"bytes_from_server":654321,)"
       R"("nack":{"nack_received_count":3,"retransmit_count":2,"nack_budget_pps":60,)"
       R"("nack_dropped_count":1,"nominal_pps":450,"nack_evicted_count":4}},)"
       R"("recording":{"active":true,"available":true,"reason":"folder \"D:\\rec\" missing",)"
       R"("filename":"2026-12-15_22-01-00.mp4"},"uptime_sec":86401})"},
      {"no nack, no reason",
       sparse,
       R"({"server":{"address":"relay:7000","connected":false,"session":"deadbeef",)"
       R"("peer_status":"unknown"},"mavlink":{"drone_addr":"","packets_to_server":0,)"
       R"("packets_from_server":0},"rtsp":{"drone_addr":"","connected":false},)"
       R"("rtp":{"tunnel_count":0,"packets_to_server":0,"packets_from_server":0,)"
       R"("bytes_to_server":0,"bytes_from_server":0},)"
       R"("recording":{"active":false,"available":false,"filename":""},"uptime_sec":-1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = ProxyStatusJSON(c.in);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    // Compared as text and not as parsed JSON, so key order and the absence of spaces are part of
    // what is checked.
    EXPECT_EQ(*got, c.want);
  }
}

// --- Snapshot values of one generation -------------------------------------------------------

constexpr std::uint32_t kSession = 26;
const std::string kKey = "k3y";

// One Proxy connected to the fake server but not run: Run is called only by the tests that need
// relays or periodic reports. The members' order matters at the end, since proxy_ is declared
// after the server, clock and scope it was built with and so is destroyed before them.
class StatusTest : public ::testing::Test {
 protected:
  // Builds a Proxy without connecting it; only the relay text and the session number vary. The
  // resolved address and port are the fake server's, so the relay text can be any name without
  // being looked up.
  std::unique_ptr<Proxy> newProxy(std::string relayAddr, std::uint32_t session = kSession) {
    return std::make_unique<Proxy>(session_, server_.Address(), server_.Port(),
                                   std::move(relayAddr), session, kKey, "", "10.0.0.9:14550",
                                   "10.1.1.5:554", "", true, clock_, periods_);
  }
  void SetUp() override {
    proxy_ = newProxy("relay.example:7000");
    // Taken before Connect and passed to each Status call: the Proxy is told the start of its
    // uptime and does not choose it.
    start_ = clock_.Now();
    ASSERT_TRUE(proxy_->Connect());
  }
  // Cancels the scope while the Proxy and all it was built with still exist; the members are
  // destroyed only after this body.
  ~StatusTest() override { session_->Cancel(); }

  // Hands the Proxy a control envelope on tunnel 0 directly, without a socket, so its effect can
  // be checked on the next line without waiting.
  void control(std::uint8_t type, const Bytes& payload) {
    proxy_->handleDatagram(BuildFakeEnvelope(type, kSession, 0, payload));
  }
  ProxyStatus status() const { return proxy_->Status(start_); }

  // Every datagram sent before a PING's PONG has reached the fake by the time the PONG has.
  void flushWithPing() {
    // The PONGs are counted first so that one left from an earlier flush cannot satisfy the wait.
    // A test can then claim that something was not sent, without sleeping.
    const std::size_t before = OfType(server_.Datagrams(), 6).size();
    control(22, Bytes(10, 0xEE));
    ASSERT_TRUE(server_.WaitFor(
        [&](const std::vector<FakeDatagram>& all) { return OfType(all, 6).size() > before; }));
  }

  FakeRelayServer server_;
  FakeClock clock_;
  Periods periods_;
  ScopePtr session_ = Scope::NewRoot();
  clilog::CaptureSink log_;
  std::unique_ptr<Proxy> proxy_;
  Clock::Steady start_;
};

// One value of each kind after a short life: 20 bytes sent count as 29 because the 9-byte envelope
// header is included, the 100 received count as payload only, and 2999 ms give an uptime of 2. The
// tunnel count stays 0, as tunnel 5 was used but never declared. A live Proxy always supplies the
// nack object here, even with all counts zero.
TEST_F(StatusTest, LiveSnapshotAsJSON) {
  control(16, {});
  control(19, Bytes{1});
  proxy_->handleDatagram(BuildFakeEnvelope(48, kSession, 5, Bytes(100, 0xAB)));
  ASSERT_TRUE(proxy_->sendV2TunnelData(5, Bytes(20, 0xCD)));
  clock_.Advance(milliseconds(2999));

  Result<std::string> got = ProxyStatusJSON(status());
  ASSERT_TRUE(got.has_value());
  // The last piece uses the delimiter x because its text contains a closing parenthesis followed
  // by a quote, which would end a plain raw string early.
  EXPECT_EQ(*got,
            R"({"server":{"address":"relay.example:7000","connected":true,"session":"0000001a",)"
            R"("peer_status":"up"},"mavlink":{"drone_addr":"10.0.0.9:14550",)"
            R"("packets_to_server":0,"packets_from_server":0},)"
            R"("rtsp":{"drone_addr":"10.1.1.5:554","connected":false},)"
            R"("rtp":{"tunnel_count":0,"packets_to_server":0,"packets_from_server":0,)"
            R"("bytes_to_server":29,"bytes_from_server":100,)"
            R"("nack":{"nack_received_count":0,"retransmit_count":0,"nack_budget_pps":0,)"
            R"("nack_dropped_count":0,"nominal_pps":0,"nack_evicted_count":0}},)"
            R"("recording":{"active":false,"available":false,)"
            R"x("reason":"recording disabled (-no-recording flag set)","filename":""},"uptime_sec":2})x");
}

// The steps build on each other, so their order is part of the test. Only an ack sets connected
// and a register nack clears it; a keepalive ack does neither. The peer status is kept apart from
// that: it survives the nack, still changes while not connected, and takes 1 as up and other
// values, such as 7, as down.
TEST_F(StatusTest, ConnectedAndPeerFollowTheControlMessages) {
  struct Step {
    const char* what;
    std::uint8_t type;
    Bytes payload;
    bool connected;
    const char* peer;
  };
  const Step steps[] = {
      {"keepalive ack before the ack", 21, {}, false, "unknown"},
      {"ack", 16, {}, true, "unknown"},
      {"peer down", 19, {0}, true, "down"},
      {"peer up", 19, {1}, true, "up"},
      {"empty peer status changes nothing", 19, {}, true, "up"},
      {"register nack", 25, {'n', 'o'}, false, "up"},
      {"other peer value", 19, {7}, false, "down"},
      {"ack again", 16, {}, true, "down"},
  };
  {
    ProxyStatus s = status();
    EXPECT_FALSE(s.Server.Connected);
    EXPECT_EQ(s.Server.PeerStatus, "unknown");
  }
  for (const auto& st : steps) {
    SCOPED_TRACE(st.what);
    control(st.type, st.payload);
    ProxyStatus s = status();
    EXPECT_EQ(s.Server.Connected, st.connected);
    EXPECT_EQ(s.Server.PeerStatus, st.peer);
  }
  // The last step left the Proxy connected, so the false below comes from Close alone.
  proxy_->Close();
  EXPECT_FALSE(status().Server.Connected);
}

// Connected needs both an acknowledged registration and a socket. Without Connect the ack is still
// taken in, so registered() is true while the snapshot says not connected.
TEST_F(StatusTest, AcknowledgedWithoutASocketIsNotConnected) {
  auto p = newProxy("relay:1");  // never connected
  p->handleDatagram(BuildFakeEnvelope(16, kSession, 0));
  EXPECT_TRUE(p->registered());
  EXPECT_FALSE(p->Status(start_).Server.Connected);
}

TEST_F(StatusTest, SessionAndAddressTexts) {
  struct Case {
    std::uint32_t session;
    std::string relay;
    std::string wantSession;
    std::string wantAddress;
  };
  // Expected only in the last case, where the relay text is empty and the address and port given
  // to the constructor are shown instead.
  const std::string resolved = "127.0.0.1:" + std::to_string(server_.Port());
  // The session is shown as eight lower-case hex digits with leading zeros: 26 is 1a, so
  // "0000001a".
  const Case cases[] = {
      {26, "relay.example:7000", "0000001a", "relay.example:7000"},
      {0xDEADBEEF, "10.0.0.1:9", "deadbeef", "10.0.0.1:9"},
      {0, "", "00000000", resolved},  // nothing configured: the resolved address
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wantSession);
    ProxyStatus s = newProxy(c.relay, c.session)->Status(start_);
    EXPECT_EQ(s.Server.Session, c.wantSession);
    EXPECT_EQ(s.Server.Address, c.wantAddress);
  }
}

// The advances add up to 0, 999, 1000, 2999 and 63000 ms, giving 0, 0, 1, 2 and 63: fractions are
// cut off, not rounded, and they are not lost between snapshots.
TEST_F(StatusTest, UptimeCountsWholeSecondsOfTheInjectedClock) {
  const struct {
    milliseconds advance;
    std::int64_t total;
  } steps[] = {{milliseconds(0), 0}, {milliseconds(999), 0}, {milliseconds(1), 1},
               {milliseconds(1999), 2}, {milliseconds(60'001), 63}};
  for (const auto& st : steps) {
    clock_.Advance(st.advance);
    EXPECT_EQ(status().UptimeSec, st.total);
  }
}

// The two directions count differently: received data by payload, sent data with its 9-byte
// header. So 500 and 40 give 540, while 1200 and 1 give 1209 and then 1219. Neither direction
// needs the tunnel to be known, as tunnels 9 and 200 show.
TEST_F(StatusTest, ByteCountersMoveWithTunnelData) {
  control(17, Bytes{0, 3, 4, 0, 1, 0, 2, 0});  // tunnel 3 of a kind that never starts
  struct Step {
    const char* what;
    bool fromServer;
    std::uint8_t tunnel;
    std::size_t size;
    std::uint64_t wantTo;
    std::uint64_t wantFrom;
  };
  const Step steps[] = {
      {"data for a declared tunnel", true, 3, 500, 0, 500},
      {"data for an unknown tunnel still counts", true, 9, 40, 0, 540},
      {"empty datagram", true, 3, 0, 0, 540},
      {"to the server: header included", false, 3, 1200, 1209, 540},
      {"another one", false, 200, 1, 1219, 540},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.what);
    if (st.fromServer) {
      proxy_->handleDatagram(BuildFakeEnvelope(48, kSession, st.tunnel, Bytes(st.size, 1)));
    } else {
      ASSERT_TRUE(proxy_->sendV2TunnelData(st.tunnel, Bytes(st.size, 2)));
    }
    ProxyStatus s = status();
    EXPECT_EQ(s.RTP.BytesToServer, st.wantTo);
    EXPECT_EQ(s.RTP.BytesFromServer, st.wantFrom);
  }
  // Each snapshot gets its own NACK record.
  EXPECT_NE(status().RTP.NACK, status().RTP.NACK);
}

TEST_F(StatusTest, MAVLinkCountersComeFromTheRelay) {
  QUdpSocket drone;
  ASSERT_TRUE(drone.bind(QHostAddress(QHostAddress::LocalHost), 0));
  const std::string droneAddr = "127.0.0.1:" + std::to_string(drone.localPort());
  // Replaces the fixture's Proxy by one with a MAVLink listen address; port 0 lets the system
  // choose, and the test asks the relay for the port it got.
  proxy_ = std::make_unique<Proxy>(session_, server_.Address(), server_.Port(), "relay:1",
                                   kSession, kKey, "127.0.0.1:0", droneAddr, "", "", false,
                                   clock_, periods_);
  ASSERT_TRUE(proxy_->Connect());
  proxy_->Run();
  EXPECT_EQ(status().MAVLink.ToServer, 0u);  // no relay yet
  EXPECT_EQ(status().MAVLink.DroneAddr, droneAddr);

  // Declares the MAVLink tunnel as number 7, the same number the data envelope below is sent on.
  // The relay does not exist until this has been handled, so the test waits for it before asking
  // for its port.
  control(17, Bytes{0, 7, 1, 0, 1, 0x38, 0xD6, 8, '@', 'm', 'a', 'v', 'l', 'i', 'n', 'k'});
  ASSERT_TRUE(WaitUntil([&] { return proxy_->mavlinkRelay() != nullptr; }));
  const quint16 relayPort = proxy_->mavlinkRelay()->LocalPort();
  for (int i = 0; i < 2; ++i) {
    // Sent from the bound socket, so the source address is the one the Proxy was given as the
    // drone's.
    drone.writeDatagram(QByteArray(12, 'x'), QHostAddress(QHostAddress::LocalHost), relayPort);
  }
  ASSERT_TRUE(WaitUntil([&] { return status().MAVLink.ToServer == 2; }));
  // Data on tunnel 7 is handed to the relay, which counts a packet; the byte total counts the same
  // datagram as 12 bytes of payload.
  proxy_->handleDatagram(BuildFakeEnvelope(48, kSession, 7, Bytes(12, 'y')));
  ASSERT_TRUE(WaitUntil([&] { return status().MAVLink.FromServer == 1; }));
  const ProxyStatus s = status();
  EXPECT_EQ(s.MAVLink.ToServer, 2u);
  EXPECT_EQ(s.RTP.BytesToServer, 2u * (9 + 12));  // the relay's datagrams are tunnel data too
  EXPECT_EQ(s.RTP.BytesFromServer, 12u);
}

// The drone's MAVLink as the relay hears it, on the injected clock: heard when a snapshot sees
// the count of datagrams from the drone's IP grow, silent once no snapshot has for longer than
// the silence period, the time of the last growth kept; a new generation goes on from there.
TEST_F(StatusTest, DroneMAVLinkAndItsSilence) {
  QUdpSocket drone;
  ASSERT_TRUE(drone.bind(QHostAddress(QHostAddress::LocalHost), 0));
  const std::string droneAddr = "127.0.0.1:" + std::to_string(drone.localPort());
  auto watch = std::make_shared<StreamWatch>();
  // Starts a generation as a reconnect would: a new Proxy and a new relay, but the same watch. The
  // watch is what carries the last time heard from one Proxy to the next.
  const auto generation = [&] {
    proxy_ = std::make_unique<Proxy>(session_, server_.Address(), server_.Port(), "relay:1",
                                     kSession, kKey, "127.0.0.1:0", droneAddr, "", "", false,
                                     clock_, periods_);
    proxy_->SetStreamWatch(watch);
    ASSERT_TRUE(proxy_->Connect());
    proxy_->Run();
    control(17, Bytes{0, 7, 1, 0, 1, 0x38, 0xD6, 8, '@', 'm', 'a', 'v', 'l', 'i', 'n', 'k'});
    ASSERT_TRUE(WaitUntil([&] { return proxy_->mavlinkRelay() != nullptr; }));
  };
  const auto send = [&](int n) {
    for (int i = 0; i < n; ++i) {
      drone.writeDatagram(QByteArray(12, 'x'), QHostAddress(QHostAddress::LocalHost),
                          proxy_->mavlinkRelay()->LocalPort());
    }
  };
  const milliseconds silence = periods_.stream_silence;
  // The steps below go exactly to this limit and then 1 ms past it, and the later 5000 ms step
  // relies on being longer than it.
  ASSERT_EQ(silence, milliseconds(3000));
  generation();
  EXPECT_FALSE(status().MAVLink.FromDrone.Seen);
  EXPECT_FALSE(status().MAVLink.FromDrone.Flowing);

  send(2);
  // Growth is noticed only when a snapshot is taken, so this polling is what does the noticing.
  // The fake clock stands still meanwhile, and the time recorded is therefore the one read on the
  // next line.
  ASSERT_TRUE(WaitUntil([&] { return status().MAVLink.FromDrone.Seen; }));
  const std::int64_t heardAt = clock_.WallNanos();
  EXPECT_TRUE(status().MAVLink.FromDrone.Flowing);
  EXPECT_EQ(status().MAVLink.FromDrone.LastWallNanos, heardAt);
  // Exactly 3000 ms of silence still counts as flowing; 3001 ms does not.
  clock_.Advance(silence);
  EXPECT_TRUE(status().MAVLink.FromDrone.Flowing);
  clock_.Advance(milliseconds(1));
  EXPECT_FALSE(status().MAVLink.FromDrone.Flowing);
  EXPECT_EQ(status().MAVLink.FromDrone.LastWallNanos, heardAt);

  // The next generation's relay counts from 0 again; the silence goes on, then ends.
  generation();
  // A new relay with a count of 0 is not taken for growth, and it does not wipe the history
  // either: the drone stays seen, silent, with its old time.
  EXPECT_TRUE(status().MAVLink.FromDrone.Seen);
  EXPECT_FALSE(status().MAVLink.FromDrone.Flowing);
  EXPECT_EQ(status().MAVLink.FromDrone.LastWallNanos, heardAt);
  clock_.Advance(milliseconds(5000));
  // A single datagram brings the new relay's count to 1, below the 2 of the old relay. It has to
  // count as growth all the same, so the two relays' counts cannot simply be compared.
  send(1);
  ASSERT_TRUE(WaitUntil([&] { return status().MAVLink.FromDrone.Flowing; }));
  EXPECT_EQ(status().MAVLink.FromDrone.LastWallNanos, clock_.WallNanos());
}

// The camera's RTP as the RTP tunnels take it in (the generation's monitor counts it).
TEST_F(StatusTest, CameraVideoAndItsSilence) {
  const auto track = [&](std::uint16_t seq) {
    // A 12-byte RTP header and 20 bytes of payload: 0x80 is version 2 without extras, 96 a dynamic
    // payload type, and the sequence number goes into bytes 2 and 3, high byte first.
    Bytes rtp(12 + 20, 0);
    rtp[0] = 0x80;
    rtp[1] = 96;
    rtp[2] = static_cast<std::uint8_t>(seq >> 8);
    rtp[3] = static_cast<std::uint8_t>(seq);
    // The SSRC stays the same in each packet, so they all belong to one stream.
    rtp[11] = 7;  // SSRC 7
    (void)proxy_->rtpMon().Track(rtp);
  };
  EXPECT_FALSE(status().RTP.Video.Seen);
  track(1);
  track(2);
  EXPECT_TRUE(status().RTP.Video.Flowing);
  const std::int64_t at = clock_.WallNanos();
  // One millisecond past the limit: the stream is no longer flowing but stays seen, with the time
  // of its last packet. Packet 3 then makes it flow again.
  clock_.Advance(periods_.stream_silence + milliseconds(1));
  EXPECT_TRUE(status().RTP.Video.Seen);
  EXPECT_FALSE(status().RTP.Video.Flowing);
  EXPECT_EQ(status().RTP.Video.LastWallNanos, at);
  track(3);
  EXPECT_TRUE(status().RTP.Video.Flowing);
}

// A MAVLink relay that cannot listen says why in every snapshot, until a later MAVLink tunnel
// makes one; the server is told as the protocol says (TUNNEL_ERROR with the text).
TEST_F(StatusTest, AMAVLinkRelayThatCannotListenSaysWhy) {
  auto taken = std::make_unique<QUdpSocket>();  // another program on the relay's port
  ASSERT_TRUE(taken->bind(QHostAddress(QHostAddress::LocalHost), 0));
  const std::string listen = "127.0.0.1:" + std::to_string(taken->localPort());
  auto watch = std::make_shared<StreamWatch>();
  proxy_ = std::make_unique<Proxy>(session_, server_.Address(), server_.Port(), "relay:1",
                                   kSession, kKey, listen, "127.0.0.1:9", "", "", false, clock_,
                                   periods_);
  proxy_->SetStreamWatch(watch);
  ASSERT_TRUE(proxy_->Connect());
  proxy_->Run();
  const Bytes open = {0, 1, 1, 0, 1, 0x38, 0xD6, 8, '@', 'm', 'a', 'v', 'l', 'i', 'n', 'k'};
  control(17, open);
  ASSERT_TRUE(WaitUntil([&] { return !status().MAVLink.RelayError.empty(); }));
  const std::string why = status().MAVLink.RelayError;
  // Only the start and the words "in use" are checked, because the rest of the text comes from the
  // system and differs between platforms.
  EXPECT_EQ(why.rfind("create mavlink relay: listen: ", 0), 0u) << why;
  EXPECT_NE(why.find("in use"), std::string::npos) << why;
  EXPECT_EQ(proxy_->mavlinkRelay(), nullptr);
  ASSERT_TRUE(server_.WaitFor([](const std::vector<FakeDatagram>& all) { return !OfType(all, 3).empty(); }));
  const Bytes err = OfType(server_.Datagrams(), 3).front().header.payload;
  // Two bytes come before the text, which leaves 32 for it. The message is cut to that length on
  // the wire: its fixed start alone takes 30 and "in use" comes after that. The snapshot keeps the
  // whole text.
  ASSERT_EQ(err.size(), 34u);
  EXPECT_EQ(std::string(err.begin() + 2, err.end()).substr(0, 20), "create mavlink relay");
  // Between generations the session still knows.
  ProxyStatus between = BetweenGenerationsStatus("relay:1", kSession, "server timeout");
  // The status between generations is built without a Proxy; the relay's error reaches it through
  // the watch.
  FillStreams(between, *watch, clock_, periods_.stream_silence);
  EXPECT_EQ(between.MAVLink.RelayError, why);

  // The other program lets go: the server's next MAVLink tunnel makes the relay.
  taken.reset();
  // The Proxy still uses the listen address it was built with, so the port has to be free before
  // this tunnel is declared. Success clears the error.
  control(17, Bytes{0, 2, 1, 0, 1, 0x38, 0xD6, 8, '@', 'm', 'a', 'v', 'l', 'i', 'n', 'k'});
  ASSERT_TRUE(WaitUntil([&] { return proxy_->mavlinkRelay() != nullptr; }));
  EXPECT_EQ(status().MAVLink.RelayError, "");
}

// Registered, the relay server counts as quiet once nothing at all came from it for longer
// than the silence period.
TEST_F(StatusTest, AQuietServerIsToldApart) {
  // Quiet is measured from the last datagram of any type, with the same limit as the streams: 3000
  // ms is not yet quiet, 3001 ms is. Data on tunnel 9, which was never declared, ends it too.
  control(16, {});
  EXPECT_TRUE(status().Server.Connected);
  EXPECT_FALSE(status().Server.Quiet);
  clock_.Advance(periods_.stream_silence);
  EXPECT_FALSE(status().Server.Quiet);
  clock_.Advance(milliseconds(1));
  EXPECT_TRUE(status().Server.Quiet);
  proxy_->handleDatagram(BuildFakeEnvelope(48, kSession, 9, Bytes(4, 1)));  // any datagram
  EXPECT_FALSE(status().Server.Quiet);
  control(25, {'n', 'o'});  // not registered: not connected, so not "quiet" either
  // The refusal was itself a datagram and restarted the silence, so the clock is moved well past
  // the limit again. Quiet then stays false only because the Proxy is not registered.
  clock_.Advance(milliseconds(10000));
  EXPECT_FALSE(status().Server.Connected);
  EXPECT_FALSE(status().Server.Quiet);
}

// --- Interface report ------------------------------------------------------------------------

using protocol::HostInterface;
using protocol::InterfaceLoopback;
using protocol::InterfaceMulticast;
using protocol::InterfaceRunning;
using protocol::InterfaceUp;

// One loopback interface, which the report leaves out, one with several flags and both address
// families, and one with no flags and no addresses, which is reported with "0" and null.
std::vector<HostInterface> sampleInterfaces() {
  return {
      {"lo", InterfaceUp | InterfaceLoopback | InterfaceRunning, 65536, {{"127.0.0.1", 8}}, true},
      {"eth0", InterfaceUp | InterfaceMulticast | InterfaceRunning, 1500,
       {{"192.168.1.20", 24}, {"fe80::1", 64}}, true},
      {"wlan0", 0, 1500, {}, true},
  };
}

TEST_F(StatusTest, InterfaceReportPayloads) {
  // The report carries whole seconds. The clock is not advanced in this test, so one value serves
  // all cases.
  const std::int64_t now = clock_.WallNanos() / 1'000'000'000;
  const std::string ts = std::to_string(now);
  struct Case {
    const char* name;
    InterfaceProvider provider;
    std::string want;  // empty: nothing is sent
    std::string line;  // logged instead
  };
  // An empty list is still reported, with null in place of an array, so the server can tell it
  // from a failed listing, for which nothing is sent and one line is logged.
  const Case cases[] = {
      {"the provider's list without loopback",
       [] { return Result<std::vector<HostInterface>>(sampleInterfaces()); },
       R"({"interfaces":[{"name":"eth0","flags":"up|multicast|running","mtu":1500,)"
       R"("addresses":["192.168.1.20/24","fe80::1/64"]},)"
       R"({"name":"wlan0","flags":"0","mtu":1500,"addresses":null}],"timestamp":)" + ts + "}",
       ""},
      {"loopback only",
       [] {
         return Result<std::vector<HostInterface>>(std::vector<HostInterface>{
             {"lo", InterfaceUp | InterfaceLoopback, 65536, {{"127.0.0.1", 8}}, true}});
       },
       R"({"interfaces":null,"timestamp":)" + ts + "}", ""},
      {"listing fails",
       [] { return Result<std::vector<HostInterface>>(Error::New("netlink: permission denied")); },
       "", "Failed to get interfaces: netlink: permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake's record and the captured log are emptied for each case, because both are compared
    // as a whole. The flush at the end of the previous case made sure that none of its reports
    // arrive late.
    server_.Clear();
    log_.Clear();
    proxy_->SetInterfaceProvider(c.provider);
    proxy_->sendProxyStatus();
    flushWithPing();
    auto reports = OfType(server_.Datagrams(), 5);
    if (c.want.empty()) {
      EXPECT_TRUE(reports.empty());
      // The log has to hold this line and nothing else, so the PING of the flush may not log
      // anything either.
      EXPECT_EQ(log_.Messages(), std::vector<std::string>{c.line});
      continue;
    }
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].header.tunnel_id, 0);
    EXPECT_EQ(reports[0].header.session_id, kSession);
    EXPECT_EQ(text(reports[0].header.payload), c.want);
  }
}

TEST_F(StatusTest, DefaultProviderReportsTheHostsInterfaces) {
  proxy_->sendProxyStatus();
  flushWithPing();
  auto reports = OfType(server_.Datagrams(), 5);
  ASSERT_EQ(reports.size(), 1u);
  const QJsonObject doc =
      QJsonDocument::fromJson(QByteArray::fromStdString(text(reports[0].header.payload))).object();
  std::vector<std::string> reported;
  for (const QJsonValue& v : doc.value("interfaces").toArray()) {
    reported.push_back(v.toObject().value("name").toString().toStdString());
    for (const QJsonValue& a : v.toObject().value("addresses").toArray()) {
      // A link-local IPv6 address from Qt can end in a zone such as %eth0, which means something
      // on this host only and has to be removed.
      EXPECT_FALSE(a.toString().contains('%')) << a.toString().toStdString();
    }
  }
  std::vector<std::string> want;
  for (const QNetworkInterface& i : QNetworkInterface::allInterfaces()) {
    // The expected list applies the same loopback rule as the report and keeps Qt's order, which
    // the comparison checks as well.
    if (i.flags() & QNetworkInterface::IsLoopBack) continue;
#ifdef Q_OS_WIN
    // On Windows name() is not the name users see, so the readable one is expected there.
    want.push_back(i.humanReadableName().toStdString());
#else
    want.push_back(i.name().toStdString());
#endif
  }
  EXPECT_EQ(reported, want);
}

TEST_F(StatusTest, InterfaceReportAtOnceThenPeriodicallyUntilTheGenerationEnds) {
  // Set before the Proxy is built, since the constructor is where it is given its periods.
  periods_.interface_report = milliseconds(20);
  proxy_ = newProxy("relay:1");
  ASSERT_TRUE(proxy_->Connect());
  std::atomic<int> calls{0};
  proxy_->SetInterfaceProvider([&calls] {
    ++calls;
    return Result<std::vector<HostInterface>>(sampleInterfaces());
  });
  proxy_->Run();
  // No event loop has run since Run was called, so the first report was made inside Run itself.
  EXPECT_EQ(calls, 1);  // at once, before any tick
  ASSERT_TRUE(server_.WaitFor([](auto& all) { return OfType(all, 5).size() >= 3; }));
  proxy_->scope()->Cancel();
  // Cancelling happens on the thread that runs the timer, so no tick can fall between the cancel
  // and this reading.
  const int after = calls;
  QTest::qWait(150);  // several report periods
  EXPECT_EQ(calls, after);
}

// --- The emitter -----------------------------------------------------------------------------

TEST(EmitStatusLoop, FirstSnapshotAfterOneIntervalNoneAfterCancel) {
  auto scope = Scope::NewRoot();
  int snapshots = 0;
  std::vector<std::int64_t> got;
  auto timer = emitStatusLoop(
      scope, milliseconds(300),
      [&] {
        ProxyStatus s;
        // Numbers each snapshot, so the values received show both their order and whether one was
        // left out.
        s.UptimeSec = ++snapshots;
        return s;
      },
      [&](ProxyStatus s) { got.push_back(s.UptimeSec); });
  // Delivers whatever may have been queued at the start, so a first snapshot posted at once would
  // show up here, long before the 300 ms are over.
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
  EXPECT_TRUE(got.empty());  // not at once
  ASSERT_TRUE(WaitUntil([&] { return got.size() >= 2; }));
  EXPECT_EQ(got[0], 1);
  EXPECT_EQ(got[1], 2);  // each snapshot is delivered once, in order
  scope->Cancel();
  const std::size_t n = got.size();
  QTest::qWait(700);
  EXPECT_EQ(got.size(), n);
  // As many snapshots were taken as were delivered, so none was built and then dropped by the
  // cancel.
  EXPECT_EQ(snapshots, static_cast<int>(n));
}

TEST(EmitStatusLoop, CancelledScopeStartsNothing) {
  auto scope = Scope::NewRoot();
  scope->Cancel();
  int calls = 0;
  auto timer = emitStatusLoop(
      scope, milliseconds(5), [] { return ProxyStatus{}; }, [&](ProxyStatus) { ++calls; });
  // Ten intervals pass; none may fire, since the scope was cancelled before the emitter was made.
  QTest::qWait(50);
  EXPECT_EQ(calls, 0);
}

TEST(EmitStatusLoop, SlowCallbackDoesNotPileUpTicks) {
  struct Case {
    const char* name;
    bool nestedLoop;  // the callback runs an event loop of its own while it waits
  };
  // Sleeping blocks the thread, so ticks only become overdue; a nested event loop can really run
  // the timer while the callback is still active. The two need different protection, so both are
  // tried.
  for (const Case c : {Case{"blocking", false}, Case{"nested event loop", true}}) {
    SCOPED_TRACE(c.name);
    auto scope = Scope::NewRoot();
    int calls = 0;
    int depth = 0;
    int maxDepth = 0;
    int seenAfterSlowOne = -1;
    auto timer = emitStatusLoop(
        scope, milliseconds(10), [] { return ProxyStatus{}; },
        [&](ProxyStatus) {
          ++calls;
          // The number of callbacks active at the same time; more than 1 would mean a tick got
          // into the callback through its nested loop.
          maxDepth = std::max(maxDepth, ++depth);
          if (calls == 1) {
            // Ten intervals fall due meanwhile.
            if (c.nestedLoop) {
              QTest::qWait(100);
            } else {
              std::this_thread::sleep_for(milliseconds(100));
            }
            // Queued behind anything the emitter has posted so far.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [&] { seenAfterSlowOne = calls; },
                Qt::QueuedConnection);
          }
          --depth;
        });
    // Three calls show that the emitter goes on after the slow one. Waiting for seenAfterSlowOne
    // as well lets the posted lambda run while the locals it refers to still exist.
    ASSERT_TRUE(WaitUntil([&] { return calls >= 3 && seenAfterSlowOne >= 0; }));
    // The ten ticks missed meanwhile are not made up: by the time the event posted after the
    // slow call runs, at most the one tick that was due at its end has run too (Windows' event
    // loop runs an overdue timer before posted events; Linux's runs the posted event first).
    EXPECT_LE(seenAfterSlowOne, 2);
    EXPECT_EQ(maxDepth, 1);
    scope->Cancel();
  }
}

// --- Through Start ---------------------------------------------------------------------------

// Start on an engine thread of its own against the fake server.
class StartStatusTest : public testsupport::EngineSessionTest<Config, &Start> {
 protected:
  // Sets no periods, unlike the session tests' fixture: each test below chooses those it depends
  // on.
  StartStatusTest() : EngineSessionTest(kSession, kKey) {}
};

TEST_F(StartStatusTest, FirstSnapshotCountsUptimeFromTheGenerationStart) {
  FakeClock clock;
  cfg_.clock = &clock;
  // The emit interval runs in real time although the clock is fake, so a snapshot arrives after
  // about 30 ms while the uptime shows only what the test added.
  cfg_.periods.status_emit = milliseconds(30);
  std::mutex mu;
  std::vector<ProxyStatus> got;
  cfg_.OnStatus = [&](ProxyStatus s) {
    std::lock_guard lock(mu);
    got.push_back(std::move(s));
  };
  cfg_.interfaces = [] { return Result<std::vector<HostInterface>>(sampleInterfaces()); };
  server_.SetReplyRule([](const FakeDatagram& in) -> std::vector<Bytes> {
    if (in.header.valid && in.header.type == 1) return {BuildFakeEnvelope(16, kSession, 0)};
    return {};
  });
  // The last start-up line is logged after the start time is taken and before the emitter runs.
  LogTap tap("RTSP: drone at ", [&] { clock.Advance(milliseconds(1500)); });
  start();
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return !got.empty();
  }));
  // Stopped before the mutex is taken: the callback locks it on the engine thread, and holding it
  // here could keep the engine from finishing. It also ends the use of the local clock.
  stop();
  std::lock_guard lock(mu);
  // The tap's 1500 ms are cut to 1. A start time taken after that log line would give 0.
  EXPECT_EQ(got[0].UptimeSec, 1);
  EXPECT_EQ(got[0].Server.Session, "0000001a");
  EXPECT_EQ(got[0].Server.Address, cfg_.RelayAddr);

  // The interface report went out through the configured provider, stamped by the same clock.
  auto reports = OfType(server_.Datagrams(), 5);
  ASSERT_FALSE(reports.empty());
  // Only the tap moves the clock, so the time the report was stamped with can still be read from
  // it after the run.
  EXPECT_EQ(text(reports[0].header.payload),
            R"({"interfaces":[{"name":"eth0","flags":"up|multicast|running","mtu":1500,)"
            R"("addresses":["192.168.1.20/24","fe80::1/64"]},)"
            R"({"name":"wlan0","flags":"0","mtu":1500,"addresses":null}],"timestamp":)" +
                std::to_string(clock.WallNanos() / 1'000'000'000) + "}");
}

// Two generations with a retry series between them: snapshots only while one runs, each
// generation starting from scratch, nothing after Start has returned.
TEST_F(StartStatusTest, SnapshotsInAGenerationAndReconnectingBetween) {
  // Only the first registration is answered and keepalives never are, so generation 1 falls silent
  // after 120 ms. The first wait of 60 ms doubles to 120 ms, which is also the maximum; the two
  // different values let the taps below tell the failed attempts apart.
  cfg_.periods.keepalive = milliseconds(20);
  cfg_.periods.silence = milliseconds(120);
  cfg_.periods.first_backoff = milliseconds(60);
  cfg_.periods.max_backoff = milliseconds(120);
  cfg_.periods.reconnect_pause = milliseconds(150);
  cfg_.periods.status_emit = milliseconds(10);
  cfg_.interfaces = [] { return Result<std::vector<HostInterface>>(sampleInterfaces()); };
  // The second and third attempts fail: two retry waits before generation 2.
  auto resolves = std::make_shared<std::atomic<int>>(0);
  cfg_.resolve = [resolves](const std::string& host, ResolveDone done) {
    // Call 1 leads to generation 1, calls 2 and 3 fail, and call 4 leads to generation 2.
    const int n = ++*resolves;
    if (n == 2 || n == 3) return done(Error::New("no such host"));
    done(QHostAddress(QString::fromStdString(host)));
  };
  // Generation 1 is acknowledged and paired, then the server falls silent; generation 2 is
  // never answered.
  std::atomic<int> registers{0};
  server_.SetReplyRule([&](const FakeDatagram& in) -> std::vector<Bytes> {
    // The counter is last in the condition, so it moves for valid registrations only; keepalives
    // get no answer and do not use up the one reply.
    if (!in.header.valid || in.header.type != 1 || ++registers > 1) return {};
    return {BuildFakeEnvelope(16, kSession, 0), BuildFakeEnvelope(19, kSession, 0, Bytes{1})};
  });

  // One timeline on the engine thread: generation starts, ends, failed attempts, snapshots.
  struct Event {
    // For kinds other than 'S' the status is left at its defaults and is not looked at.
    char kind;  // 'G' generation start-up line, 'E' generation ended, 'F' failed attempt, 'S'
    ProxyStatus status;
  };
  std::mutex mu;
  std::vector<Event> events;
  auto mark = [&](char kind) {
    std::lock_guard lock(mu);
    events.push_back({kind, {}});
  };
  cfg_.OnStatus = [&](ProxyStatus s) {
    std::lock_guard lock(mu);
    events.push_back({'S', std::move(s)});
  };
  // Each tap passes its lines on to the one installed before it, so all four see each line. They
  // are in place before the start and outlive the stop, so no event is missed.
  LogTap g("RTSP: drone at ", [&] { mark('G'); });
  LogTap e("Server timeout, reconnecting...", [&] { mark('E'); });
  LogTap f("no such host, retrying in 60ms", [&] { mark('F'); });
  LogTap f2("no such host, retrying in 120ms", [&] { mark('F'); });

  auto count = [&](char kind) {
    std::lock_guard lock(mu);
    return std::count_if(events.begin(), events.end(), [&](const Event& ev) { return ev.kind == kind; });
  };
  start();
  // Generation 2 runs and has handed out a few snapshots.
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::lock_guard lock(mu);
        int gens = 0, after = 0;
        for (const auto& ev : events) {
          if (ev.kind == 'G') ++gens;
          // Snapshots count only after the second start-up line; those of generation 1 and of the
          // pause do not end the wait.
          if (gens == 2 && ev.kind == 'S') ++after;
        }
        return after >= 3;
      },
      10000));
  stop();
  ASSERT_TRUE(returned_);
  EXPECT_TRUE(ok_);
  // Counted once Start has returned, so a larger number after the wait would mean a snapshot was
  // handed out too late.
  const auto snapshotsAtReturn = count('S');
  QTest::qWait(100);  // ten status intervals
  EXPECT_EQ(count('S'), snapshotsAtReturn);

  std::lock_guard lock(mu);
  int gen = 0;
  // Replays the timeline: 'G' opens a generation and 'E' closes it, and each snapshot is judged by
  // the state at its place in the list.
  bool running = false;
  bool sawUp = false;
  std::vector<ProxyStatus> firstOfGen;
  int failures = 0;
  int between = 0;
  for (const auto& ev : events) {
    switch (ev.kind) {
      case 'G':
        ++gen;
        running = true;
        break;
      case 'E':
        running = false;
        break;
      case 'F':
        ++failures;
        EXPECT_FALSE(running);
        break;
      case 'S':
        if (!running) {
          // Between generations: handed out, saying so.
          ++between;
          EXPECT_TRUE(ev.status.Server.Reconnecting) << "after generation " << gen;
          EXPECT_FALSE(ev.status.Server.Connected);
          EXPECT_FALSE(ev.status.Server.Reason.empty());
          break;
        }
        // Keeps the first snapshot of each generation: with one stored and gen at 1 the rest are
        // passed over, and the next is stored when gen becomes 2.
        if (static_cast<int>(firstOfGen.size()) < gen) firstOfGen.push_back(ev.status);
        // Once true it stays true, because early snapshots of generation 1 may be taken before the
        // answers to the registration have arrived.
        if (gen == 1) sawUp |= ev.status.Server.Connected && ev.status.Server.PeerStatus == "up";
        break;
    }
  }
  EXPECT_EQ(gen, 2);
  EXPECT_EQ(failures, 2);
  EXPECT_GE(between, 2) << "one at least for each wait";
  EXPECT_TRUE(sawUp);
  ASSERT_EQ(firstOfGen.size(), 2u);
  // Generation 2 starts from scratch: no acknowledgement, no peer status yet.
  EXPECT_FALSE(firstOfGen[1].Server.Connected);
  // Generation 1 had ended with the peer up, so "unknown" shows that this was not carried over.
  EXPECT_EQ(firstOfGen[1].Server.PeerStatus, "unknown");
  EXPECT_EQ(firstOfGen[1].RTP.BytesFromServer, 0u);
}

}  // namespace
}  // namespace quibo::proxyrun::status_test
