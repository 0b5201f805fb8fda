#include <QMessageAuthenticationCode>
#include <QTest>
#include <QThread>
#include <QUdpSocket>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <functional>
#include <string>
#include <vector>

#include "clilog/clilog.h"
#include "proxyrun/proxyrun.h"
#include "support/engine_test_util.h"
#include "support/fake_relay_server.h"
#include "support/udp_peer.h"

namespace quibo::proxyrun::session_test {
namespace {

using std::chrono::milliseconds;
using testsupport::BuildFakeEnvelope;
using testsupport::FakeDatagram;
using testsupport::FakeRelayServer;
using testsupport::OfType;
using testsupport::RegisteringSockets;

constexpr std::uint32_t kSession = 0xDEADBEEF;
const std::string kKey = "session-key";

// Start on an engine thread of its own, against the fake server, with short periods.
class SessionTest : public testsupport::EngineSessionTest<Config, &Start> {
 protected:
  SessionTest() : EngineSessionTest(kSession, kKey) {
    cfg_.periods.keepalive = milliseconds(30);
    cfg_.periods.silence = milliseconds(150);
    cfg_.periods.first_backoff = milliseconds(10);
    cfg_.periods.max_backoff = milliseconds(40);
    cfg_.periods.reconnect_pause = milliseconds(10);
  }
};

TEST_F(SessionTest, RegistersWithExactBytesAndKeepsAlive) {
  start();
  ASSERT_TRUE(server_.WaitFor([](auto& all) { return OfType(all, 4).size() >= 2; }));
  auto all = server_.Datagrams();
  ASSERT_FALSE(all.empty());
  QByteArray sid("\xDE\xAD\xBE\xEF", 4);
  QByteArray mac = QMessageAuthenticationCode::hash(sid, QByteArray::fromStdString(kKey),
                                                    QCryptographicHash::Sha256);
  QByteArray want = QByteArray("QB\x02\x01", 4) + sid + QByteArray(1, '\0') +
                    QByteArray("\x01\x01", 2) + mac;
  EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(all[0].bytes.data()),
                       static_cast<qsizetype>(all[0].bytes.size())),
            want);
  for (const auto& k : OfType(all, 4)) {
    EXPECT_EQ(k.bytes.size(), 9u);
    EXPECT_EQ(k.header.session_id, kSession);
  }
  EXPECT_TRUE(hasLine("Connected to " + cfg_.RelayAddr + " as proxy (session=deadbeef)"));
}

TEST_F(SessionTest, PingIsEchoedAndAckRegisters) {
  const Bytes ping{0x12, 0x34, 1, 2, 3, 4, 5, 6, 7, 8, 9, 9};
  server_.SetReplyRule([&](const FakeDatagram& in) -> std::vector<Bytes> {
    if (in.header.valid && in.header.type == 1) {
      return {BuildFakeEnvelope(16, kSession, 0), BuildFakeEnvelope(22, kSession, 0, ping)};
    }
    return {};
  });
  start();
  ASSERT_TRUE(server_.WaitFor([](auto& all) { return !OfType(all, 6).empty(); }));
  auto pong = OfType(server_.Datagrams(), 6).at(0);
  EXPECT_EQ(pong.header.payload, Bytes(ping.begin(), ping.begin() + 10));
  EXPECT_TRUE(QTest::qWaitFor([&] { return hasLine("Registered with server"); }, 5000));
}

TEST_F(SessionTest, SilenceStartsANewGenerationWhileAnswersKeepItAlive) {
  // Answered registration and keepalives: one registration over many keepalive periods.
  server_.SetReplyRule([](const FakeDatagram& in) -> std::vector<Bytes> {
    if (in.header.valid && in.header.type == 1) return {BuildFakeEnvelope(16, kSession, 0)};
    if (in.header.valid && in.header.type == 4) return {BuildFakeEnvelope(21, kSession, 0)};
    return {};
  });
  // Twelve answered keepalives must keep one registration: a loaded machine that stalls the
  // loop for longer than the fixture's short silence limit would start a second one.
  cfg_.periods.silence = milliseconds(1000);
  start();
  expectSilenceStartsANewGeneration();
}

