#ifdef _WIN32

#include <windows.h>

#include "base/thread_exit.h"

// With mingw-w64, thread_local storage (libgcc's emulated TLS) and the list of thread_local
// destructors (libstdc++) each hang on a winpthreads key, and when a thread ends winpthreads
// calls the key destructors in the order the keys were created. Left alone, the storage's key
// comes first (a thread_local is always touched before its destructor is registered), so the
// storage is freed and the destructors then read freed memory. Qt's per-thread regex JIT stack is
// such an object: a thread that ran a QRegularExpression (Qt's plugin scan does, so the first
// image decode or HTTPS request on a thread does) crashed when it ended, whenever the freed block
// had been reused. Registering one destructor before any thread_local is touched creates the
// destructors' key first, and then they run while the storage is still there.
//
// The program's own start-up code (its static constructors, the C runtime's start) touches
// thread_locals before main(), so the registration is done from a TLS callback of the program,
// which the loader calls before the program's entry point, once its DLLs are initialised.
#ifdef __MINGW32__

namespace {

void nothing(void*) {}

void registerFirst() {
  static bool done = false;
  if (done) return;
  done = true;
  // The shared libstdc++'s registration, the one Qt and the program's own code use: the mingw-w64
  // start-up code carries one of its own that the linker may bind instead.
  using Register = int (*)(void (*)(void*), void*, void*);
  HMODULE cxx = GetModuleHandleW(L"libstdc++-6.dll");
  if (cxx == nullptr) return;
  auto reg = reinterpret_cast<Register>(
      reinterpret_cast<void*>(GetProcAddress(cxx, "__cxa_thread_atexit")));
  if (reg != nullptr) reg(nothing, nullptr, nullptr);
}

void NTAPI onProcessAttach(PVOID, DWORD reason, PVOID) {
  if (reason == DLL_PROCESS_ATTACH) registerFirst();
}

}  // namespace

// The loader calls the callbacks listed between .CRT$XLA and .CRT$XLZ in name order.
extern "C" __attribute__((section(".CRT$XLB"), used))
const PIMAGE_TLS_CALLBACK quibo_thread_exit_tls_callback = onProcessAttach;

#endif

namespace quibo {

void OrderThreadExitCleanup() {
#ifdef __MINGW32__
  registerFirst();
#endif
}

}  // namespace quibo

#endif
