#pragma once

// The mesh fixture with the real relay engine for the mesh-only session, against the fake relay
// server; the connection-info fetch answers with the server's address at once.
#include "mesh_fixture.h"
#include "support/engine_test_util.h"
#include "support/fake_relay_server.h"
#include "support/fake_relay_wire.h"

namespace quibo::gui::testing {

namespace fakewire = testsupport::fakewire;
inline constexpr std::uint32_t kMeshSession = 0x5E5E0023;
inline const std::string kMeshKey = "mesh-session-key";

struct MeshRelay : MeshFixture {
  testsupport::FakeRelayServer server;

  void tweak(MeshOptions& o) override {
    o.runners.proxy = proxyrun::Start;  // the real engine
    const quint16 port = server.Port();
    o.runners.connectionInfo = [this, port](const ScopePtr&, const std::string&,
                                            const std::string& tok,
                                            const std::string&) -> Result<meshForwardConn> {
      std::lock_guard lock(mu);
      fetchTokens.push_back(tok);
      return meshForwardConn{"127.0.0.1:" + std::to_string(port), kMeshSession, kMeshKey};
    };
  }

  void SetUp() override {
    server.SetSessionKey(kMeshSession, kMeshKey);
    server.AutoAck(true);
    server.AnswerKeepalives(true);
    MeshFixture::SetUp();
  }

  std::string consoleText() const {
    std::string s;
    for (const logLine& l : ui->logsCopy()) s += l.lvl + " " + l.src + " " + l.msg + "\n";
    for (const std::string& m : logs.Messages()) s += "log: " + m + "\n";
    return s;
  }

  // Until the server holds at least one reading (type 56) and one position (type 57).
  bool waitForReadingAndPosition() const {
    return server.WaitFor(
        [](const std::vector<testsupport::FakeDatagram>& all) {
          return !testsupport::OfType(all, 56).empty() && !testsupport::OfType(all, 57).empty();
        },
        30000);
  }

  std::vector<std::string> nodesOf(std::uint8_t type) const {
    std::vector<std::string> out;
    for (const auto& d : testsupport::OfType(server.Datagrams(), type)) {
      const ByteView p = ByteView(d.bytes).subspan(9);
      auto m = type == 57 ? fakewire::ReadLocationReport(p) : fakewire::ReadSensorObservation(p);
      out.push_back(m ? m->node : "<unreadable>");
    }
    return out;
  }
};

}  // namespace quibo::gui::testing
