#pragma once

// The engines' log as the scenarios read it: its last lines for a failure message, and how many
// lines start with a text.

#include <string>

#include "clilog/clilog.h"

namespace quibo::scenarios {

inline std::string Tail(const clilog::CaptureSink& log, std::size_t n = 40) {
  const auto m = log.Messages();
  std::string out;
  for (std::size_t i = m.size() > n ? m.size() - n : 0; i < m.size(); ++i) out += m[i] + "\n";
  return out;
}

inline int Count(const clilog::CaptureSink& log, const std::string& prefix) {
  int n = 0;
  for (const auto& l : log.Messages()) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

}  // namespace quibo::scenarios
