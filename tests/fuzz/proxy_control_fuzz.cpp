// The drone-side engine's control reader over arbitrary datagrams. The input is cut into
// datagrams at every envelope start (fuzz_datagrams.h), with the event loop run between them so
// that started tunnels, answers and timers happen as they would.
// Aborts when the tunnel table disagrees with what the datagrams could have opened.

#include <QCoreApplication>
#include <QHostAddress>
#include <cstdint>
#include <vector>

#include "base/scope.h"
#include "clilog/clilog.h"
#include "fuzz_datagrams.h"
#include "proxyrun/proxyrun.h"

using namespace quibo;
using quibo::fuzz::Check;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::InitEngineFuzz(argc, argv);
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
  for (ByteView d : fuzz::SplitDatagrams(ByteView(data, size))) {
    if (fuzz::IsOpenTunnel(d)) ++opens;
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
