#pragma once

#include <string>

namespace quibo::version {

// Set when the program is built; "dev", "unknown" and "unknown" when the build sets nothing.
extern const char* const Version;
extern const char* const BuildTime;
extern const char* const GitCommit;

// "<Version> (built <BuildTime>, commit <GitCommit>)"
std::string Full();

}  // namespace quibo::version