// The server stops answering while the peer was up: the snapshots say reconnecting with the
// server's time-out, between the generations and in the next one until the server answers its
// registration, whatever the last PEER_STATUS said.
TEST_F(SessionTest, AServerTimeoutIsReconnectingUntilTheServerAnswersAgain) {
  cfg_.periods.status_emit = milliseconds(20);
  std::mutex mu;
  std::vector<ProxyStatus> got;
  cfg_.OnStatus = [&](ProxyStatus s) {
    std::lock_guard lock(mu);
    got.push_back(std::move(s));
  };
  const auto waitFor = [&](const std::function<bool(const ProxyStatus&)>& pred,
                           std::size_t from) {
    int found = -1;
    (void)QTest::qWaitFor(
        [&] {
          std::lock_guard lock(mu);
          for (std::size_t i = from; i < got.size(); ++i) {
            if (pred(got[i])) {
              found = static_cast<int>(i);
              return true;
            }
          }
          return false;
        },
        5000);
    return found;
  };
  std::atomic<bool> answering{true};
  server_.SetReplyRule([&](const FakeDatagram& in) -> std::vector<Bytes> {
    if (!in.header.valid || !answering) return {};
    if (in.header.type == 1) {
      return {BuildFakeEnvelope(16, kSession, 0), BuildFakeEnvelope(19, kSession, 0, Bytes{1})};
    }
    if (in.header.type == 4) return {BuildFakeEnvelope(21, kSession, 0)};
    return {};
  });
  const auto relaying = [](const ProxyStatus& s) {
    return s.Server.Connected && s.Server.PeerStatus == "up" && !s.Server.Reconnecting;
  };
  start();
  const int up = waitFor(relaying, 0);
  ASSERT_GE(up, 0);
  answering = false;
  const int lost = waitFor([](const ProxyStatus& s) { return s.Server.Reconnecting; },
                           static_cast<std::size_t>(up));
  ASSERT_GE(lost, 0);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(got[static_cast<std::size_t>(lost)].Server.Reason, "server timeout");
    EXPECT_FALSE(got[static_cast<std::size_t>(lost)].Server.Connected);
  }
  // The next generation has registered but heard nothing yet: still reconnecting.
  ASSERT_TRUE(server_.WaitFor([](auto& all) { return RegisteringSockets(all).size() >= 2; }));
  const std::size_t regs = [&] {
    std::lock_guard lock(mu);
    return got.size();
  }();
  ASSERT_GE(waitFor([](const ProxyStatus& s) { return s.Server.Reconnecting; }, regs + 2), 0);
  {
    std::lock_guard lock(mu);
    for (std::size_t i = static_cast<std::size_t>(lost); i < got.size(); ++i) {
      EXPECT_FALSE(relaying(got[i])) << i;
    }
  }
  answering = true;
  ASSERT_TRUE(server_.SendControl(1, 16));  // the late ACK of the waiting registration
  ASSERT_TRUE(server_.SendControl(1, 19, Bytes{1}));
  EXPECT_GE(waitFor(relaying, static_cast<std::size_t>(lost)), 0);
}

// The server goes away under a running generation: its refusals end the generation, whether it
// comes back at once or only after the generations that registered into the outage were refused
// too; the silence limit is never reached.
class Refusals : public SessionTest,
                 public ::testing::WithParamInterface<testsupport::RefusalCase> {};

TEST_P(Refusals, EndTheGenerationAndTheNextRegistersWhenTheServerIsBack) {
  expectRefusalsEndTheGeneration(1, GetParam().downGenerations);
}

INSTANTIATE_TEST_SUITE_P(Server, Refusals, testsupport::RefusalCases(),
                         testsupport::RefusalCaseName);

// A server that restarted so fast that no refusal was met, with the session idle or carrying
// tunnel data; a link that dropped out; a restart on Windows, where no refusal is ever seen;
// a server that answers the repeated registration with "in use".
class ForgettingServer : public SessionTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ForgettingServer, IsRegisteredWithAgainOnTheSameSocket) {
  expectAForgettingServerIsFoundOnTheSameSocket(1, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Session, ForgettingServer, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "CarryingData" : "Idle";
                         });

