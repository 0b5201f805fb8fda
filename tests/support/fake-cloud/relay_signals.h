#pragma once

// Restarting fake-cloud's relay from outside while it runs, on the same ports: SIGUSR1 calls
// down, SIGUSR2 calls up. The signal handler only writes a byte to a pipe; the calls run on the
// calling thread's event loop (a QSocketNotifier on the pipe). Two signals sent back to back may
// be caught by two threads and come out in either order.

#include <functional>

namespace quibo::testsupport {

// Needs a QCoreApplication. False where there are no such signals (Windows) or no pipe.
bool WatchRelaySignals(std::function<void()> down, std::function<void()> up);

}  // namespace quibo::testsupport
