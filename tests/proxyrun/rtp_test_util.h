#pragma once

// A generation's RTP tunnel table on a fake clock, for the tunnel and sink tests: request
// payloads and datagrams to the server are recorded.

#include <QCoreApplication>
#include <QEvent>
#include <QUdpSocket>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/scope.h"
#include "clilog/clilog.h"
#include "proxyrun/rtp_tunnel.h"
#include "rtpmon/rtpmon.h"
#include "support/tools.h"

namespace quibo::proxyrun::testing {

inline std::vector<std::string> Matching(const clilog::CaptureSink& log, const std::string& part) {
  std::vector<std::string> out;
  for (const auto& m : log.Messages()) {
    if (m.find(part) != std::string::npos) out.push_back(m);
  }
  return out;
}

// Runs the loop a little so that something that should not happen had its chance.
inline void Settle(int ms = 50) {
  testsupport::WaitUntil([] { return false; }, ms);
}

// "NCK!" request for seqs of ssrc.
inline Bytes NACK(std::uint32_t ssrc, const std::vector<std::uint16_t>& seqs) {
  Bytes b{'N', 'C', 'K', '!', 1};
  AppendU32(b, ssrc);
  b.push_back(static_cast<std::uint8_t>(seqs.size()));
  for (auto s : seqs) AppendU16(b, s);
  return b;
}

class RTPTable {
 public:
  explicit RTPTable(std::string droneRTSP = "127.0.0.1:8554") {
    env.clock = &clock;
    env.generation = generation;
    env.monitor = monitor.get();
    env.droneRTSP = std::move(droneRTSP);
    env.sendRequestTunnel = [this](Bytes p) { requests.push_back(std::move(p)); };
    env.copy = [this](ByteView d) { copies.emplace_back(d.begin(), d.end()); };
  }
  ~RTPTable() {
    generation->Cancel();
    table_.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  // Made on first use, so a test can change env before.
  RTPTunnelTable& table() {
    if (!table_) table_ = std::make_unique<RTPTunnelTable>(env);
    return *table_;
  }

  // A tunnel under key listening on 127.0.0.1 (a free port).
  RTPTunnel* open(int key, const ScopePtr& parent = nullptr) {
    auto s = std::make_unique<QUdpSocket>();
    if (!s->bind(QHostAddress(QHostAddress::LocalHost), 0)) return nullptr;
    table().requestRTPTunnelWithListenerCtx(parent, key, std::move(s));
    return table().find(key);
  }

  RTPServerSender sender() {
    return [this](ByteView d) -> Result<std::size_t> {
      toServer.emplace_back(d.begin(), d.end());
      return d.size();
    };
  }

  Result<void> connect(int key) { return table().connectRTPTunnel(
      static_cast<std::uint16_t>(key), sender(), inbound, nullptr); }

  FakeClock clock;
  ScopePtr generation = Scope::NewRoot();
  std::unique_ptr<rtpmon::Monitor> monitor = rtpmon::New("proxy", clock);
  RTPTunnelEnv env;
  std::vector<Bytes> requests;
  std::vector<Bytes> toServer;
  std::vector<Bytes> copies;
  RTPInboundQueue inbound = std::make_shared<BoundedQueue<Bytes>>(1024);

 private:
  std::unique_ptr<RTPTunnelTable> table_;
};

}  // namespace quibo::proxyrun::testing
