/*
 * Sends a batch's gathered datagrams on platforms other than Windows. sendGathered points one
 * iovec at each committed stretch of the room, without copying, and passes them to sendmmsg on
 * Linux or singly to send elsewhere. Flush checks the socket before the call and resets the counts
 * after it.
 */
#ifndef _WIN32

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>

#include "base/udp_send_batch.h"

namespace quibo {

struct UDPSendBatch::Native {
  std::array<iovec, kUDPSendBatch> iov{};
#ifdef __linux__
  std::array<mmsghdr, kUDPSendBatch> msgs{};
#endif
};

void UDPSendBatch::NativeDelete::operator()(Native* n) const { delete n; }

std::unique_ptr<UDPSendBatch::Native, UDPSendBatch::NativeDelete> UDPSendBatch::newNative() {
  return std::unique_ptr<Native, NativeDelete>(new Native);
}

void UDPSendBatch::sendGathered() {
  Native& n = *native_;
  const int fd = static_cast<int>(fd_);
  for (std::size_t i = 0; i < count_; ++i) {
    n.iov[i].iov_base = room_.get() + offsets_[i];
    n.iov[i].iov_len = lengths_[i];
  }
#ifdef __linux__
  for (std::size_t i = 0; i < count_; ++i) {
    msghdr& h = n.msgs[i].msg_hdr;
    // Clears what the last send left; no address is set because the socket is connected.
    h = msghdr{};
    h.msg_iov = &n.iov[i];
    h.msg_iovlen = 1;
  }
  std::size_t next = 0;
  while (next < count_) {
    // May take fewer than asked. With five gathered and two taken, next becomes 2; if the
    // following call fails, datagram 2 is dropped and sending resumes at 3.
    const int sent = ::sendmmsg(fd, n.msgs.data() + next, static_cast<unsigned>(count_ - next),
                                MSG_DONTWAIT);
    if (sent > 0) {
      for (std::size_t k = next; k < next + static_cast<std::size_t>(sent); ++k) {
        sentBytes_ += n.msgs[k].msg_len;
      }
      next += static_cast<std::size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    // The datagram at `next` failed (a refusal, a full buffer): it is dropped, the rest go on.
    ++failed_;
    ++next;
  }
#else
  for (std::size_t i = 0; i < count_; ++i) {
    ssize_t sent = 0;
    do {
      sent = ::send(fd, n.iov[i].iov_base, n.iov[i].iov_len, MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
      ++failed_;
    } else {
      sentBytes_ += static_cast<std::uint64_t>(sent);
    }
  }
#endif
}

}  // namespace quibo

#endif  // _WIN32
