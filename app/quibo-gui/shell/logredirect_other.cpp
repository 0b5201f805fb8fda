/*
 * Implements the log and pipe steps with POSIX descriptor calls. Redirection uses dup2 onto
 * descriptors 1 and 2, so the descriptor or stream passed in stays open and remains the caller's
 * to close. The C stream is flushed before each switch, so text already buffered goes to the old
 * target. Reads and writes interrupted by a signal are retried instead of being reported as
 * failures.
 */
#ifndef _WIN32

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "quibo-gui/shell/logredirect.h"

namespace quibo::gui::detail {
namespace {

Error errnoError(const char* what) {
  return Error::New(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

std::FILE* createLogFile(const std::string& utf8Path, bool exclusive) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
  // Private: the log holds the user's e-mail address.
  const int fd = ::open(utf8Path.c_str(), flags, 0600);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "wb");
  // On success the stream owns the descriptor; when fdopen fails nothing does, so it is closed
  // here.
  if (f == nullptr) ::close(fd);
  return f;
}

Result<void> pointStderrAt(std::FILE* f) {
  int target = f != nullptr ? ::fileno(f) : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (target < 0) return errnoError("open /dev/null");
  std::fflush(stderr);
  const int rc = ::dup2(target, STDERR_FILENO);
  // close may overwrite errno, and the message below has to report why dup2 failed.
  const int saved = errno;
  if (f == nullptr) ::close(target);
  errno = saved;
  if (rc < 0) return errnoError("dup2");
  return {};
}

Result<PipeFds> makePipe() {
  int fds[2];
  if (::pipe(fds) != 0) return errnoError("pipe");
  // Children started later must not hold the pipe open.
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return PipeFds{fds[0], fds[1]};
}

Result<void> pointStdoutAt(int fd) {
  std::fflush(stdout);
  if (::dup2(fd, STDOUT_FILENO) < 0) return errnoError("dup2");
  // A pipe would make the C stream fully buffered; keep whole lines moving.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return {};
}

long long readFd(int fd, char* buf, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd, buf, n);
    if (got < 0 && errno == EINTR) continue;
    return got;
  }
}

bool writeFd(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t put = ::write(fd, data, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write may take only part: with 4 of 10 bytes taken, data moves on by 4 and 6 remain.
    data += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

void closeFd(int fd) { ::close(fd); }

void ignoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace quibo::gui::detail

#endif  // !_WIN32
