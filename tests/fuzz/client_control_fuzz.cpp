// The operator-side engine's control reader over arbitrary datagrams. The input is cut into
// datagrams at every envelope start (fuzz_datagrams.h), with the event loop run between them so
// that started tunnels, endpoints, answers and timers happen as they would.
// Aborts when the tunnel table disagrees with what the datagrams could have opened, or when a
// dropped tunnel keeps its endpoint.

#include <QCoreApplication>
#include <QEvent>
#include <QHostAddress>
#include <QUdpSocket>
#include <cstdint>
#include <string>
#include <vector>

#include "base/scope.h"
#include "clientrun/clientrun.h"
#include "clilog/clilog.h"
#include "fuzz_datagrams.h"

using namespace quibo;
using quibo::fuzz::Check;

namespace {

quint16 endpointPort = 0;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::InitEngineFuzz(argc, argv);
  QUdpSocket probe;
  if (probe.bind(QHostAddress(QHostAddress::LocalHost), 0)) endpointPort = probe.localPort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto session = Scope::NewRoot();
  clientrun::Config cfg;
  cfg.RelayAddr = "127.0.0.1:9";  // discard port: answers go nowhere
  cfg.SessionID = 0x01020304;
  cfg.APIKey = "fuzz-key";
  // Every MAVLink tunnel binds this one port, so nothing else on the machine is touched.
  cfg.MavlinkListen = "127.0.0.1:" + std::to_string(endpointPort);
  cfg.GCSMavlink = "127.0.0.1:9";
  cfg.RTSPListen = "127.0.0.1:5554";
  cfg.FECPayloadType = 124;
  auto client = clientrun::NewClient(session, clientrun::UDPAddr{QHostAddress(QHostAddress::LocalHost), 9},
                                     clientrun::UDPAddr{QHostAddress(QHostAddress::LocalHost), 9}, cfg);
  Check(client->Connect().has_value());
  client->Run();
  const auto start = SystemClock().Now();

  std::size_t opens = 0;
  for (ByteView d : fuzz::SplitDatagrams(ByteView(data, size))) {
    if (fuzz::IsOpenTunnel(d)) ++opens;
    client->handleDatagram(d);
    QCoreApplication::processEvents();
    Check(client->tunnels().size() <= opens);
    int forward = 0;
    for (const auto& [id, t] : client->tunnels()) {
      Check(t && t->ID == id && t->scope && !t->scope->Cancelled());
      Check((t->Type == 4) == (t->inbound == nullptr));
      if (t->Type == 5) ++forward;
    }
    const clientrun::ClientStatus s = client->Status(start);
    Check(s.RTP.TunnelCount == forward);
    Check(s.RTP.NACK.has_value() && s.RTP.FEC.has_value());
    Check(s.Server.PeerStatus != "unknown" || !client->lastAckTime().has_value());
  }
  session->Cancel();
  for (const auto& [id, t] : client->tunnels()) {
    Check(t->scope->Cancelled());
    Check(!t->localConn || t->localConn->state() == QAbstractSocket::UnconnectedState);
  }
  client.reset();
  QCoreApplication::processEvents();
  // processEvents outside exec() leaves deleteLater'd objects (ended registration retries) alone.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  return 0;
}
