#ifdef _WIN32

#include "support/descriptor_limit.h"

namespace quibo::testsupport {

// Windows has no per-process socket limit to lower.
bool DescriptorExhaustion::Exhaust(int) {
  why_ = "no descriptor limit to lower on Windows";
  return false;
}

void DescriptorExhaustion::Release() {}

bool HeldTCPConnection::Open() {
  why_ = "no descriptor limit to lower on Windows";
  return false;
}

bool HeldTCPConnection::Connect(std::uint16_t) { return false; }

void HeldTCPConnection::Close() {}

}  // namespace quibo::testsupport

#endif
