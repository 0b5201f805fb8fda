#include <QMessageAuthenticationCode>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client_fixture.h"
#include "version/version.h"

namespace quibo::clientrun::testing {
namespace {

using std::chrono::milliseconds;

constexpr std::uint32_t kSid = 0xDEADBEEF;

// Start on an engine thread of its own, against the fake server, with short periods.
class SessionTest : public testsupport::EngineSessionTest<Config, &Start> {
 protected:
  SessionTest() : EngineSessionTest(kSid, kKey) {
    cfg_.MavlinkListen = "127.0.0.1:" + std::to_string(freeUDPPort());
    cfg_.RTSPListen = "127.0.0.1:0";  // the listener binds: no fixed port
    cfg_.MavlinkLog = "none";
    cfg_.FECPayloadType = 124;
    cfg_.periods.keepalive = milliseconds(30);
    cfg_.periods.silence = milliseconds(150);
    cfg_.periods.first_backoff = milliseconds(10);
    cfg_.periods.max_backoff = milliseconds(40);
    cfg_.periods.reconnect_pause = milliseconds(10);
    cfg_.periods.tunnel_check = milliseconds(20);
    cfg_.periods.tunnel_timeout = milliseconds(100);
    cfg_.periods.status_emit = milliseconds(20);
  }
  // Answers registrations with ACK and keepalives with KEEPALIVE_ACK.
  void answerAll(std::function<std::vector<Bytes>()> onRegister = {}) {
    server_.SetReplyRule([onRegister](const FakeDatagram& in) -> std::vector<Bytes> {
      if (!in.header.valid) return {};
      if (in.header.type == 1) {
        std::vector<Bytes> out{BuildFakeEnvelope(16, kSid, 0)};
        if (onRegister) {
          for (auto& b : onRegister()) out.push_back(b);
        }
        return out;
      }
      if (in.header.type == 4) return {BuildFakeEnvelope(21, kSid, 0)};
      return {};
    });
  }
};

TEST_F(SessionTest, RegistersAsOperatorIdentifiesAndLogsItsStart) {
  cfg_.OperatorUserID = "pilot-7";
  cfg_.GCSMavlink = "127.0.0.1:14550";
  cfg_.RTPBuffer = milliseconds(100);
  start();
  ASSERT_TRUE(server_.WaitFor([](auto& all) { return OfType(all, 4).size() >= 2; }));
  auto all = server_.Datagrams();
  ASSERT_GE(all.size(), 2u);
  const QByteArray sid("\xDE\xAD\xBE\xEF", 4);
  EXPECT_EQ(qbytes(all[0].bytes), QByteArray("QB\x02\x01", 4) + sid + QByteArray(1, '\0') +
                                      QByteArray("\x02\x01", 2) + mac(sid));
  EXPECT_EQ(qbytes(all[1].bytes), QByteArray("QB\x02\x33", 4) + sid + QByteArray(1, '\0') +
                                      QByteArray("\x00\x07", 2) + "pilot-7" +
                                      mac(QByteArray("QB\x02", 3) + sid + "pilot-7"));
  const std::vector<std::string> startup = {
      "Quibo Client " + version::Full(),
      "Connected to " + cfg_.RelayAddr + " as client (session=deadbeef)",
      "MAVLink: listening on " + cfg_.MavlinkListen + " for GCS",
      "MAVLink: sending unsolicited telemetry to 127.0.0.1:14550",
      "RTSP: listening on 127.0.0.1:0 for GCS",
      "RTP jitter buffer: 100ms",
  };
  auto m = log_.Messages();
  auto at = std::search(m.begin(), m.end(), startup.begin(), startup.end());
  EXPECT_NE(at, m.end());
}

TEST_F(SessionTest, WithoutOperatorNoIdentityAndNoJitterBuffer) {
  start();
  ASSERT_TRUE(server_.WaitFor([](auto& all) { return OfType(all, 4).size() >= 2; }));
  EXPECT_TRUE(OfType(server_.Datagrams(), 51).empty());
  EXPECT_TRUE(hasLine("RTP jitter buffer: disabled"));
  EXPECT_TRUE(hasLine("MAVLink: sending unsolicited telemetry to "));
  for (const auto& l : log_.Messages()) EXPECT_EQ(l.find("operator-identity"), std::string::npos);
}

TEST_F(SessionTest, SilenceStartsANewGenerationWhileAnswersKeepItAlive) {
  answerAll();
  // Twelve answered keepalives must keep one registration: a loaded machine that stalls the
  // loop for longer than the fixture's short silence limit would start a second one.
  cfg_.periods.silence = milliseconds(1000);
  start();
  expectSilenceStartsANewGeneration();
}

TEST_F(SessionTest, WatchdogEndsAGenerationWhoseTunnelsWentQuiet) {
  answerAll([] {
    return std::vector<Bytes>{BuildFakeEnvelope(17, kSid, 0, openTunnel(5, 5, 1, 5600, "rtp"))};
  });
  start();
  ASSERT_TRUE(server_.WaitFor([](auto& all) { return RegisteringSockets(all).size() >= 2; }));
  EXPECT_TRUE(hasLine("Tunnel watchdog: no activity for 100ms, reconnecting..."));
  EXPECT_FALSE(hasLine("Server timeout, reconnecting..."));
  EXPECT_TRUE(hasLine("Reconnecting in 10ms..."));
}

// The server goes away under a running generation: its refusals end the generation, whether it
// comes back at once or only after the generations that registered into the outage were refused
// too; the silence limit is never reached.
class Refusals : public SessionTest,
                 public ::testing::WithParamInterface<testsupport::RefusalCase> {};

TEST_P(Refusals, EndTheGenerationAndTheNextRegistersWhenTheServerIsBack) {
  expectRefusalsEndTheGeneration(2, GetParam().downGenerations);
}

INSTANTIATE_TEST_SUITE_P(Server, Refusals, testsupport::RefusalCases(),
                         testsupport::RefusalCaseName);

// A server that restarted so fast that no refusal was met, with the session idle or carrying
// tunnel data; a link that dropped out; a restart on Windows, where no refusal is ever seen;
// a server that answers the repeated registration with "in use".
class ForgettingServer : public SessionTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ForgettingServer, IsRegisteredWithAgainOnTheSameSocket) {
  expectAForgettingServerIsFoundOnTheSameSocket(2, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Session, ForgettingServer, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "CarryingData" : "Idle";
                         });

TEST_F(SessionTest, ADropOutOfTheLinkIsRiddenOutInTheSameGeneration) {
  expectADropOutIsRiddenOut(2);
}

TEST_F(SessionTest, ARestartWithoutRefusalsIsFoundByTheRepeatedRegistration) {
  expectARestartWithoutRefusalsIsFoundOnTheSameSocket(2);
}

TEST_F(SessionTest, AnInUseAnswerToARepeatedRegistrationIsNoError) {
  expectAnInUseAnswerToARepeatedRegistrationIsNoError(2);
}

class UnansweredRegistration : public SessionTest, public ::testing::WithParamInterface<bool> {};

TEST_P(UnansweredRegistration, IsRepeatedOnTheBackoffInTheSameGeneration) {
  expectUnansweredRegistrationIsRepeated(2, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Lost, UnansweredRegistration, testsupport::LostRegistrationCases(),
                         testsupport::LostRegistrationName);

TEST_F(SessionTest, CancelSendsOneGoodbyeThenNothing) {
  answerAll();
  start();
  ASSERT_TRUE(server_.WaitFor([](auto& all) { return OfType(all, 4).size() >= 2; }));
  stop();
  ASSERT_TRUE(returned_);
  EXPECT_TRUE(ok_);
  ASSERT_TRUE(server_.WaitFor([](auto& all) { return !OfType(all, 7).empty(); }));
  QTest::qWait(200);  // several keepalive periods: nothing may follow
  auto all = server_.Datagrams();
  auto byes = OfType(all, 7);
  ASSERT_EQ(byes.size(), 1u);
  EXPECT_EQ(byes[0].bytes.size(), 10u);
  EXPECT_EQ(byes[0].header.session_id, kSid);
  EXPECT_EQ(byes[0].header.payload, Bytes{0});
  EXPECT_EQ(all.back().header.type, 7);
  EXPECT_FALSE(hasLine("Reconnecting in 10ms..."));
}

TEST_F(SessionTest, SnapshotsOnlyWhileAGenerationRuns) {
  std::mutex mu;
  std::vector<ClientStatus> got;
  cfg_.OnStatus = [&](ClientStatus s) {
    std::lock_guard lock(mu);
    got.push_back(std::move(s));
  };
  answerAll();
  start();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        std::lock_guard lock(mu);
        return got.size() >= 3;
      },
      5000));
  stop();
  std::size_t n = 0;
  {
    std::lock_guard lock(mu);
    n = got.size();
    const ClientStatus& s = got.front();
    EXPECT_TRUE(s.Server.Connected);
    EXPECT_EQ(s.Server.PeerStatus, "up");
    EXPECT_EQ(s.Server.Session, "deadbeef");
    EXPECT_EQ(s.Server.Address, cfg_.RelayAddr);
    ASSERT_TRUE(s.RTP.NACK && s.RTP.FEC);
    EXPECT_EQ(s.RTP.FEC->FECPT, 124);
  }
  QTest::qWait(100);
  std::lock_guard lock(mu);
  EXPECT_EQ(got.size(), n);
}

