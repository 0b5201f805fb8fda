#pragma once

// A plain UDP socket on 127.0.0.1, written and read without Qt: the peer of the allocation
// tests, whose own sends and reads must not be counted against the engine (raw_udp_posix.cpp,
// raw_udp_windows.cpp).

#include <cstddef>
#include <cstdint>

namespace quibo::testsupport {

class RawUDP {
 public:
  // Bound to 127.0.0.1 on a free port; reads never block.
  RawUDP();
  ~RawUDP();
  RawUDP(const RawUDP&) = delete;
  RawUDP& operator=(const RawUDP&) = delete;

  bool Bound() const { return port_ != 0; }
  std::uint16_t Port() const { return port_; }
  // One datagram to 127.0.0.1:port; the bytes sent, or -1.
  long SendTo(std::uint16_t port, const void* data, std::size_t n) const;
  // One waiting datagram into buf: its size, or -1 when none is waiting.
  long TryRecv(void* buf, std::size_t n) const;

 private:
  std::intptr_t fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace quibo::testsupport
