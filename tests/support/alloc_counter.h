#pragma once

// Counting heap allocations in a test program: QUIBO_COUNT_ALLOCATIONS() at file scope in one
// source file of the program replaces the global operator new and delete with malloc-backed ones
// that count every allocation, in the whole process and on the calling thread.

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace quibo::testsupport {

// Allocations since the program started, in all threads.
long AllocationsTotal();
// Allocations made by the calling thread.
long AllocationsOnThisThread();

}  // namespace quibo::testsupport

// Every form that sanitizers also provide is replaced, so that what one allocates the other
// never frees.
#define QUIBO_COUNT_ALLOCATIONS()                                                             \
  namespace {                                                                                 \
  std::atomic<long> quibo_allocations_total{0};                                               \
  thread_local long quibo_allocations_here = 0;                                               \
  void* quibo_counted_alloc(std::size_t n) noexcept {                                         \
    quibo_allocations_total.fetch_add(1, std::memory_order_relaxed);                          \
    ++quibo_allocations_here;                                                                 \
    return std::malloc(n ? n : 1);                                                            \
  }                                                                                           \
  }                                                                                           \
  long quibo::testsupport::AllocationsTotal() { return quibo_allocations_total.load(); }      \
  long quibo::testsupport::AllocationsOnThisThread() { return quibo_allocations_here; }       \
  void* operator new(std::size_t n) {                                                         \
    if (void* p = quibo_counted_alloc(n)) return p;                                           \
    throw std::bad_alloc();                                                                   \
  }                                                                                           \
  void* operator new[](std::size_t n) { return operator new(n); }                             \
  void* operator new(std::size_t n, const std::nothrow_t&) noexcept {                         \
    return quibo_counted_alloc(n);                                                            \
  }                                                                                           \
  void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {                       \
    return quibo_counted_alloc(n);                                                            \
  }                                                                                           \
  void operator delete(void* p) noexcept { std::free(p); }                                    \
  void operator delete[](void* p) noexcept { std::free(p); }                                  \
  void operator delete(void* p, std::size_t) noexcept { std::free(p); }                       \
  void operator delete[](void* p, std::size_t) noexcept { std::free(p); }                     \
  void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }             \
  void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
