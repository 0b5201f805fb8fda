// The line logger's cost per line, through Logf to an output that keeps nothing (the run log's
// write is the same for every form and is left out).
//
//   written line, no kind budget:  a line that is written, lines of one kind not limited
//                                  (kind_budget 0: the identical-line collapse alone, the path
//                                  of the logger before kinds)
//   written line:                  the same lines, with the kind budget of the program
//   collapsed repeat:              the same line again within its second (counted, not written)
//   collapsed alike:               a new line of a kind over its budget (counted, not written)
//
// The logger before kinds also formatted each stamp's date and time afresh; the same written-line
// loop linked against that logger's library is its figure beside these.
//
// The written forms advance the logger's clock 200 ms a line, so each kind stays within its
// budget and every line is written; the collapsed forms keep it still. Items are lines.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "clilog/clilog.h"

namespace {

using namespace quibo;

const char* const kFormat = "MAVLink: GCS address updated from %s to %s";

std::vector<std::string> Addresses() {
  std::vector<std::string> v;
  for (int i = 0; i < 1024; ++i) v.push_back("127.0.0.1:" + std::to_string(40000 + i));
  return v;
}

// The logger set up for one benchmark, put back afterwards.
struct LoggerUnderTest {
  explicit LoggerUnderTest(std::size_t budget) {
    prevClock = clilog::SetClock(&clock);
    prevOut = clilog::SetOutput([this](std::string_view line) { bytes += line.size(); });
    clilog::RepeatsConfig cfg;
    cfg.kind_budget = budget;
    prevCfg = clilog::SetRepeatsConfig(cfg);
  }
  ~LoggerUnderTest() {
    clilog::SetRepeatsConfig(prevCfg);
    clilog::SetOutput(std::move(prevOut));
    clilog::SetClock(prevClock);
  }
  FakeClock clock;
  const Clock* prevClock = nullptr;
  clilog::Output prevOut;
  clilog::RepeatsConfig prevCfg;
  std::size_t bytes = 0;
};

void writtenLines(benchmark::State& state, std::size_t budget) {
  const std::vector<std::string> addr = Addresses();
  LoggerUnderTest l(budget);
  std::size_t i = 0;
  for (auto _ : state) {
    clilog::Logf(kFormat, addr[i % addr.size()], addr[(i + 1) % addr.size()]);
    l.clock.Advance(std::chrono::milliseconds(200));
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes_out_per_line"] =
      benchmark::Counter(static_cast<double>(l.bytes) / static_cast<double>(state.iterations()));
}

void BM_WrittenLineNoKindBudget(benchmark::State& state) { writtenLines(state, 0); }
BENCHMARK(BM_WrittenLineNoKindBudget);

void BM_WrittenLine(benchmark::State& state) {
  writtenLines(state, clilog::RepeatsConfig{}.kind_budget);
}
BENCHMARK(BM_WrittenLine);

void BM_CollapsedRepeat(benchmark::State& state) {
  LoggerUnderTest l(clilog::RepeatsConfig{}.kind_budget);
  for (auto _ : state) clilog::Logf(kFormat, "127.0.0.1:40000", "127.0.0.1:40001");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CollapsedRepeat);

void BM_CollapsedAlike(benchmark::State& state) {
  const std::vector<std::string> addr = Addresses();
  LoggerUnderTest l(clilog::RepeatsConfig{}.kind_budget);
  std::size_t i = 0;
  for (auto _ : state) {
    clilog::Logf(kFormat, addr[i % addr.size()], addr[(i + 7) % addr.size()]);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CollapsedAlike);

}  // namespace
