#pragma once

// Uses up the process's file descriptors for a moment, so that the next accept() fails the way
// it does on a machine at its descriptor limit. POSIX only; elsewhere Exhaust() answers false.

#include <cstdint>
#include <string>
#include <vector>

namespace quibo::testsupport {

class DescriptorExhaustion {
 public:
  DescriptorExhaustion() = default;
  ~DescriptorExhaustion() { Release(); }
  DescriptorExhaustion(const DescriptorExhaustion&) = delete;
  DescriptorExhaustion& operator=(const DescriptorExhaustion&) = delete;

  // Lowers the soft descriptor limit to what is open now plus a few and fills the rest but
  // `spare` (for a socket the caller opens next); false (with why()) when the platform cannot.
  bool Exhaust(int spare = 0);
  // Closes what Exhaust opened and puts the limit back.
  void Release();
  const std::string& why() const { return why_; }

 private:
  std::vector<int> held_;
  unsigned long long oldSoft_ = 0;
  bool lowered_ = false;
  std::string why_;
};

// A loopback TCP connection whose socket is made before the descriptors run out, so that
// connecting it takes none: nothing else in the process can take a descriptor meant for it.
// POSIX only; elsewhere Open() answers false.
class HeldTCPConnection {
 public:
  HeldTCPConnection() = default;
  ~HeldTCPConnection() { Close(); }
  HeldTCPConnection(const HeldTCPConnection&) = delete;
  HeldTCPConnection& operator=(const HeldTCPConnection&) = delete;

  // Makes the (non-blocking) socket; false with why() when it cannot.
  bool Open();
  // Starts its connection to 127.0.0.1:port; the kernel completes it into the listener's queue.
  bool Connect(std::uint16_t port);
  void Close();
  const std::string& why() const { return why_; }

 private:
  int fd_ = -1;
  std::string why_;
};

}  // namespace quibo::testsupport
