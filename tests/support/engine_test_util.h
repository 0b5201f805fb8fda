#pragma once

// What the engines' tests share: picking datagrams out of the fake server's record, looking for
// log lines, and an engine's Start on a thread of its own against the fake.

#include <QTest>
#include <QThread>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "base/scope.h"
#include "clilog/clilog.h"
#include "support/fake_relay_server.h"

namespace quibo::testsupport {

// The payload of an OPEN_TUNNEL: tunnel id, kind, server port, local port, target address.
inline Bytes OpenTunnelPayload(std::uint16_t id, std::uint8_t kind, std::uint16_t sport,
                               std::uint16_t lport, const std::string& addr) {
  Bytes p(8 + addr.size());
  PutU16(p.data(), id);
  p[2] = kind;
  PutU16(p.data() + 3, sport);
  PutU16(p.data() + 5, lport);
  p[7] = static_cast<std::uint8_t>(addr.size());
  std::copy(addr.begin(), addr.end(), p.begin() + 8);
  return p;
}

// A reply rule that opens a kind-5 tunnel (id 5) for the local port of every REQUEST_TUNNEL.
inline FakeRelayServer::ReplyRule OpenEveryRTPTunnel(std::uint32_t session) {
  return [session](const FakeDatagram& in) -> std::vector<Bytes> {
    if (!in.header.valid || in.header.type != 32 || in.header.payload.size() < 4) return {};
    const std::uint16_t port = GetU16(in.header.payload.data() + 2);
    return {BuildFakeEnvelope(17, session, 0, OpenTunnelPayload(5, 5, 41000, port, ""))};
  };
}

// The datagrams of one envelope type, and of one tunnel id when tunnel is not negative. Safe in
// WaitFor predicates (it does not call the server).
inline std::vector<FakeDatagram> OfType(const std::vector<FakeDatagram>& all, std::uint8_t type,
                                        int tunnel = -1) {
  std::vector<FakeDatagram> out;
  for (const auto& d : all) {
    if (d.header.valid && d.header.type == type && (tunnel < 0 || d.header.tunnel_id == tunnel)) {
      out.push_back(d);
    }
  }
  return out;
}

// The control sockets (source ports) that REGISTERs came from, in the order of each one's first:
// one per generation that registered, however often it repeated an unanswered registration.
inline std::vector<quint16> RegisteringSockets(const std::vector<FakeDatagram>& all) {
  std::vector<quint16> out;
  for (const auto& d : OfType(all, 1)) {
    if (std::find(out.begin(), out.end(), d.sender_port) == out.end()) {
      out.push_back(d.sender_port);
    }
  }
  return out;
}

// True when exactly this message (without the stamp) was logged.
inline bool Logged(const clilog::CaptureSink& log, const std::string& line) {
  const auto m = log.Messages();
  return std::find(m.begin(), m.end(), line) != m.end();
}

// Feeds a PING to a generation (feed hands one datagram to its control reader) and waits until
// its PONG has reached the server. Over one loopback socket every datagram the generation wrote
// before has arrived by then, so this is where "nothing was sent" can be checked.
template <typename Feed>
bool FlushWithPing(const FakeRelayServer& server, Feed feed) {
  const std::size_t before = OfType(server.Datagrams(), 6).size();
  feed(BuildFakeEnvelope(22, 0x99999999, 0, Bytes(10, 0xEE)));
  return server.WaitFor(
      [&](const std::vector<FakeDatagram>& all) { return OfType(all, 6).size() > before; });
}

// An engine's Start(scope, Config) on a thread of its own against the fake server, with cfg_
// pointing at the fake for the given session. stop() cancels the scope and waits for Start to
// return; the destructor stops.
template <typename Config, Result<void> (*StartFn)(const ScopePtr&, Config)>
class EngineSessionTest : public ::testing::Test {
 protected:
  EngineSessionTest(std::uint32_t session, const std::string& key) {
    cfg_.RelayAddr = "127.0.0.1:" + std::to_string(server_.Port());
    cfg_.SessionID = session;
    cfg_.APIKey = key;
  }
  ~EngineSessionTest() override { stop(); }

