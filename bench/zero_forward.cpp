// The UDP benchmarks' ceiling: a forwarder that does no work per datagram, in socat's place and
// with socat's shape. Datagrams to 127.0.0.1:LISTEN go to 127.0.0.1:TARGET; answers from the
// target go back to whoever sent last to LISTEN. Each side reads a batch with recvmmsg and sends
// the same buffers on with one sendmmsg: nothing is parsed, copied or allocated per datagram.
//
//   zero_forward LISTEN TARGET
//
// Linux only; built with the benchmarks, started by bench_rate.h.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr unsigned kBatch = 32;
constexpr std::size_t kSlot = 65536;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

int udpSocket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  int big = 4 * 1024 * 1024;  // as the socat baseline asks for
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  return fd;
}

// One direction: reads into its own slots and sends the same slots on.
struct Lane {
  std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(kBatch * kSlot);
  std::array<iovec, kBatch> iov{};
  std::array<sockaddr_in, kBatch> from{};
  std::array<mmsghdr, kBatch> msgs{};

  int read(int fd) {
    for (unsigned i = 0; i < kBatch; ++i) {
      iov[i] = {buf.data() + i * kSlot, kSlot};
      msgs[i].msg_hdr = msghdr{};
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    return ::recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
  }
  // Sends the n datagrams just read, to `to` (nullptr: the socket's connected peer).
  void send(int fd, int n, sockaddr_in* to) {
    for (int i = 0; i < n; ++i) {
      iov[i].iov_len = msgs[i].msg_len;
      msgs[i].msg_hdr.msg_name = to;
      msgs[i].msg_hdr.msg_namelen = to ? sizeof(sockaddr_in) : 0;
    }
    for (int next = 0; next < n;) {
      const int sent = ::sendmmsg(fd, msgs.data() + next, static_cast<unsigned>(n - next), 0);
      next += sent > 0 ? sent : 1;  // a datagram the kernel refused is dropped
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: zero_forward LISTEN TARGET\n");
    return 2;
  }
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // not left behind when a benchmark is killed
  const auto listenPort = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const auto targetPort = static_cast<std::uint16_t>(std::atoi(argv[2]));
  const int outer = udpSocket();
  const int inner = udpSocket();
  sockaddr_in at = loopback(listenPort);
  sockaddr_in target = loopback(targetPort);
  if (::bind(outer, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::connect(inner, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    std::perror("zero_forward");
    return 1;
  }
  Lane in, back;
  sockaddr_in peer{};
  bool known = false;
  std::array<pollfd, 2> fds{pollfd{outer, POLLIN, 0}, pollfd{inner, POLLIN, 0}};
  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) <= 0) continue;
    for (pollfd& f : fds) {
      if (f.revents & POLLERR) {  // an ICMP error (no one listening yet): clear it
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(f.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      }
    }
    if (fds[0].revents & POLLIN) {
      for (int n; (n = in.read(outer)) > 0;) {
        peer = in.from[static_cast<unsigned>(n - 1)];
        known = true;
        in.send(inner, n, nullptr);
        if (static_cast<unsigned>(n) < kBatch) break;
      }
    }
    if (fds[1].revents & POLLIN) {
      for (int n; (n = back.read(inner)) > 0;) {
        if (known) back.send(outer, n, &peer);
        if (static_cast<unsigned>(n) < kBatch) break;
      }
    }
  }
}
