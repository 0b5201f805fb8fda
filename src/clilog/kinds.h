#pragma once

// Caps the lines of one kind: lines made from the same format text (and source) with different
// arguments, such as one line per sender address. Within a window (a second) the first
// `kind_budget` lines of a kind are written; the rest are only counted, and when the window is
// over one line says how many were left out: "<text> … and 1,204 more like it in the last
// second", where <text> is the kind's last line written. A burst that goes on gets the budget
// again each window and one count line a window; a window without a line left out ends it.
//
// The line logger runs this after the collapse of identical lines (repeats.h): a repeat of a
// line that was written is counted there and never here, and a line left out here is not
// followed there, so every line is counted exactly once.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "clilog/repeats.h"

namespace quibo::clilog {

// The count line for n lines like text that were left out.
std::string KindLine(std::string_view text, std::uint64_t n);
// n with its thousands grouped by commas: "1,204".
std::string GroupedCount(std::uint64_t n);

// Not thread-safe: the line logger calls it under its own lock.
class Kinds {
 public:
  explicit Kinds(RepeatsConfig cfg = {});

  // One line of a kind: appends the count lines whose window is over to out, then returns true
  // when the line is to be written (the caller writes it) and false when it was counted. With
  // a budget of 0 every line is written.
  bool Offer(std::string_view kind, std::string_view text, Clock::Steady now,
             std::vector<std::string>& out);
  // Appends the count lines whose window is over and forgets the kinds that left nothing out.
  void Due(Clock::Steady now, std::vector<std::string>& out);
  // Appends every count still pending and forgets every kind.
  void Flush(std::vector<std::string>& out);

  std::size_t Tracked() const { return kinds_.size(); }
  Clock::Steady NextDue() const { return next_due_; }

 private:
  struct entry {
    std::string sample;  // the last line of the kind written
    Clock::Steady window_start;
    std::uint64_t written = 0;   // in the current window
    std::uint64_t left_out = 0;  // in the current window
    std::uint64_t order = 0;     // first-seen order, so count lines come out in a stable order
  };
  struct keyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using table = std::unordered_map<std::string, entry, keyHash, std::equal_to<>>;

  void retireOldest(std::vector<std::string>& out);
  void recomputeNextDue();

  RepeatsConfig cfg_;
  table kinds_;
  std::uint64_t next_order_ = 0;
  Clock::Steady next_due_ = Clock::Steady::max();
};

}  // namespace quibo::clilog