// Snapshots as the engine hands them out, any thread.
class Snapshots {
 public:
  StatusCallback callback() {
    return [this](ClientStatus s) {
      std::lock_guard lock(mu_);
      got_.push_back(std::move(s));
    };
  }
  // Waits for a snapshot after the first `from` that satisfies pred; its index, or -1.
  int waitFor(const std::function<bool(const ClientStatus&)>& pred, std::size_t from = 0) {
    int found = -1;
    (void)QTest::qWaitFor(
        [&] {
          std::lock_guard lock(mu_);
          for (std::size_t i = from; i < got_.size(); ++i) {
            if (pred(got_[i])) {
              found = static_cast<int>(i);
              return true;
            }
          }
          return false;
        },
        5000);
    return found;
  }
  std::vector<ClientStatus> all() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::vector<ClientStatus> got_;
};

bool relaying(const ClientStatus& s) {
  return s.Server.Connected && s.Server.PeerStatus == "up" && !s.Server.Reconnecting;
}

// The field proxy vanishes without a goodbye: the server keeps answering and keeps saying the
// peer is up, but no tunnel data comes any more. After the watchdog the snapshots say
// reconnecting, between the generations and in the next one, until tunnel data arrives again.
TEST_F(SessionTest, AFarSideThatWentQuietIsReconnectingWhateverTheServerSays) {
  Snapshots snaps;
  cfg_.OnStatus = snaps.callback();
  answerAll([] {
    return std::vector<Bytes>{
        BuildFakeEnvelope(19, kSid, 0, Bytes{1}),  // PEER_STATUS up
        BuildFakeEnvelope(17, kSid, 0, openTunnel(5, 5, 1, 5600, "rtp"))};
  });
  std::atomic<bool> feeding{true};
  QTimer feed;
  QObject::connect(&feed, &QTimer::timeout, [&] {
    if (feeding) server_.SendTunnelData(2, 5, Bytes{0x80, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1});
  });
  feed.start(10);
  start();
  const int up = snaps.waitFor(relaying);
  ASSERT_GE(up, 0);

  feeding = false;
  const int quiet = snaps.waitFor([](const ClientStatus& s) { return s.Server.Reconnecting; },
                                  static_cast<std::size_t>(up));
  ASSERT_GE(quiet, 0);
  const ClientStatus first = snaps.all()[static_cast<std::size_t>(quiet)];
  EXPECT_EQ(first.Server.Reason, "no activity for 100ms");
  EXPECT_FALSE(first.Server.Connected);  // handed out between the generations
  EXPECT_EQ(first.Server.Session, "deadbeef");
  // The next generation hears the server, which says the peer is up: still reconnecting.
  ASSERT_GE(snaps.waitFor(
                [](const ClientStatus& s) {
                  return s.Server.Connected && s.Server.PeerStatus == "up" &&
                         s.Server.Reconnecting && s.Server.Reason == "no activity for 100ms";
                },
                static_cast<std::size_t>(quiet)),
            0);
  {
    const auto all = snaps.all();
    for (std::size_t i = static_cast<std::size_t>(quiet); i < all.size(); ++i) {
      EXPECT_FALSE(relaying(all[i])) << i;
    }
  }

  feeding = true;  // the field proxy is back
  EXPECT_GE(snaps.waitFor(relaying, static_cast<std::size_t>(quiet)), 0);
}

