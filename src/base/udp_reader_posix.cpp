/*
 * Reads and sends datagrams through the native socket calls on every platform but Windows.
 * readBatch lets the kernel fill the slots of Native and leaves views into them in views_, with
 * the decoded senders in peers_; the next read overwrites both. A failed read goes through failed,
 * which tells an empty socket from an error. WriteTo uses none of those buffers, only the
 * descriptor and family that Start recorded.
 */
#ifndef _WIN32

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "base/socket_error.h"
#include "base/udp_reader.h"
#include "base/udp_reader_addr.h"

namespace quibo {

namespace {

// ReadPending stops the reader for good on these; after other errors, such as a refusal, it may
// read on.
bool fatalErrno(int e) { return e == EBADF || e == ENOTSOCK || e == EINVAL || e == EFAULT; }

Error errnoError(int e) {
  return Error::New(std::generic_category().message(e), IsRefusalCode(e) ? &ErrRefused : nullptr);
}

}  // namespace

#ifdef __linux__
std::size_t UDPReader::batchSize() { return kUDPReadBatch; }
#else
std::size_t UDPReader::batchSize() { return 1; }
#endif

struct UDPReader::Native {
  // Slot i begins at i * max: with max 65535, slot 2 begins at byte 131070. The pointers set here
  // lead into this object's own arrays, so it must not be copied or moved.
  explicit Native(std::size_t max) : max(max), bytes(new std::uint8_t[max * kUDPReadBatch]) {
    for (std::size_t i = 0; i < kUDPReadBatch; ++i) {
      iov[i].iov_base = bytes.get() + i * max;
      iov[i].iov_len = max;
#ifdef __linux__
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
#endif
    }
  }
  std::size_t max;
  // Not zeroed: a slot's pages are only touched by the datagrams the kernel writes there.
  std::unique_ptr<std::uint8_t[]> bytes;
  std::array<iovec, kUDPReadBatch> iov{};
  std::array<sockaddr_storage, kUDPReadBatch> from{};
#ifdef __linux__
  std::array<mmsghdr, kUDPReadBatch> msgs{};
#endif
};

// Defined here because delete needs the complete Native, which other files see only declared.
void UDPReader::NativeDelete::operator()(Native* n) const { delete n; }

std::unique_ptr<UDPReader::Native, UDPReader::NativeDelete> UDPReader::newNative(
    std::size_t maxDatagram) {
  return std::unique_ptr<Native, NativeDelete>(new Native(maxDatagram));
}

// A read that returned -1: 0 when it only found nothing waiting.
int UDPReader::failed(int e) {
  // err_ and fatal_ keep their old values here, so they mean something only after -1.
  if (e == EAGAIN || e == EWOULDBLOCK) return 0;
  err_ = errnoError(e);
  fatal_ = fatalErrno(e);
  return -1;
}

int UDPReader::readBatch() {
  Native& n = *native_;
  const int fd = static_cast<int>(fd_);
#ifdef __linux__
  // The kernel rewrites each header's address length (and the unused control fields stay 0).
  for (auto& m : n.msgs) m.msg_hdr.msg_namelen = sizeof(sockaddr_storage);
  int got = 0;
  do {
    // MSG_DONTWAIT returns what is waiting, up to 16 datagrams; a smaller count tells ReadPending
    // that the socket is drained.
    got = ::recvmmsg(fd, n.msgs.data(), static_cast<unsigned>(kUDPReadBatch), MSG_DONTWAIT,
                     nullptr);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return failed(errno);
  for (int i = 0; i < got; ++i) {
    const auto k = static_cast<std::size_t>(i);
    // Keeps the view inside its slot.
    const std::size_t len = std::min<std::size_t>(n.msgs[k].msg_len, n.max);
    views_[k] = ByteView(static_cast<const std::uint8_t*>(n.iov[k].iov_base), len);
    peers_[k] = detail::peerOf(n.from[k]);
  }
  return got;
#else
  socklen_t len = sizeof(sockaddr_storage);
  ssize_t got = 0;
  do {
    got = ::recvfrom(fd, n.iov[0].iov_base, n.max, MSG_DONTWAIT,
                     reinterpret_cast<sockaddr*>(&n.from[0]), &len);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return failed(errno);
  views_[0] = ByteView(static_cast<const std::uint8_t*>(n.iov[0].iov_base),
                       static_cast<std::size_t>(got));
  peers_[0] = detail::peerOf(n.from[0]);
  // An empty datagram counts as one too, since 0 would mean that nothing waits.
  return 1;
#endif
}

Result<void> UDPReader::WriteTo(ByteView datagram, const DatagramPeer& to) {
  // fd_ stays -1 until Start finds an open socket; after Stop its number may belong to another
  // socket.
  if (fd_ == -1 || stopped_) return Error::New("socket not open");
  sockaddr_storage a;
  const int alen = detail::sockaddrOf(to, family_, a);
  if (alen == 0) return errnoError(EAFNOSUPPORT);
  const auto len = static_cast<socklen_t>(alen);
  ssize_t n = 0;
  // Only an interrupted call is repeated; a full send buffer comes back as an error instead of
  // blocking.
  do {
    n = ::sendto(static_cast<int>(fd_), datagram.data(), datagram.size(), MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&a), len);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errnoError(errno);
  if (static_cast<std::size_t>(n) != datagram.size()) return Error::New("short write");
  return {};
}

}  // namespace quibo

#endif  // _WIN32
