#pragma once

// "host:port" texts as the engines receive them from configuration.

#include <cstdint>
#include <optional>
#include <string>

namespace quibo {

// Splits "host:port", "[v6]:port" or ":port". False when there is no port part or the host holds
// a colon without brackets.
bool SplitHostPort(const std::string& addr, std::string& host, std::string& port);

// A port text of decimal digits only, 1 to 65535.
std::optional<std::uint16_t> ParsePort(const std::string& port);

// "host:port", with the host in square brackets when it contains a colon.
std::string JoinHostPort(const std::string& host, const std::string& port);

}  // namespace quibo