  void start() {
    thread_.reset(QThread::create([this] {
      auto r = StartFn(scope_, cfg_);
      ok_ = r.has_value();
      if (!r) err_ = r.error().Message();
      returned_ = true;
    }));
    thread_->start();
  }
  void stop() {
    scope_->Cancel();
    if (thread_) thread_->wait();
  }
  bool waitReturned(int ms = 5000) {
    return QTest::qWaitFor([this] { return returned_.load(); }, ms);
  }
  bool hasLine(const std::string& line) const { return Logged(log_, line); }
  // After start(), with the registration and every keepalive answered and a reconnect pause of
  // 10 ms: one registration over many keepalive periods, then silence from the server ends the
  // generation and the next one registers the same way from a fresh control socket.
  void expectSilenceStartsANewGeneration() {
    ASSERT_TRUE(server_.WaitFor([](auto& all) { return OfType(all, 4).size() >= 12; }));
    EXPECT_EQ(OfType(server_.Datagrams(), 1).size(), 1u);

    server_.SetSilent(true);
    ASSERT_TRUE(server_.WaitFor([](auto& all) { return OfType(all, 1).size() >= 2; }));
    auto regs = OfType(server_.Datagrams(), 1);
    EXPECT_NE(regs[0].sender_port, regs[1].sender_port);  // a fresh control socket
    EXPECT_EQ(regs[0].bytes, regs[1].bytes);
    EXPECT_TRUE(hasLine("Server timeout, reconnecting..."));
    EXPECT_TRUE(hasLine("Reconnecting in 10ms..."));
  }

  // ---- What the server's refusals and an unanswered registration tell a generation ----
  // Both engines are held to the same: a test of each suite calls these with the engine's role
  // (1 relay, 2 client). The silence limit is put out of reach, so only that evidence can end a
  // generation or repeat a registration before the waits below give up.