TEST_F(SessionTest, ADropOutOfTheLinkIsRiddenOutInTheSameGeneration) {
  expectADropOutIsRiddenOut(1);
}

TEST_F(SessionTest, ARestartWithoutRefusalsIsFoundByTheRepeatedRegistration) {
  expectARestartWithoutRefusalsIsFoundOnTheSameSocket(1);
}

TEST_F(SessionTest, AnInUseAnswerToARepeatedRegistrationIsNoError) {
  expectAnInUseAnswerToARepeatedRegistrationIsNoError(1);
}

class UnansweredRegistration : public SessionTest, public ::testing::WithParamInterface<bool> {};

TEST_P(UnansweredRegistration, IsRepeatedOnTheBackoffInTheSameGeneration) {
  expectUnansweredRegistrationIsRepeated(1, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Lost, UnansweredRegistration, testsupport::LostRegistrationCases(),
                         testsupport::LostRegistrationName);

TEST_F(SessionTest, CancelSendsOneGoodbyeThenNothing) {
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
  EXPECT_EQ(byes[0].header.payload, Bytes{0});
  EXPECT_EQ(all.back().header.type, 7);
}

// The RTP sink asks for its tunnel once the server has spoken: a registration ACK that never
// arrives (the server registered the relay and answers its keepalives) costs the video nothing.
struct SinkStartCase {
  const char* name;
  std::size_t acksLost;
};

class SinkStart : public SessionTest, public ::testing::WithParamInterface<SinkStartCase> {};

TEST_P(SinkStart, RequestsTheSinkTunnelWithoutWaitingForTheACK) {
  const quint16 sink = testsupport::FreeUDPPort(QHostAddress(QHostAddress::AnyIPv4));
  ASSERT_NE(sink, 0);
  cfg_.RTPSinkPort = sink;
  server_.SetSessionKey(kSession, kKey);
  server_.AutoAck();
  server_.AnswerKeepalives();
  server_.DropAcks(1, GetParam().acksLost);
  server_.SetReplyRule(testsupport::OpenEveryRTPTunnel(kSession));
  start();
  // Requested once, opened by the server, then proven with the tunnel registration (type 49).
  ASSERT_TRUE(server_.WaitFor([](auto& all) { return !OfType(all, 49).empty(); }))
      << "requests " << OfType(server_.Datagrams(), 32).size() << ", keepalives "
      << OfType(server_.Datagrams(), 4).size() << ", ACKs lost " << server_.State().acks_dropped;
  const auto reqs = OfType(server_.Datagrams(), 32);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(GetU16(reqs[0].header.payload.data() + 2), sink);
  EXPECT_EQ(server_.State().acks_dropped, GetParam().acksLost);
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        return hasLine("[RTP SINK] listening on :" + std::to_string(sink) +
                       " for pushed RTP (H264) — set the camera's stream Destination to this "
                       "host:port");
      },
      5000));
  if (GetParam().acksLost == 0) {
    EXPECT_TRUE(hasLine("Registered with server"));
  } else {
    // Asked for once the server spoke (a keepalive's answer, or the ACK of the REGISTER's
    // repeat), not as the generation started: something the server answered went before it.
    std::size_t answerable = 0;
    for (const auto& d : server_.Datagrams()) {
      if (d.header.type == 32) break;
      answerable += d.header.type == 4 || d.header.type == 1 ? 1 : 0;
    }
    EXPECT_GE(answerable, 2u) << "asked for a tunnel before the server had spoken";
  }
}