// Between generations, also while the relay's name does not resolve, snapshots keep coming and
// say why.
TEST_F(SessionTest, BetweenGenerationsSnapshotsSayReconnectingAndWhy) {
  Snapshots snaps;
  cfg_.OnStatus = snaps.callback();
  auto calls = std::make_shared<std::atomic<int>>(0);
  cfg_.resolve = [calls](const std::string& host, ResolveDone done) {
    if (++*calls >= 2) return done(Error::New("no such host " + host));
    done(QHostAddress(QString::fromStdString(host)));
  };
  answerAll();
  start();
  const int up = snaps.waitFor(relaying);
  ASSERT_GE(up, 0);
  server_.SetSilent(true);
  const int timeout = snaps.waitFor(
      [](const ClientStatus& s) { return s.Server.Reconnecting && s.Server.Reason == "server timeout"; },
      static_cast<std::size_t>(up));
  ASSERT_GE(timeout, 0);
  const int unresolved = snaps.waitFor(
      [](const ClientStatus& s) {
        return s.Server.Reconnecting && !s.Server.Connected &&
               s.Server.Reason.find("no such host 127.0.0.1") != std::string::npos;
      },
      static_cast<std::size_t>(timeout));
  ASSERT_GE(unresolved, 0);
  // Repeated while the back-off lasts, not only once per failure.
  EXPECT_GE(snaps.waitFor(
                [](const ClientStatus& s) {
                  return s.Server.Reason.find("no such host") != std::string::npos;
                },
                static_cast<std::size_t>(unresolved) + 3),
            0);
  stop();
  EXPECT_TRUE(ok_);
}

