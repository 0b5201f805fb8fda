#ifndef _WIN32

#include "base/thread_exit.h"

namespace quibo {

// glibc runs thread_local destructors before it releases the thread's storage.
void OrderThreadExitCleanup() {}

}  // namespace quibo

#endif
