// Counts heap allocations made by the current thread while a test asks for it.

#include "alloc_counter.h"

#include <cstdlib>
#include <new>

namespace quibo::rtpcache::testing {
namespace {
// Per thread, so what other threads allocate stays out of a test's count.
thread_local bool counting = false;
thread_local long allocations = 0;
}  // namespace

AllocCounter::AllocCounter() {
  // Starts from zero for each object: a second one made while the first lives wipes its total, and
  // whichever dies first stops the counting.
  allocations = 0;
  counting = true;
}
AllocCounter::~AllocCounter() { counting = false; }
long AllocCounter::Count() const { return allocations; }

}  // namespace quibo::rtpcache::testing

namespace {
void* allocate(std::size_t n) {
  if (quibo::rtpcache::testing::counting) ++quibo::rtpcache::testing::allocations;
  // malloc(0) may return null, which would abort below, so 0 becomes 1.
  void* p = std::malloc(n ? n : 1);
  if (!p) std::abort();
  return p;
}
}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
