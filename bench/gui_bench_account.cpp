// Stored tokens to the deployment list on screen, with the fake cloud answering each request
// after 50 ms, against the same requests made one after another (the baseline, same run).
// Without a saved tenant the shell's start-up makes Me x3, ListDeployments and ListOrgs, two of
// them on the deployment path; with a matching saved tenant Me x2, ListDeployments, ListOrgs.
#include <QApplication>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QTemporaryDir>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <vector>

#include "gui_bench_app.h"

#include "cliconfig/context.h"
#include "quibo-gui/account/account.h"
#include "quibo-gui/kit/theme.h"
#include "quibo-gui/shell/renew.h"
#include "quibo-gui/shell/startup.h"
#include "quibo-gui/shell/ui.h"
#include "quibo-gui/shell/window.h"
#include "serverapi/client.h"
#include "support/fake_cloud_api.h"
#include "support/fake_cloud_model.h"

// In a namespace of its own: the window benchmarks compile as one unit.
namespace {
namespace gui_bench_account {

using namespace std::chrono_literals;
using namespace quibo;
constexpr int kRuns = 20;

void ensureApp() { quibo::bench::EnsureGuiApp(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One start of the shell with stored tokens: ms until the list is on screen, or -1.
double shellRun(const std::string& base, testsupport::FakeCloudModel& model, bool savedTenant) {
  cliconfig::Context c;
  c.Servers = {{"Fake", base}};
  c.ActiveServer = "Fake";
  if (savedTenant) {
    c.OrgID = "org-a";
    c.TenantID = "ten-a";
  }
  if (!cliconfig::SaveContext(c)) return -1;
  const testsupport::FakeCloudModel::Pair p = model.Mint("u-1");
  serverapi::TokenPair pair;
  pair.AccessToken = p.access;
  pair.RefreshToken = p.refresh;
  pair.AccessTokenExpiresAt = p.access_expires;
  pair.RefreshTokenExpiresAt = p.refresh_expires;
  pair.Email = "dana@example.com";
  if (!gui::persistTokens("Fake", pair)) return -1;

  std::unique_ptr<QMainWindow> win = gui::NewMainWindow();
  gui::Ui ui(qApp, win.get());
  gui::installAccount(ui);
  ui.role = "client";
  ui.server = gui::savedServer();
  ui.loadInitialState();
  win->setCentralWidget(ui.windowContent());
  ui.render();
  win->show();
  QApplication::processEvents();

  QElapsedTimer t;
  t.start();
  gui::startSignedInTasks(ui, "");
  while (ui.deployments.empty() && t.elapsed() < 20000) {
    QApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
  }
  QApplication::processEvents();
  const double ms = ui.deployments.empty() ? -1 : static_cast<double>(t.nsecsElapsed()) / 1e6;
  gui::stopAccountTasks(ui);
  return ms;
}

double sequentialRun(const std::string& base, testsupport::FakeCloudModel& model, bool savedTenant) {
  const serverapi::Client client = serverapi::New(base, model.Mint("u-1").access);
  QElapsedTimer t;
  t.start();
  const int mes = savedTenant ? 2 : 3;
  for (int i = 0; i < mes; ++i) {
    if (!client.Me(serverapi::CallContext::WithTimeout(10s))) return -1;
  }
  if (!client.ListDeployments(serverapi::CallContext::WithTimeout(10s), "ten-a")) return -1;
  if (!client.ListOrgs(serverapi::CallContext::WithTimeout(10s))) return -1;
  return static_cast<double>(t.nsecsElapsed()) / 1e6;
}

void BM_TokensToDeployments(benchmark::State& state) {
  ensureApp();
  const bool savedTenant = state.range(0) != 0;
  QTemporaryDir tmp;
  qputenv("QUIBO_CONFIG_DIR", (tmp.path() + "/cfg").toUtf8());
  qputenv("QUIBO_NO_KEYRING", "1");
  testsupport::FakeCloudAPI api;
  testsupport::FakeCloudModel model;
  model.SeedDemo();
  model.Install(api);
  api.SetReplyDelay(50ms);
  for (auto _ : state) {
    std::vector<double> shell, seq;
    for (int i = 0; i < kRuns; ++i) {
      const double s = shellRun(api.BaseURL(), model, savedTenant);
      const double b = sequentialRun(api.BaseURL(), model, savedTenant);
      if (s < 0 || b < 0) {
        state.SkipWithError("a run failed");
        return;
      }
      shell.push_back(s);
      seq.push_back(b);
    }
    state.counters["shell_ms"] = median(shell);
    state.counters["sequential_ms"] = median(seq);
    state.counters["ratio"] = median(shell) / median(seq);
  }
}


BENCHMARK(BM_TokensToDeployments)->Arg(0)->Arg(1)->ArgNames({"saved_tenant"})->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace gui_bench_account
}  // namespace
