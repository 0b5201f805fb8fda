#pragma once

// Collapses repeats of one log line. The first occurrence is written as it is; later ones inside
// the same window (a second) are only counted, and when the window is over one line carries the
// count: "<text> (×60 in the last second)". A burst that goes on gives one count line a window;
// a window without repeats ends the burst, and the next occurrence is written verbatim again.
//
// Lines are matched by a key; the line logger passes the whole line (its level, source tag and
// text) as both key and text.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"

namespace quibo::clilog {

struct RepeatsConfig {
  std::chrono::nanoseconds window = std::chrono::seconds(1);
  // Distinct lines followed at once; a new one beyond it retires the one followed the longest
  // (its count written first), so memory stays bounded whatever is logged. The same bound holds
  // for the kinds of kinds.h.
  std::size_t max_tracked = 256;
  // Lines of one kind written per window; the rest are counted (kinds.h). 0: no limit.
  std::size_t kind_budget = 10;
};

// The count line for n repeats of text that were not written.
std::string RepeatLine(std::string_view text, std::uint64_t n);

// Not thread-safe: the line logger calls it under its own lock.
class Repeats {
 public:
  explicit Repeats(RepeatsConfig cfg = {});

  // One logged line: appends to out what is to be written now, in order: the count lines whose
  // window is over, then text itself unless it is a repeat inside its window.
  void Offer(std::string_view key, std::string_view text, Clock::Steady now,
             std::vector<std::string>& out);
  // The two halves of Offer, for a caller that may leave a new line out: Counted appends the
  // count lines whose window is over and counts the line when it repeats one followed (true);
  // Add follows a new line and appends its text.
  bool Counted(std::string_view key, Clock::Steady now, std::vector<std::string>& out);
  void Add(std::string_view key, std::string_view text, Clock::Steady now,
           std::vector<std::string>& out);
  // Appends the count lines whose window is over (a burst that ended, or a second of one that
  // goes on) and forgets the lines whose window passed without repeats.
  void Due(Clock::Steady now, std::vector<std::string>& out);
  // Appends every count still pending and forgets every line: nothing counted is lost when the
  // output closes, and the next occurrence of each line is written verbatim.
  void Flush(std::vector<std::string>& out);

  std::size_t Tracked() const { return lines_.size(); }

 private:
  struct entry {
    std::string text;           // as first written
    Clock::Steady window_start;
    std::uint64_t repeats = 0;  // counted, not written, in the current window
    std::uint64_t order = 0;    // first-seen order, so count lines come out in a stable order
  };
  struct keyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using table = std::unordered_map<std::string, entry, keyHash, std::equal_to<>>;

  void retireOldest(std::vector<std::string>& out);
  void recomputeNextDue();

  RepeatsConfig cfg_;
  table lines_;
  std::uint64_t next_order_ = 0;
  Clock::Steady next_due_ = Clock::Steady::max();  // earliest window end among lines_
};

}  // namespace quibo::clilog
