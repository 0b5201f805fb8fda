#pragma once

// The mesh link's log sink: (level, source, message). Levels "debug", "info", "warn"; sources
// "link", "poll", "ble". Nothing is formatted while no sink is installed.

#include <functional>
#include <string>
#include <string_view>

#include "clilog/format.h"

namespace quibo::sensormesh {

using LogFunc = std::function<void(const std::string& level, const std::string& source,
                                   const std::string& message)>;

// Installs the sink, replacing any earlier one; an empty LogFunc removes it.
void SetLogger(LogFunc sink);

namespace detail {
bool haveLogger();
void emitLog(std::string_view level, std::string_view source, std::string message);
}  // namespace detail

template <typename... A>
void Tlog(std::string_view level, std::string_view source, std::string_view fmt, const A&... args) {
  if (!detail::haveLogger()) return;
  detail::emitLog(level, source, clilog::Format(fmt, args...));
}
template <typename... A>
void tlog(std::string_view level, std::string_view source, std::string_view fmt, const A&... args) {
  Tlog(level, source, fmt, args...);
}

}  // namespace quibo::sensormesh
