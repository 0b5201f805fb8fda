/*
 * Fills the version constants from macros the build may define, each with its own fallback, and
 * joins them into one line of text.
 */
#include "version/version.h"

#ifndef QUIBO_VERSION
#define QUIBO_VERSION "dev"
#endif
#ifndef QUIBO_BUILD_TIME
#define QUIBO_BUILD_TIME "unknown"
#endif
#ifndef QUIBO_GIT_COMMIT
#define QUIBO_GIT_COMMIT "unknown"
#endif

namespace quibo::version {

const char* const Version = QUIBO_VERSION;
const char* const BuildTime = QUIBO_BUILD_TIME;
const char* const GitCommit = QUIBO_GIT_COMMIT;

std::string Full() {
  return std::string(Version) + " (built " + BuildTime + ", commit " + GitCommit + ")";
}

}  // namespace quibo::version
