// The drone-side engine's control reader over arbitrary datagrams. The input is cut into
// datagrams at every "QB\x02" (the start of an envelope), so a seed is a run of envelopes and the
// reader sees them in order, with the event loop run between them so that started tunnels,
// answers and timers happen as they would.
// Aborts when the tunnel table disagrees with what the datagrams could have opened.

#include <QCoreApplication>
#include <QHostAddress>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/scope.h"
#include "clilog/clilog.h"
#include "proxyrun/proxyrun.h"

using namespace quibo;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

std::vector<ByteView> SplitDatagrams(ByteView in) {
  std::vector<ByteView> out;
  std::size_t start = 0;
  for (std::size_t i = 1; i + 2 < in.size(); ++i) {
    if (in[i] == 'Q' && in[i + 1] == 'B' && in[i + 2] == 0x02) {
      out.push_back(in.subspan(start, i - start));
      start = i;
    }
  }
  out.push_back(in.subspan(start));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static QCoreApplication app(*argc, *argv);
  clilog::SetOutput([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto session = Scope::NewRoot();
  proxyrun::Config cfg;
  cfg.RelayAddr = "127.0.0.1:9";  // discard port: answers go nowhere
  cfg.SessionID = 0x01020304;
  cfg.APIKey = "fuzz-key";
  cfg.MavlinkListen = "127.0.0.1:0";
  cfg.DroneMavlink = "127.0.0.1:9";
  cfg.DroneRTSP = "127.0.0.1:8554";
  cfg.MavlinkLog = "none";
  cfg.interfaces = [] { return Result<std::vector<protocol::HostInterface>>(std::vector<protocol::HostInterface>{}); };
  auto proxy = proxyrun::NewProxy(session, QHostAddress(QHostAddress::LocalHost), 9, cfg);
  Check(proxy->Connect().has_value());
  proxy->Run();

  std::size_t opens = 0;
  for (ByteView d : SplitDatagrams(ByteView(data, size))) {
    if (d.size() >= 4 && d[3] == 0x11) ++opens;  // OPEN_TUNNEL
    proxy->handleDatagram(d);
    QCoreApplication::processEvents();
    Check(proxy->tunnels().size() <= opens);
    for (const auto& [id, t] : proxy->tunnels()) Check(t && t->ID == id && t->scope);
  }
  session->Cancel();
  Check(proxy->tunnels().empty() || proxy->scope()->Cancelled());
  Check(!proxy->registered());
  proxy.reset();
  QCoreApplication::processEvents();
  return 0;
}