struct ResolveCase {
  const char* name;
  const char* gcs;   // GCSMavlink, "" for none
  const char* bad;   // the host that fails
  int failFrom;      // calls for the bad host from this one on fail (1-based)
  int failUntil;     // ... up to this one
  const char* fatal; // the error Start returns, "" when it keeps going
};

class ResolveRule : public SessionTest, public ::testing::WithParamInterface<ResolveCase> {};

TEST_P(ResolveRule, FatalOnlyAtTheFirstAttempt) {
  const ResolveCase c = GetParam();
  cfg_.GCSMavlink = c.gcs;
  auto calls = std::make_shared<std::atomic<int>>(0);
  cfg_.resolve = [calls, c](const std::string& host, ResolveDone done) {
    if (host == c.bad) {
      const int n = ++*calls;
      if (n >= c.failFrom && n <= c.failUntil) return done(Error::New("no such host " + host));
    }
    done(QHostAddress(QString::fromStdString(host)));
  };
  start();
  if (*c.fatal) {
    ASSERT_TRUE(waitReturned());
    EXPECT_FALSE(ok_);
    EXPECT_EQ(err_, c.fatal);
    EXPECT_EQ(server_.Count(), 0u);
    return;
  }
  // Generation 1 registers and falls silent; the next attempts fail to resolve and back off
  // (10, 20, 40, 40 ms); then the name resolves again and generation 2 registers.
  ASSERT_TRUE(server_.WaitFor([](auto& all) { return RegisteringSockets(all).size() >= 2; }));
  EXPECT_FALSE(returned_);
  const std::string what = std::string(c.gcs).empty() ? "resolve server " + cfg_.RelayAddr
                                                      : std::string("resolve gcs-mavlink ") + c.gcs;
  const std::string base =
      "Connect failed: " + what + ": no such host " + c.bad + ", retrying in ";
  for (const char* wait : {"10ms", "20ms", "40ms"}) EXPECT_TRUE(hasLine(base + wait)) << wait;
  stop();
  EXPECT_TRUE(ok_);
}

INSTANTIATE_TEST_SUITE_P(
    Resolve, ResolveRule,
    ::testing::Values(
        ResolveCase{"server_first", "", "127.0.0.1", 1, 1,
                    "create client: resolve server: no such host 127.0.0.1"},
        ResolveCase{"gcs_first", "127.0.0.2:14550", "127.0.0.2", 1, 1,
                    "create client: resolve gcs-mavlink: no such host 127.0.0.2"},
        ResolveCase{"server_later", "", "127.0.0.1", 2, 5, ""},
        ResolveCase{"gcs_later", "127.0.0.2:14550", "127.0.0.2", 2, 5, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionTest, CancelDuringTheBackOffReturnsWithoutGoodbye) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  cfg_.resolve = [calls](const std::string& host, ResolveDone done) {
    if (++*calls >= 2) return done(Error::New("no such host " + host));
    done(QHostAddress(QString::fromStdString(host)));
  };
  start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return calls->load() >= 4; }, 5000));
  stop();
  EXPECT_TRUE(returned_);
  EXPECT_TRUE(ok_);
  const int after = calls->load();
  QTest::qWait(100);
  EXPECT_EQ(calls->load(), after);  // no further attempt
  EXPECT_TRUE(OfType(server_.Datagrams(), 7).empty());
}

TEST_F(SessionTest, AnAddressWithoutPortIsFatal) {
  cfg_.RelayAddr = "127.0.0.1";
  start();
  ASSERT_TRUE(waitReturned());
  EXPECT_FALSE(ok_);
  EXPECT_EQ(err_, "create client: resolve server: address 127.0.0.1: missing port");
}

}  // namespace
}  // namespace quibo::clientrun::testing
