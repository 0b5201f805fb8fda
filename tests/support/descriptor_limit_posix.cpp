/*
 * Fills the process's descriptor table by lowering the soft limit and opening /dev/null until that
 * fails, and connects a TCP socket that was made earlier. The order is Open, then Exhaust, then
 * Connect, because connect needs no new descriptor while socket does.
 */
#ifndef _WIN32

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/descriptor_limit.h"

namespace quibo::testsupport {

bool DescriptorExhaustion::Exhaust(int spare) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    why_ = "getrlimit failed";
    return false;
  }
  // The highest descriptor in use decides how low the limit may go.
  int highest = -1;
  // Bounds the scan when the limit is huge or unlimited.
  const int top = lim.rlim_cur > 65536 ? 65536 : static_cast<int>(lim.rlim_cur);
  for (int fd = 0; fd < top; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) highest = fd;
  }
  oldSoft_ = lim.rlim_cur;
  rlimit low = lim;
  // The limit is one more than the highest number allowed. With 0, 1, 2 and 7 open it becomes 8,
  // and the loop below takes 3 to 6.
  low.rlim_cur = static_cast<rlim_t>(highest + 1);
  if (::setrlimit(RLIMIT_NOFILE, &low) != 0) {
    why_ = "setrlimit failed";
    return false;
  }
  lowered_ = true;
  // Fill the holes below the limit: from now on every new descriptor fails with EMFILE.
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    held_.push_back(fd);
  }
  for (; spare > 0 && !held_.empty(); --spare) {
    ::close(held_.back());
    held_.pop_back();
  }
  return true;
}

void DescriptorExhaustion::Release() {
  for (int fd : held_) ::close(fd);
  held_.clear();
  if (lowered_) {
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    // Only the soft limit was lowered, so raising it again up to the hard limit needs no
    // privilege.
    lim.rlim_cur = static_cast<rlim_t>(oldSoft_);
    ::setrlimit(RLIMIT_NOFILE, &lim);
    lowered_ = false;
  }
}

bool HeldTCPConnection::Open() {
  Close();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    why_ = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool HeldTCPConnection::Connect(std::uint16_t port) {
  if (fd_ < 0) {
    why_ = "no socket";
    return false;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A non-blocking connect usually reports EINPROGRESS, so true means started, not yet
  // established.
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 &&
      errno != EINPROGRESS) {
    why_ = std::string("connect: ") + std::strerror(errno);
    return false;
  }
  return true;
}

void HeldTCPConnection::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace quibo::testsupport

#endif
