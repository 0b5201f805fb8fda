#pragma once

// CPU time per thread, from /proc/<pid>/task/<tid>/schedstat (nanoseconds on a CPU, the first
// field; nanoseconds spent runnable but waiting for a CPU, the second) and the thread's name
// (comm). Linux only, like the other UDP benchmarks.

#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

namespace quibo::bench {

struct ThreadCPU {
  std::string name;
  std::uint64_t ns = 0;
  std::uint64_t waitNs = 0;  // runnable, waiting for a CPU
};

// Every thread of process pid (0: this process), by thread id.
inline std::map<int, ThreadCPU> threadCPU(pid_t pid = 0) {
  std::map<int, ThreadCPU> out;
  const std::string dir = "/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) +
                          "/task";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    ThreadCPU t;
    std::ifstream(e.path() / "schedstat") >> t.ns >> t.waitNs;
    std::getline(std::ifstream(e.path() / "comm"), t.name);
    out[std::stoi(e.path().filename().string())] = t;
  }
  return out;
}

// CPU spent by each thread between two readings (threads that ended meanwhile are left out).
inline std::map<int, ThreadCPU> cpuSince(const std::map<int, ThreadCPU>& before,
                                         const std::map<int, ThreadCPU>& after) {
  std::map<int, ThreadCPU> out;
  for (const auto& [tid, t] : after) {
    const auto it = before.find(tid);
    out[tid] = {t.name, t.ns - (it == before.end() ? 0 : it->second.ns),
                t.waitNs - (it == before.end() ? 0 : it->second.waitNs)};
  }
  return out;
}

inline std::uint64_t totalNs(const std::map<int, ThreadCPU>& threads) {
  std::uint64_t ns = 0;
  for (const auto& [tid, t] : threads) ns += t.ns;
  return ns;
}
inline std::uint64_t totalWaitNs(const std::map<int, ThreadCPU>& threads) {
  std::uint64_t ns = 0;
  for (const auto& [tid, t] : threads) ns += t.waitNs;
  return ns;
}

// The benchmarks' own threads carry this prefix, so that the rest are the engines'.
inline constexpr const char* kBenchThread = "bench-";
inline void nameThread(std::thread& t, const char* name) {
  ::pthread_setname_np(t.native_handle(), name);
}

}  // namespace quibo::bench
