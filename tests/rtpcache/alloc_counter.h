#pragma once

namespace quibo::rtpcache::testing {

// While one lives, operator new calls on this thread are counted.
class AllocCounter {
 public:
  AllocCounter();
  ~AllocCounter();
  AllocCounter(const AllocCounter&) = delete;
  AllocCounter& operator=(const AllocCounter&) = delete;
  long Count() const;
};

}  // namespace quibo::rtpcache::testing
