#pragma once

// The process-wide line logger and its printf-style formatter.
//
// Every line is "yyyy/mm/dd hh:mm:ss.uuuuuu message" in local time (the console parses this stamp).
// Lines are written whole from any thread. The output is replaceable; CaptureSink collects lines
// for tests.
//
// Repeats of an identical line are collapsed before the output (see repeats.h): the output (the
// run log and the console, or standard error) gets the first verbatim and then at most one count
// line a second, "... (×60 in the last second)". Lines of one kind (one format text, different
// arguments) are capped the same way (see kinds.h): a few a second are written, the first always,
// and one line a second counts the rest, "... … and 1,204 more like it in the last second".
// CaptureSink sees every line as logged.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "clilog/format.h"
#include "clilog/repeats.h"

namespace quibo::clilog {

// Extra lines through Vlogf are printed only when this is true. Nothing in the program sets it.
extern std::atomic<bool> Verbose;

// Receives one line at a time, stamp included, without the trailing newline.
using Output = std::function<void(std::string_view line)>;

// Replaces the output and returns the previous one; an empty Output restores standard error.
// Counts of collapsed repeats still pending are written to the previous output first, so an
// output that passes lines on to another must keep that one until SetOutput has returned.
Output SetOutput(Output out);

// The clock of the stamps and of the repeat windows; nullptr restores the system clock. Returns
// the previous one. The clock must outlive its use.
const Clock* SetClock(const Clock* clock);

// Collapsing of repeats on (the default) or off; returns the previous setting. Off, every line
// reaches the output as logged: for a test that reacts to each line through an output. Turning
// it off writes the counts still pending first.
bool CollapseRepeats(bool on);

// Replaces the windows and budgets of the collapse (the counts still pending are written first)
// and returns the previous ones.
RepeatsConfig SetRepeatsConfig(RepeatsConfig cfg);

// Writes the count lines of repeats whose second is over: a burst that ended with nothing logged
// since. The program calls it a few times a second; lines logged meanwhile do the same.
void TickRepeats();

// Writes every count still pending now and starts afresh (the next occurrence of each line is
// written verbatim). For the end of a run and of the process.
void FlushRepeats();

// Writes one line: the stamp, a blank, then msg (a trailing newline in msg is dropped). Control
// bytes inside msg are escaped (\n, \r, \t, \xNN), so one call always gives one line.
// A line of its own kind: only its identical repeats are collapsed.
void Log(std::string_view msg);

// Like Log, as a line of the given kind: lines of one kind beyond the budget of a second are
// counted instead of written. Logf passes its format text; an empty kind is Log.
void LogOf(std::string_view kind, std::string_view msg);

template <typename... A>
void Logf(std::string_view fmt, const A&... args) {
  LogOf(fmt, Sprintf(fmt, {Arg(args)...}));
}

// Like Logf when Verbose is on; formats nothing when it is off.
template <typename... A>
void Vlogf(std::string_view fmt, const A&... args) {
  if (!Verbose.load(std::memory_order_relaxed)) return;
  LogOf(fmt, Sprintf(fmt, {Arg(args)...}));
}

// The stamp of a wall time (nanoseconds since the epoch) in local time: "2026/12/15 20:14:36.123456".
std::string Stamp(std::int64_t wall_nanos);

// Collects every line logged while it lives, as logged (repeats are not collapsed here); the
// output gets nothing meanwhile and the previous one is restored at destruction. Of nested sinks,
// the newest collects.
class CaptureSink {
 public:
  CaptureSink();
  ~CaptureSink();
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;

  std::vector<std::string> Lines() const;     // whole lines, stamp included
  std::vector<std::string> Messages() const;  // the same lines without the stamp
  void Clear();

  struct state;  // the logger's own

 private:
  state* s_;
  Output prev_;
};

// Logs a warning that may repeat on its first and every 100th occurrence.
class RateLimitedCounter {
 public:
  explicit RateLimitedCounter(std::uint64_t every = 100) : every_(every) {}
  // Counts one occurrence; true when this one should be logged.
  bool Tick() {
    std::uint64_t n = count_.fetch_add(1, std::memory_order_relaxed) + 1;
    return n == 1 || n % every_ == 0;
  }
  std::uint64_t Count() const { return count_.load(std::memory_order_relaxed); }

 private:
  std::uint64_t every_;
  std::atomic<std::uint64_t> count_{0};
};

}  // namespace quibo::clilog
