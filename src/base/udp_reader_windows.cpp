#ifdef _WIN32

#include "base/winsock.h"  // first: before anything that includes windows.h

#include <algorithm>
#include <cstring>
#include <memory>
#include <system_error>

#include "base/socket_error.h"
#include "base/udp_reader.h"
#include "base/udp_reader_addr.h"

#ifdef _MSC_VER
#pragma comment(lib, "Ws2_32.lib")
#endif

namespace quibo {

namespace {

bool fatalError(int e) {
  return e == WSAENOTSOCK || e == WSAEINVAL || e == WSAEFAULT || e == WSAESHUTDOWN;
}

Error wsaError(int e) {
  return Error::New(std::system_category().message(e), IsRefusalCode(e) ? &ErrRefused : nullptr);
}

}  // namespace

// Windows has no batched datagram read for a plain socket: one recvfrom each.
std::size_t UDPReader::batchSize() { return 1; }

struct UDPReader::Native {
  explicit Native(std::size_t max) : max(max), bytes(new std::uint8_t[max]) {}
  std::size_t max;
  std::unique_ptr<std::uint8_t[]> bytes;
  sockaddr_storage from{};
};

void UDPReader::NativeDelete::operator()(Native* n) const { delete n; }

std::unique_ptr<UDPReader::Native, UDPReader::NativeDelete> UDPReader::newNative(
    std::size_t maxDatagram) {
  return std::unique_ptr<Native, NativeDelete>(new Native(maxDatagram));
}

// A read that failed: 0 when it only found nothing waiting.
int UDPReader::failed(int e) {
  if (e == WSAEWOULDBLOCK) return 0;
  err_ = wsaError(e);
  fatal_ = fatalError(e);
  return -1;
}

int UDPReader::readBatch() {
  Native& n = *native_;
  int len = static_cast<int>(sizeof(sockaddr_storage));
  // Qt keeps its sockets non-blocking, so an empty socket answers WSAEWOULDBLOCK.
  const int got = ::recvfrom(static_cast<SOCKET>(fd_), reinterpret_cast<char*>(n.bytes.get()),
                             static_cast<int>(std::min<std::size_t>(n.max, 65535)), 0,
                             reinterpret_cast<sockaddr*>(&n.from), &len);
  if (got == SOCKET_ERROR) {
    const int e = ::WSAGetLastError();
    if (e != WSAEMSGSIZE) return failed(e);
    // Truncated to the buffer: what fits is delivered, as Qt does.
    views_[0] = ByteView(n.bytes.get(), n.max);
    peers_[0] = detail::peerOf(n.from);
    return 1;
  }
  views_[0] = ByteView(n.bytes.get(), static_cast<std::size_t>(got));
  peers_[0] = detail::peerOf(n.from);
  return 1;
}

Result<void> UDPReader::WriteTo(ByteView datagram, const DatagramPeer& to) {
  if (fd_ == -1 || stopped_) return Error::New("socket not open");
  sockaddr_storage a;
  const int len = detail::sockaddrOf(to, family_, a);
  if (len == 0) return wsaError(WSAEAFNOSUPPORT);
  const int n = ::sendto(static_cast<SOCKET>(fd_), reinterpret_cast<const char*>(datagram.data()),
                         static_cast<int>(datagram.size()), 0,
                         reinterpret_cast<const sockaddr*>(&a), len);
  if (n == SOCKET_ERROR) return wsaError(::WSAGetLastError());
  if (static_cast<std::size_t>(n) != datagram.size()) return Error::New("short write");
  return {};
}

}  // namespace quibo

#endif  // _WIN32
