#pragma once

// What every program calls first in main().

namespace quibo {

// Called first in main(). On the mingw-w64 build, the destructors of a thread's thread_local
// objects then run at the thread's end while their storage is still there
// (thread_exit_windows.cpp says why they otherwise do not, and why the work is done before main()
// runs: the call is what links it into the program); elsewhere it does nothing
// (thread_exit_other.cpp).
void OrderThreadExitCleanup();

}  // namespace quibo
