#pragma once

// The "Local Sim" tab on a shown window, with emitters a test controls and a loopback receiver
// standing in for the client's MAVLink endpoint.

#include <QLabel>
#include <QUdpSocket>
#include <condition_variable>
#include <cstring>
#include <map>
#include <set>
#include <mutex>
#include <vector>

#include "clilog/clilog.h"
#include "quibo-gui/sim/sim.h"
#include "shell_fixture.h"
#include "support/mavlink_frames.h"
#include "support/tools.h"
#include "support/udp_peer.h"

namespace quibo::gui::testing {

// An emitter that runs until its scope ends or the test lets a run return, with the result the
// test chose. Runs are numbered from 1 in the order they started.
class fakeEmitter {
 public:
  EmitterRun Run() {
    return [this](const ScopePtr& scope, const LocalEndpoints& ep,
                  const EmitterReport& report) -> Result<void> {
      int n = 0;
      {
        std::lock_guard lock(mu_);
        scopes_.push_back(scope);
        endpoints_.push_back(ep);
        reports_.push_back(report);
        n = static_cast<int>(scopes_.size());
      }
      cv_.notify_all();
      const Scope::HookID id = scope->OnCancelAnyThread([this] {
        std::lock_guard lock(mu_);
        cv_.notify_all();
      });
      Result<void> out;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] {
          return (scope->Cancelled() && held_.count(n) == 0) || released_.count(n) != 0;
        });
        if (released_.count(n) != 0) out = released_[n];
        ++returned_;
      }
      if (id != 0) scope->RemoveHook(id);
      cv_.notify_all();
      return out;
    };
  }
  // Lets run n (from 1) return with r, cancelled or not.
  void Release(int n, Result<void> r = {}) {
    std::lock_guard lock(mu_);
    released_.emplace(n, std::move(r));
    cv_.notify_all();
  }
  // Run n (from 1) reports why it does not work right now (empty: it works again).
  void Report(int n, const std::string& why) {
    EmitterReport r;
    {
      std::lock_guard lock(mu_);
      r = reports_.at(static_cast<std::size_t>(n - 1));
    }
    r(why);
  }
  // Run n (from 1) returns only when released, cancelled or not.
  void Hold(int n) {
    std::lock_guard lock(mu_);
    held_.insert(n);
  }
  int Started() {
    std::lock_guard lock(mu_);
    return static_cast<int>(scopes_.size());
  }
  int Returned() {
    std::lock_guard lock(mu_);
    return returned_;
  }
  bool Cancelled(int n) {
    std::lock_guard lock(mu_);
    return n >= 1 && n <= static_cast<int>(scopes_.size()) && scopes_[n - 1]->Cancelled();
  }
  LocalEndpoints Endpoints(int n) {
    std::lock_guard lock(mu_);
    return endpoints_.at(static_cast<std::size_t>(n - 1));
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ScopePtr> scopes_;
  std::vector<LocalEndpoints> endpoints_;
  std::vector<EmitterReport> reports_;
  std::map<int, Result<void>> released_;
  std::set<int> held_;
  int returned_ = 0;
};

// A MAVLink 2 frame as the receiver decodes it, with its own reading of the layout.
struct mavFrame {
  std::uint8_t seq = 0, sys = 0, comp = 0;
  std::uint32_t msgid = 0;
  Bytes payload;
  bool crcOK = false;

  std::int16_t i16(std::size_t at) const {
    return static_cast<std::int16_t>(payload[at] | (payload[at + 1] << 8));
  }
  float f32(std::size_t at) const {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | payload[at + static_cast<std::size_t>(i)];
    float f;
    std::memcpy(&f, &v, 4);
    return f;
  }
  // MANUAL_CONTROL: x, y, z, r, buttons, target.
  std::vector<int> manual() const { return {i16(0), i16(2), i16(4), i16(6), i16(8), payload[10]}; }
  // COMMAND_LONG: p1..p4, command, target system, target component.
  std::vector<float> commandLong() const {
    return {f32(0), f32(4), f32(8), f32(12), static_cast<float>(payload[28] | (payload[29] << 8)),
            static_cast<float>(payload[30]), static_cast<float>(payload[31])};
  }
};

mavFrame decodeMav(const Bytes& b);

struct SimFixture : ShellFixture {
  fakeEmitter camera, telemetry, videofeed;
  clilog::CaptureSink logs;
  std::unique_ptr<testsupport::UDPPeer> gcs;  // where the pads send

  void SetUp() override {
    ShellFixture::SetUp();
    if (HasFatalFailure()) return;
    gcs = std::make_unique<testsupport::UDPPeer>();
    ASSERT_TRUE(gcs->Bound());
    ui->endpoints.clientMavlinkListen = "127.0.0.1:" + std::to_string(gcs->Port());
  }

  void install(SimOptions opts) { installSim(*ui, std::move(opts)); }
  void installFakes() {
    install({camera.Run(), telemetry.Run(), videofeed.Run()});
  }

  // The shell on the "sim" tab, tall enough that the whole column shows.
  void showSim() {
    signedIn("client");
    ui->tabKey = "sim";
    showWindow();
    win->resize(1398, 1500);
    settle();
  }

  void TearDown() override {
    if (ui) stopSimTasks(*ui);
    ShellFixture::TearDown();
  }

  QString footerWord() const {
    auto* l = find<QLabel>(QStringLiteral("simFooterState"));
    return l ? l->text() : QString();
  }
  // The label of an emitter's chip ("Start" or "Stop").
  QString chipLabel(const char* run) const {
    QWidget* chip = find(QStringLiteral("simChip-") + QString::fromLatin1(run));
    if (!chip) return {};
    for (QLabel* l : chip->findChildren<QLabel*>()) return l->text();
    return {};
  }
  void tap(const QString& name) {
    QWidget* w = find(name);
    ASSERT_NE(w, nullptr) << name.toStdString();
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
    settle();
  }
  bool eventually(const std::function<bool()>& pred, int ms = 20000) {
    return testsupport::WaitUntil(pred, ms);
  }
  std::vector<mavFrame> received() const {
    std::vector<mavFrame> out;
    for (const auto& d : gcs->Got()) out.push_back(decodeMav(d.bytes));
    return out;
  }
  bool logged(const std::string& msg) const {
    for (const std::string& m : logs.Messages()) {
      if (m == msg) return true;
    }
    return false;
  }
};

}  // namespace quibo::gui::testing