INSTANTIATE_TEST_SUITE_P(Ack, SinkStart,
                         ::testing::Values(SinkStartCase{"delivered", 0},
                                           SinkStartCase{"lost", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// A generation that starts while the server is still away: its registration is lost, and it
// asks for no tunnel until the server has answered the registration's repeat; then it asks once,
// in the same generation, and the video gets its tunnel.
TEST_F(SessionTest, AGenerationStartedWhileTheServerIsAwayAsksForItsTunnelOnceTheServerAnswers) {
  const quint16 sink = testsupport::FreeUDPPort(QHostAddress(QHostAddress::AnyIPv4));
  ASSERT_NE(sink, 0);
  cfg_.RTPSinkPort = sink;
  useEvidencePeriods();
  server_.AutoAck();
  server_.AnswerKeepalives();
  server_.SetReplyRule(testsupport::OpenEveryRTPTunnel(kSession));
  auto registerLost = std::make_shared<std::atomic<bool>>(false);
  server_.SetDropRule([registerLost](const testsupport::FakeDatagram& in) {
    return in.header.type == 1 && !registerLost->exchange(true);
  });
  start();
  ASSERT_TRUE(server_.WaitFor([](auto& all) { return !OfType(all, 49).empty(); }))
      << "no tunnel after the repeated registration: requests received "
      << OfType(server_.Datagrams(), 32).size() << ", registrations "
      << OfType(server_.Datagrams(), 1).size() << ", dropped " << server_.Dropped().size();
  const auto all = server_.Datagrams();
  const auto reqs = OfType(all, 32);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(GetU16(reqs[0].header.payload.data() + 2), sink);
  EXPECT_TRUE(OfType(server_.Dropped(), 32).empty());
  std::size_t registersBefore = 0;
  for (const auto& d : all) {
    if (d.header.type == 32) break;
    registersBefore += d.header.type == 1 ? 1 : 0;
  }
  EXPECT_GE(registersBefore, 1u) << "asked for a tunnel before the server had answered";
  EXPECT_EQ(RegisteringSockets(all).size(), 1u);  // one generation
}

struct ResolveCase {
  const char* name;
  int failFrom;  // calls from this one on fail (1-based)
  int failUntil;  // ... up to this one
  bool fatal;
};

class ResolveRule : public SessionTest, public ::testing::WithParamInterface<ResolveCase> {};

TEST_P(ResolveRule, FatalOnlyAtTheFirstAttempt) {
  const ResolveCase c = GetParam();
  auto calls = std::make_shared<std::atomic<int>>(0);
  cfg_.resolve = [calls, c](const std::string& host, ResolveDone done) {
    int n = ++*calls;
    if (n >= c.failFrom && n <= c.failUntil) {
      done(Error::New("no such host " + host));
    } else {
      done(QHostAddress(QString::fromStdString(host)));
    }
  };
  start();
  if (c.fatal) {
    ASSERT_TRUE(waitReturned());
    EXPECT_FALSE(ok_);
    EXPECT_EQ(err_, "create proxy: resolve server: no such host 127.0.0.1");
    EXPECT_EQ(server_.Count(), 0u);
    return;
  }
  // Generation 1 registers, falls silent; the next attempts fail to resolve and back off; then
  // the name resolves again and generation 2 registers.
  ASSERT_TRUE(server_.WaitFor([](auto& all) { return RegisteringSockets(all).size() >= 2; }));
  EXPECT_FALSE(returned_);
  const std::string base = "Connect failed: resolve server " + cfg_.RelayAddr +
                           ": no such host 127.0.0.1, retrying in ";
  EXPECT_TRUE(hasLine(base + "10ms"));
  EXPECT_TRUE(hasLine(base + "20ms"));
  EXPECT_TRUE(hasLine(base + "40ms"));
  stop();
  EXPECT_TRUE(ok_);
}

INSTANTIATE_TEST_SUITE_P(Resolve, ResolveRule,
                         ::testing::Values(ResolveCase{"first", 1, 1, true},
                                           ResolveCase{"later", 2, 5, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StartOptions, VideoModesAreExclusive) {
  for (int which = 0; which < 2; ++which) {
    Config cfg;
    cfg.RTPSinkPort = 1;
    (which == 0 ? cfg.AutoPullVideo : cfg.SimAutoPull) = true;
    auto r = Start(Scope::NewRoot(), cfg);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrVideoModes));
  }
}

}  // namespace
}  // namespace quibo::proxyrun::session_test
