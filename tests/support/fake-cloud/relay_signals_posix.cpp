/*
 * Turns SIGUSR1 and SIGUSR2 into calls of down and up on the Qt event loop, carried as single
 * bytes through a pipe.
 */
#include "support/fake-cloud/relay_signals.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace quibo::testsupport {
namespace {

int wakeFds[2] = {-1, -1};

void onSignal(int sig) {
  // The signal may land between a failed call and its errno check, so write must not leave its own
  // value there.
  const int saved = errno;
  const char c = sig == SIGUSR1 ? 'd' : 'u';
  [[maybe_unused]] const ssize_t n = ::write(wakeFds[1], &c, 1);
  errno = saved;
}

}  // namespace

bool WatchRelaySignals(std::function<void()> down, std::function<void()> up) {
  if (wakeFds[0] >= 0 || ::pipe(wakeFds) != 0) return false;
  // Non-blocking at both ends: a full pipe cannot stall the handler, and the read loop below ends
  // once the pipe is empty.
  for (int fd : wakeFds) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  auto* notifier = new QSocketNotifier(wakeFds[0], QSocketNotifier::Read, QCoreApplication::instance());
  QObject::connect(notifier, &QSocketNotifier::activated, [down = std::move(down), up = std::move(up)] {
    char buf[64];
    ssize_t n;
    while ((n = ::read(wakeFds[0], buf, sizeof buf)) > 0) {
      for (ssize_t i = 0; i < n; ++i) (buf[i] == 'd' ? down : up)();
    }
  });
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  return ::sigaction(SIGUSR1, &sa, nullptr) == 0 && ::sigaction(SIGUSR2, &sa, nullptr) == 0;
}

}  // namespace quibo::testsupport
