// The shared fake relay server's own ceiling, so that no engine benchmark is bounded by it: two
// plain sockets register as relay and client of one session (bridging mode, nothing recorded),
// and the relay's socket sends 1200-byte tunnel data that the fake re-heads and passes to the
// client's socket.
//
// BM_FakeBridgeRate: the highest rate that arrives with no loss for 10 s (the search of
// bench_rate.h). Counters max_pps and the kernel's drop counters of the fake's socket and the
// client's socket (drops_fake, drops_client) over the whole run.
// BM_FakeVideoRate: the same through a video pair (kind-5 tunnels, no drop pattern, no FEC).
//
// Run by hand: ./build/bench/fakerelay_bench --benchmark_repetitions=3

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "base/bytes.h"
#include "protocol/envelope.h"
#include "protocol/messages.h"
#include "protocol/proofs.h"
#include "support/fake_relay_server.h"

#include "bench_rate.h"
#include "bench_udp.h"

namespace {

using namespace quibo;
using bench::Counter;
using bench::RatePath;
using bench::Sock;
using bench::udpDrops;
using testsupport::FakeRelayServer;

constexpr std::uint32_t kSid = 0x0BE4C401;
const std::string kKey = "bench-key";
constexpr std::size_t kPayload = 1200;

Bytes envelope(std::uint8_t type, std::uint8_t tunnel, const Bytes& payload) {
  return protocol::EncodeEnvelope({type, kSid, tunnel, payload});
}

void registerSide(const Sock& s, std::uint16_t port, std::uint8_t role) {
  const Bytes reg = envelope(protocol::TypeRegister, 0,
                             protocol::SerializeRegister(role, protocol::ProtocolVersion,
                                                         protocol::ComputeRegisterAuth(AsBytes(kKey), kSid)));
  s.send(reg.data(), reg.size(), port);
}

void proveTunnel(const Sock& s, std::uint16_t port, std::uint8_t role, std::uint8_t tunnel) {
  const Bytes t = protocol::BuildTunnelRegisterEnvelope(AsBytes(kKey), role, kSid, tunnel);
  s.send(t.data(), t.size(), port);
}

void run(benchmark::State& state, bool video) {
  bench::app();
  FakeRelayServer server;
  server.SetSessionKey(kSid, kKey);
  server.KeepDatagrams(false);
  server.EnableBridge();
  testsupport::FakeVideoConfig vc;
  vc.client_local_ports = {5004};
  if (video) server.EnableVideo(vc);

  Sock relay;
  Counter client([](const std::uint8_t* d, ssize_t n) {
    return n == static_cast<ssize_t>(protocol::HeaderSizeV2 + kPayload) &&
           d[3] == protocol::TypeTunnelData;
  });
  registerSide(relay, server.Port(), 1);
  registerSide(client.sock(), server.Port(), 2);
  if (!server.WaitForRegisterCount(2, 1) || !server.WaitForRegisterCount(1, 1)) {
    state.SkipWithError("registration failed");
    return;
  }
  std::uint8_t relayTunnel = 1, clientTunnel = 1;
  if (video) {
    const Bytes req = envelope(protocol::TypeRequestTunnel, 0,
                               protocol::SerializeRequestTunnel(1, 6000));
    relay.send(req.data(), req.size(), server.Port());
    if (!server.WaitForVideo([](const testsupport::FakeVideoStats& s) { return !s.tunnels.empty(); })) {
      state.SkipWithError("no video pair");
      return;
    }
    const auto t = server.VideoStats().tunnels[0];
    relayTunnel = static_cast<std::uint8_t>(t.relay_tunnel_id);
    clientTunnel = static_cast<std::uint8_t>(t.client_tunnel_id);
  }
  proveTunnel(relay, server.Port(), 1, relayTunnel);
  proveTunnel(client.sock(), server.Port(), 2, clientTunnel);
  if (!server.WaitForTunnelRegistered(1, relayTunnel) ||
      !server.WaitForTunnelRegistered(2, clientTunnel)) {
    state.SkipWithError("tunnels not proven");
    return;
  }

  std::vector<Bytes> packets(1024);
  for (std::size_t i = 0; i < packets.size(); ++i) {
    Bytes p(kPayload, 0x5A);
    p[0] = 0x80;  // RTP, so the video pair passes it as media
    p[1] = 96;
    PutU16(p.data() + 2, static_cast<std::uint16_t>(i));
    PutU32(p.data() + 8, 0x0BE7C0DE);
    packets[i] = envelope(protocol::TypeTunnelData, relayTunnel, p);
  }
  std::uint16_t seq = 0;
  Bytes current;
  RatePath path{relay, server.Port(), client,
                [&](std::uint64_t) -> const Bytes& {
                  // A rising sequence number, so the video pair never takes one for a repeat.
                  current = packets[seq % packets.size()];
                  PutU16(current.data() + protocol::HeaderSizeV2 + 2, seq++);
                  return current;
                },
                [&] {
                  const auto s = server.State();
                  return std::pair<std::uint64_t, std::uint64_t>{s.received_count, s.sent};
                }};
  const double fakeDrops0 = udpDrops(server.Port()), clientDrops0 = udpDrops(client.port());
  double best = 0;
  for (auto _ : state) best = bench::highestRate(path, 20000);
  bench::reportRate(state, path, best, "fake", &packets[0],
                    video ? "rate_FakeVideo" : "rate_FakeBridge");
  state.counters["drops_fake"] = udpDrops(server.Port()) - fakeDrops0;
  state.counters["drops_client"] = udpDrops(client.port()) - clientDrops0;
}

void BM_FakeBridgeRate(benchmark::State& state) { run(state, false); }
void BM_FakeVideoRate(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_FakeBridgeRate)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_FakeVideoRate)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
