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
  // After start(), with every keepalive answered and a reconnect pause of 10 ms: one
  // registration over many keepalive periods, then silence from the server ends the generation
  // and the next one registers the same way from a fresh control socket.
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

  FakeRelayServer server_;
  Config cfg_;
  ScopePtr scope_ = Scope::NewRoot();
  std::unique_ptr<QThread> thread_;
  std::atomic<bool> returned_{false};
  std::atomic<bool> ok_{false};
  std::string err_;  // Start's error; read it once returned_ is set
  clilog::CaptureSink log_;
};

}  // namespace quibo::testsupport
