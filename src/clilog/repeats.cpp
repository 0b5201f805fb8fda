/*
 * Writes a line once and counts its repeats until the window ends. Offer is Counted followed, for
 * a line not being followed, by Add. Due closes finished windows, either reporting and renewing an
 * entry or forgetting it, while retireOldest keeps lines_ within max_tracked. Whatever removes
 * entries also resets next_due_, which guards the scan in Counted.
 */
#include "clilog/repeats.h"

#include <algorithm>

namespace quibo::clilog {

std::string RepeatLine(std::string_view text, std::uint64_t n) {
  std::string line(text);
  line += " (\xC3\x97";  // U+00D7 MULTIPLICATION SIGN
  line += std::to_string(n);
  line += " in the last second)";
  return line;
}

Repeats::Repeats(RepeatsConfig cfg) : cfg_(cfg) {
  if (cfg_.max_tracked == 0) cfg_.max_tracked = 1;
}

void Repeats::Offer(std::string_view key, std::string_view text, Clock::Steady now,
                    std::vector<std::string>& out) {
  if (!Counted(key, now, out)) Add(key, text, now, out);
}

bool Repeats::Counted(std::string_view key, Clock::Steady now, std::vector<std::string>& out) {
  // Must run before the lookup, as it may erase this very key: a line last seen in a window
  // without repeats is then new again and gets written.
  if (now >= next_due_) Due(now, out);
  auto it = lines_.find(key);
  if (it == lines_.end()) return false;
  // Due() has retired every window that is over, so this one is still open.
  ++it->second.repeats;
  return true;
}

// Expects a key that Counted has just refused. For a key still followed, emplace would keep the
// old entry although text had been appended.
void Repeats::Add(std::string_view key, std::string_view text, Clock::Steady now,
                  std::vector<std::string>& out) {
  // Runs before text is appended, so the retired line's count comes out ahead of the new line.
  if (lines_.size() >= cfg_.max_tracked) retireOldest(out);
  out.emplace_back(text);
  lines_.emplace(std::string(key), entry{std::string(text), now, 0, next_order_++});
  next_due_ = std::min(next_due_, now + cfg_.window);
}

void Repeats::Due(Clock::Steady now, std::vector<std::string>& out) {
  std::vector<table::iterator> due;
  for (auto it = lines_.begin(); it != lines_.end(); ++it) {
    if (now >= it->second.window_start + cfg_.window) due.push_back(it);
  }
  std::sort(due.begin(), due.end(),
            [](const auto& a, const auto& b) { return a->second.order < b->second.order; });
  for (auto it : due) {
    entry& e = it->second;
    if (e.repeats == 0) {
      lines_.erase(it);  // a quiet window ends the burst
      continue;
    }
    // A line written at 0 s and repeated 60 times gives ×60 once 1 s is reached; with no further
    // repeat, the next window's end erases the entry.
    out.push_back(RepeatLine(e.text, e.repeats));
    e.repeats = 0;
    e.window_start = now;
  }
  recomputeNextDue();
}

void Repeats::Flush(std::vector<std::string>& out) {
  std::vector<const entry*> pending;
  for (const auto& [key, e] : lines_) {
    if (e.repeats > 0) pending.push_back(&e);
  }
  std::sort(pending.begin(), pending.end(),
            [](const entry* a, const entry* b) { return a->order < b->order; });
  // The pointers refer into lines_, so it may only be cleared after this loop.
  for (const entry* e : pending) out.push_back(RepeatLine(e->text, e->repeats));
  lines_.clear();
  next_due_ = Clock::Steady::max();
}

void Repeats::retireOldest(std::vector<std::string>& out) {
  auto oldest = lines_.begin();
  for (auto it = lines_.begin(); it != lines_.end(); ++it) {
    if (it->second.order < oldest->second.order) oldest = it;
  }
  if (oldest == lines_.end()) return;
  if (oldest->second.repeats > 0) out.push_back(RepeatLine(oldest->second.text, oldest->second.repeats));
  lines_.erase(oldest);
  recomputeNextDue();
}

void Repeats::recomputeNextDue() {
  next_due_ = Clock::Steady::max();
  for (const auto& [key, e] : lines_) next_due_ = std::min(next_due_, e.window_start + cfg_.window);
}

}  // namespace quibo::clilog
