/*
 * Limits how many lines of one kind are written per window and turns the surplus into a count
 * line. Offer first lets Due close the windows that are over, then looks the kind up and either
 * admits the line or counts it. The counters live in kinds_, and next_due_ holds the earliest
 * window end, so a call before it skips the scan. Flush reports the counts still open and empties
 * the table.
 */
#include "clilog/kinds.h"

#include <algorithm>

namespace quibo::clilog {

std::string GroupedCount(std::uint64_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits left, this one included, form whole groups of three: 1204
    // gets it at i = 1, with 3 left.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string KindLine(std::string_view text, std::uint64_t n) {
  std::string line(text);
  line += " \xE2\x80\xA6 and ";  // U+2026 HORIZONTAL ELLIPSIS
  line += GroupedCount(n);
  line += " more like it in the last second";
  return line;
}

Kinds::Kinds(RepeatsConfig cfg) : cfg_(cfg) {
  if (cfg_.max_tracked == 0) cfg_.max_tracked = 1;
}

bool Kinds::Offer(std::string_view kind, std::string_view text, Clock::Steady now,
                  std::vector<std::string>& out) {
  if (now >= next_due_) Due(now, out);
  if (cfg_.kind_budget == 0) return true;
  auto it = kinds_.find(kind);
  if (it == kinds_.end()) {
    if (kinds_.size() >= cfg_.max_tracked) retireOldest(out);
    kinds_.emplace(std::string(kind), entry{std::string(text), now, 1, 0, next_order_++});
    // A new entry can only bring the earliest end forward, so no rescan is needed.
    next_due_ = std::min(next_due_, now + cfg_.window);
    return true;
  }
  entry& e = it->second;
  if (e.written < cfg_.kind_budget) {
    ++e.written;
    e.sample.assign(text);
    return true;
  }
  ++e.left_out;
  return false;
}

void Kinds::Due(Clock::Steady now, std::vector<std::string>& out) {
  // Erasing one element of an unordered_map leaves iterators to the others valid, so the list
  // survives the erasures below.
  std::vector<table::iterator> due;
  for (auto it = kinds_.begin(); it != kinds_.end(); ++it) {
    if (now >= it->second.window_start + cfg_.window) due.push_back(it);
  }
  std::sort(due.begin(), due.end(),
            [](const auto& a, const auto& b) { return a->second.order < b->second.order; });
  for (auto it : due) {
    entry& e = it->second;
    if (e.left_out == 0) {
      kinds_.erase(it);  // within its budget: nothing to tell, and the next window starts afresh
      continue;
    }
    out.push_back(KindLine(e.sample, e.left_out));
    e.written = 0;
    e.left_out = 0;
    // The new window runs from now, not from the old end: opened at 0 s and closed late at 1.4 s,
    // it is next due at 2.4 s.
    e.window_start = now;
  }
  recomputeNextDue();
}

void Kinds::Flush(std::vector<std::string>& out) {
  std::vector<const entry*> pending;
  for (const auto& [key, e] : kinds_) {
    if (e.left_out > 0) pending.push_back(&e);
  }
  std::sort(pending.begin(), pending.end(),
            [](const entry* a, const entry* b) { return a->order < b->order; });
  for (const entry* e : pending) out.push_back(KindLine(e->sample, e->left_out));
  kinds_.clear();
  next_due_ = Clock::Steady::max();
}

void Kinds::retireOldest(std::vector<std::string>& out) {
  auto oldest = kinds_.begin();
  for (auto it = kinds_.begin(); it != kinds_.end(); ++it) {
    // Renewing a window leaves order alone, so the kind first seen earliest goes, even if it is
    // still busy.
    if (it->second.order < oldest->second.order) oldest = it;
  }
  if (oldest == kinds_.end()) return;
  if (oldest->second.left_out > 0) out.push_back(KindLine(oldest->second.sample, oldest->second.left_out));
  kinds_.erase(oldest);
  recomputeNextDue();
}

void Kinds::recomputeNextDue() {
  next_due_ = Clock::Steady::max();
  for (const auto& [key, e] : kinds_) next_due_ = std::min(next_due_, e.window_start + cfg_.window);
}

}  // namespace quibo::clilog
