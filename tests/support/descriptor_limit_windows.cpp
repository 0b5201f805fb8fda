#ifdef _WIN32

#include "support/descriptor_limit.h"

namespace quibo::testsupport {

// Windows has no per-process socket limit to lower.
bool DescriptorExhaustion::Exhaust(int) {
  why_ = "no descriptor limit to lower on Windows";
  return false;
}

void DescriptorExhaustion::Release() {}

}  // namespace quibo::testsupport

#endif
