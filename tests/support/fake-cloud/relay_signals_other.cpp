// Where there are no POSIX signals the relay is not restarted by signal.
#include "support/fake-cloud/relay_signals.h"

namespace quibo::testsupport {

bool WatchRelaySignals(std::function<void()>, std::function<void()>) { return false; }

}  // namespace quibo::testsupport
