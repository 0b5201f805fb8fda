#pragma once

// A window state with the mesh data path installed, stand-ins for the engine, the token store
// and the connection-info fetch, and companion-radio frames to feed the frame handler.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "account_fixture.h"  // eventually()
#include "clilog/clilog.h"
#include "quibo-gui/mesh/mesh.h"
#include "support/mesh_frames.h"

namespace quibo::gui::testing {

namespace mf = quibo::testsupport::meshframes;

// The real gateway scan, over the one port given (the pty's host side: QSerialPortInfo lists no
// pty).
inline sensormesh::GatewayScan scanOnly(const std::string& port, int baud) {
  sensormesh::ScanConfig c;
  c.Baud = baud;
  c.ListPorts = [port]() -> Result<std::vector<std::string>> { return std::vector<std::string>{port}; };
  return sensormesh::scanForGateway(c);
}

// Links that reach for no device of the machine: the scan finds no port, a Bluetooth link ends
// at once and a Bluetooth scan hears nothing (as with no adapter), unless a test gives its own.
// Under wine COM1 is the machine's /dev/ttyS0, whose open never returns.
inline void withoutRealDevices(MeshOptions& o) {
  o.links.scan = [](int) { return sensormesh::GatewayScan{}; };
  o.links.runBLE = [](const MeshPeer&, sensormesh::Model&, sensormesh::FrameCallback, ScopePtr) {};
  o.links.scanBLE = [](std::chrono::nanoseconds) -> Result<std::vector<MeshPeer>> {
    return std::vector<MeshPeer>{};
  };
}

struct MeshFixture : ShellFixture {
  FakeClock clock;
  clilog::CaptureSink logs;

  bool logged(const std::string& text) const {
    for (const std::string& m : logs.Messages()) {
      if (m.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::mutex mu;
  std::condition_variable changed;
  std::string token = "tok-1";           // what the token store holds
  std::vector<std::string> fetchTokens;  // the token of every connection-info fetch
  bool fetchFails = false;
  std::vector<std::string> refused;  // tokens the cloud answers 401
  std::vector<proxyrun::Config> runs;  // every engine start
  bool reportConnected = true;         // the fake engine's status
  std::atomic<int> engineRunning{0};
  std::vector<std::string> dialogTexts;  // what the error and information dialogs would show

  void SetUp() override {
    ShellFixture::SetUp();
    if (HasFatalFailure()) return;
    MeshOptions o;
    o.clock = &clock;
    o.periods.baseBackoff = std::chrono::milliseconds(5);
    o.periods.maxBackoff = std::chrono::milliseconds(40);
    o.periods.watchdogTick = std::chrono::milliseconds(5);
    o.runners.loadTokens = [this] {
      std::lock_guard lock(mu);
      cliconfig::Tokens t;
      t.AccessToken = token;
      return t;
    };
    o.runners.connectionInfo = [this](const ScopePtr&, const std::string&, const std::string& tok,
                                      const std::string&) -> Result<meshForwardConn> {
      std::lock_guard lock(mu);
      fetchTokens.push_back(tok);
      changed.notify_all();
      if (fetchFails || std::count(refused.begin(), refused.end(), tok) > 0) {
        return Error::New("401 unauthorized");
      }
      return meshForwardConn{"127.0.0.1:9", 0x0A0B0C0D, std::string(32, 'k')};
    };
    o.runners.proxy = [this](const ScopePtr& scope, proxyrun::Config cfg) -> Result<void> {
      {
        std::lock_guard lock(mu);
        runs.push_back(cfg);
        changed.notify_all();
      }
      ++engineRunning;
      proxyrun::ProxyStatus st;
      st.Server.Connected = reportConnected;
      if (cfg.OnStatus) cfg.OnStatus(st);
      while (!sleepOrDone(scope, std::chrono::milliseconds(50))) {
      }
      --engineRunning;
      return {};
    };
    // No test opens a real message box either.
    withoutRealDevices(o);
    o.dialogs.error = [this](QWidget*, const std::string& text) { dialogTexts.push_back(text); };
    o.dialogs.info = [this](QWidget*, const std::string&, const std::string& text) {
      dialogTexts.push_back(text);
    };
    tweak(o);
    installMeshHooks(*ui, std::move(o));
    ui->role = "proxy";
    ui->server = "http://127.0.0.1:1";
    ui->deployments = {serverapi::Deployment{}};
    ui->deployments[0].ID = "dep_1";
    ui->selectedDep = 0;
    ui->setRelayState("idle");
  }

  virtual void tweak(MeshOptions&) {}

  void TearDown() override {
    if (ui) stopMeshTasks(*ui);
    sensormesh::SetLogger(nullptr);
    ShellFixture::TearDown();
  }

  // The frame as the link hands it over.
  sensormesh::Frame frame(const Bytes& payload) {
    return sensormesh::DecodeFrame(payload, clock.WallNanos());
  }

  std::vector<logLine> linesFrom(const std::string& src) const {
    std::vector<logLine> out;
    for (const logLine& l : ui->logsCopy()) {
      if (l.src == src) out.push_back(l);
    }
    return out;
  }

  bool waitFor(const std::function<bool()>& pred) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, std::chrono::seconds(30), pred);
  }
};

// A telemetry push from the node whose key starts a, b, c: air temperature and humidity.
inline Bytes telemetryFrom(std::uint8_t a, std::uint8_t b, std::uint8_t c, double temp = 21.5) {
  return mf::Telemetry(mf::KeyOf(a, b, c), mf::Cat({mf::LppTemp(temp), mf::LppHum(40)}));
}

}  // namespace quibo::gui::testing