  int countLines(const std::string& line) const {
    const auto m = log_.Messages();
    return static_cast<int>(std::count(m.begin(), m.end(), line));
  }
  bool waitForLines(const std::string& line, int n, int ms = 20000) const {
    return QTest::qWaitFor([&] { return countLines(line) >= n; }, ms);
  }
  // A refusal of the control socket has been logged.
  bool refusalLogged() const {
    for (const auto& m : log_.Messages()) {
      if (m.rfind("Control read error: ", 0) == 0) return true;
    }
    return false;
  }
  void useEvidencePeriods() {
    server_.SetSessionKey(cfg_.SessionID, cfg_.APIKey);
    cfg_.periods.keepalive = std::chrono::milliseconds(30);
    cfg_.periods.silence = std::chrono::minutes(10);
    cfg_.periods.refused = std::chrono::milliseconds(100);
    cfg_.periods.first_backoff = std::chrono::milliseconds(40);
    cfg_.periods.max_backoff = std::chrono::milliseconds(80);
    cfg_.periods.reconnect_pause = std::chrono::milliseconds(10);
    cfg_.periods.status_emit = std::chrono::milliseconds(20);
  }
  // The server goes down while a registered generation runs and comes back on the same port:
  // at once after the first refusal, or after refusals have ended `downGenerations` generations
  // (the later ones registered into the outage). Then the server, which has forgotten the
  // session, sees a registration from a fresh control socket, answers it, and the engine's
  // snapshots said why it reconnected.
  // Starts a generation whose registration and keepalives the server answers, with the
  // reasons of the reconnecting snapshots recorded; gives the registering socket.
  quint16 startAnsweredGeneration() {
    cfg_.OnStatus = [this](auto st) {
      std::lock_guard lock(statusMu_);
      if (st.Server.Reconnecting) reconnectReasons_.push_back(st.Server.Reason);
    };
    server_.AutoAck();
    server_.AnswerKeepalives();
    start();
    if (!waitForLines("Registered with server", 1)) return 0;
    if (!server_.WaitFor([](auto& all) { return OfType(all, 4).size() >= 3; })) return 0;
    return RegisteringSockets(server_.Datagrams()).at(0);
  }
  // A reconnecting snapshot gave that reason.
  bool reconnectedFor(const std::string& reason) {
    return QTest::qWaitFor(
        [&] {
          std::lock_guard lock(statusMu_);
          const auto& r = reconnectReasons_;
          return std::find(r.begin(), r.end(), reason) != r.end();
        },
        5000);
  }
  void expectRefusalsEndTheGeneration(std::uint8_t role, int downGenerations) {
    useEvidencePeriods();
    const quint16 first = startAnsweredGeneration();
    ASSERT_NE(first, 0) << "the first generation was not answered";

    server_.Down();
    if (downGenerations == 0) {
      ASSERT_TRUE(QTest::qWaitFor([&] { return refusalLogged(); }, 20000));
    } else {
      ASSERT_TRUE(waitForLines("Server timeout, reconnecting...", downGenerations))
          << "refusals while the server was down did not end the generation";
    }
    ASSERT_TRUE(server_.Up());

    ASSERT_TRUE(waitForLines("Registered with server", 2))
        << "no answered registration after the server came back";
    const auto regs = RegisteringSockets(server_.Datagrams());
    ASSERT_GE(regs.size(), 2u);
    EXPECT_EQ(regs[0], first);
    EXPECT_NE(regs.back(), first);  // a fresh control socket
    EXPECT_TRUE(server_.WaitForRegisterCount(role, 2));
    EXPECT_GE(countLines("Server timeout, reconnecting..."), std::max(1, downGenerations));
    EXPECT_TRUE(hasLine("Reconnecting in 10ms..."));
    EXPECT_TRUE(reconnectedFor("connection refused"));
  }
  // Probing in test time: quiet after 300 ms, a probe every 20 ms, the registration again after
  // 300 ms of unanswered probes. Keepalives every 30 ms keep an answering server from going
  // quiet; a busy machine that holds the engine back may still make it probe now and then,
  // which none of the checks below minds.
  void useProbePeriods() {
    useEvidencePeriods();
    cfg_.periods.quiet = std::chrono::milliseconds(300);
    cfg_.periods.quiet_probe = std::chrono::milliseconds(20);
    cfg_.periods.reregister_after = std::chrono::milliseconds(300);
  }
  // REGISTERs the server recorded from one control socket.
  std::size_t registrationsFrom(quint16 socket) {
    std::size_t n = 0;
    for (const auto& d : OfType(server_.Datagrams(), 1)) n += d.sender_port == socket ? 1 : 0;
    return n;
  }
  std::string lineCounts() const {
    return "; new generations " + std::to_string(countLines("Server timeout, reconnecting...")) +
           ", answered registrations " + std::to_string(countLines("Registered with server"));
  }
  bool anErrorLogged() const {
    for (const auto& m : log_.Messages()) {
      if (m.rfind("ERROR:", 0) == 0) return true;
    }
    return false;
  }
  // The server restarts in no time (its sockets stay, so nothing refuses), with the session
  // idle or carrying tunnel data: it has forgotten the session and answers no keepalive. The
  // generation writes its registration again on the same control socket, the server answers it,
  // and the generation goes on: no new socket, no silence verdict.
  void expectAForgettingServerIsFoundOnTheSameSocket(std::uint8_t role, bool tunnelData) {
    useProbePeriods();
    const quint16 first = startAnsweredGeneration();
    ASSERT_NE(first, 0) << "the first generation was not answered";
    if (tunnelData) {
      // On a tunnel the engine does not know: read and counted all the same.
      for (int i = 0; i < 5; ++i) ASSERT_TRUE(server_.SendTunnelData(role, 9, Bytes(64, 0x55)));
    }
    server_.Forget();
    ASSERT_TRUE(waitForLines("Registered with server", 2))
        << "a server that forgot the session was not registered with again" << lineCounts();
    EXPECT_TRUE(server_.WaitForRegisterCount(role, 2));
    EXPECT_EQ(RegisteringSockets(server_.Datagrams()), std::vector<quint16>{first})
        << "the generation ended" << lineCounts();
    EXPECT_FALSE(hasLine("Server timeout, reconnecting..."));
    EXPECT_FALSE(refusalLogged()) << "the fake's socket stayed: nothing can have refused";
  }
  // The link carries nothing either way for a while (the server hears nothing and says nothing;
  // it holds the session all along), with tunnel data before it: probes and registrations go
  // unanswered, then the link is back and the generation simply goes on.
  void expectADropOutIsRiddenOut(std::uint8_t role) {
    useProbePeriods();
    const quint16 first = startAnsweredGeneration();
    ASSERT_NE(first, 0) << "the first generation was not answered";
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(server_.SendTunnelData(role, 9, Bytes(64, 0x55)));
    server_.SetSilent(true);
    // Long enough for the registration to go out again twice, unanswered (the fake records what
    // reaches it: the lost link is emulated by its silence alone).
    const std::size_t before = registrationsFrom(first);
    ASSERT_TRUE(QTest::qWaitFor([&] { return registrationsFrom(first) >= before + 2; }, 20000))
        << "the registration was not written again while the server was silent" << lineCounts();
    server_.SetSilent(false);
    const std::size_t keepalives = OfType(server_.Datagrams(), 4).size();
    ASSERT_TRUE(server_.WaitFor([&](auto& d) { return OfType(d, 4).size() >= keepalives + 20; }));
    EXPECT_EQ(RegisteringSockets(server_.Datagrams()), std::vector<quint16>{first})
        << "the drop-out ended the generation" << lineCounts();
    EXPECT_FALSE(hasLine("Server timeout, reconnecting..."));
    EXPECT_FALSE(anErrorLogged());
  }
  // Windows never reports a refusal (here: refusals are not acted on). The server goes down
  // and comes back on its ports, having forgotten the session: the repeated registration finds
  // it, on the same control socket, long before the silence limit.
  void expectARestartWithoutRefusalsIsFoundOnTheSameSocket(std::uint8_t role) {
    useProbePeriods();
    cfg_.periods.refused = std::chrono::milliseconds(0);
    const quint16 first = startAnsweredGeneration();
    ASSERT_NE(first, 0) << "the first generation was not answered";
    server_.Down();
    QTest::qWait(300);  // an outage of some probe periods; its length is not what is tested
    ASSERT_TRUE(server_.Up());
    ASSERT_TRUE(waitForLines("Registered with server", 2))
        << "the server back from a restart was not registered with again" << lineCounts();
    EXPECT_TRUE(server_.WaitForRegisterCount(role, 2));
    EXPECT_EQ(RegisteringSockets(server_.Datagrams()), std::vector<quint16>{first})
        << "the generation ended" << lineCounts();
    EXPECT_FALSE(hasLine("Server timeout, reconnecting..."));
  }
  // The server still holds the session but refuses the repeated registration as "in use": the
  // generation goes on, and no error is said.
  void expectAnInUseAnswerToARepeatedRegistrationIsNoError(std::uint8_t role) {
    useProbePeriods();
    const quint16 first = startAnsweredGeneration();
    ASSERT_NE(first, 0) << "the first generation was not answered";
    server_.AnswerKeepalives(false);
    server_.NackRegister("session in use");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return hasLine("Server still holds the session (session in use), carrying on"); },
        20000))
        << "the in-use answer was not taken as the server's" << lineCounts();
    server_.AnswerKeepalives(true);
    EXPECT_TRUE(server_.WaitForRegisterCount(role, 2));
    EXPECT_EQ(RegisteringSockets(server_.Datagrams()), std::vector<quint16>{first});
    EXPECT_FALSE(anErrorLogged());
    EXPECT_FALSE(hasLine("Server timeout, reconnecting..."));
  }

  // The server does not answer the first registration (it is lost on the way, or its ACK is):
  // the same generation registers again on the session's back-off and is answered, long before
  // the silence limit.
  void expectUnansweredRegistrationIsRepeated(std::uint8_t role, bool ackLost) {
    useEvidencePeriods();
    server_.AutoAck();
    server_.AnswerKeepalives();
    if (ackLost) {
      server_.DropAcks(role, 1);
    } else {
      server_.DropNext(1);  // the registration is the first datagram
    }
    start();
    ASSERT_TRUE(waitForLines("Registered with server", 1))
        << "the unanswered registration was not repeated";
    // Keepalives written after the answer arrived: whatever registration went before them has
    // arrived too (one loopback socket keeps the order).
    const std::size_t keepalives = OfType(server_.Datagrams(), 4).size();
    ASSERT_TRUE(server_.WaitFor(
        [&](auto& d) { return OfType(d, 4).size() >= keepalives + 3; }));
    const auto all = server_.Datagrams();
    const auto regs = OfType(all, 1);
    ASSERT_FALSE(regs.empty());
    EXPECT_EQ(RegisteringSockets(all).size(), 1u);  // one generation
    // Lost on the way: the fake saw only the repeats.
    EXPECT_GE(regs.size(), ackLost ? 2u : 1u);
    for (const auto& r : regs) EXPECT_EQ(r.bytes, regs[0].bytes);
    EXPECT_FALSE(hasLine("Server timeout, reconnecting..."));
    // Answered: no more repeats over several back-offs (at most 80 ms each).
    ASSERT_TRUE(server_.WaitFor(
        [&](auto& d) { return OfType(d, 4).size() >= keepalives + 15; }));
    EXPECT_EQ(OfType(server_.Datagrams(), 1).size(), regs.size());
  }

  FakeRelayServer server_;
  Config cfg_;
  ScopePtr scope_ = Scope::NewRoot();
  std::mutex statusMu_;
  std::vector<std::string> reconnectReasons_;  // of the snapshots that said reconnecting
  std::unique_ptr<QThread> thread_;
  std::atomic<bool> returned_{false};
  std::atomic<bool> ok_{false};
  std::string err_;  // Start's error; read it once returned_ is set
  clilog::CaptureSink log_;
};

// The cases of the refusal tests both engines' suites run: the server back at once, or only
// after the generations that registered into the outage were refused too.
struct RefusalCase {
  const char* name;
  int downGenerations;  // generations ended by refusals before the server comes back
};

inline auto RefusalCases() {
  return ::testing::Values(RefusalCase{"RestartedAtOnce", 0}, RefusalCase{"DownForAWhile", 2});
}

inline std::string RefusalCaseName(const ::testing::TestParamInfo<RefusalCase>& info) {
  return info.param.name;
}

// The unanswered-registration cases: the REGISTER lost, or its ACK.
inline auto LostRegistrationCases() { return ::testing::Values(false, true); }

inline std::string LostRegistrationName(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "Ack" : "Register";
}

}  // namespace quibo::testsupport
