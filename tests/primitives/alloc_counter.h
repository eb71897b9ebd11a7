// Counts the bytes this thread asks of the global operator new while a
// counter is in scope (this test binary replaces operator new and delete).
// Under clang's sanitizers, which bring their own operator new, it counts
// the growth of the live heap instead (what the allocations still hold).
#pragma once

#include <cstddef>

namespace qvan::testutil {

class AllocCounter {
 public:
  AllocCounter();
  ~AllocCounter();
  AllocCounter(const AllocCounter&) = delete;
  AllocCounter& operator=(const AllocCounter&) = delete;

  // Bytes requested since construction.
  size_t bytes() const;

 private:
  // One pair or the other is used, depending on the build.
  [[maybe_unused]] size_t bytes_ = 0;
  [[maybe_unused]] size_t* outer_ = nullptr;
  [[maybe_unused]] size_t start_ = 0;
};

}  // namespace qvan::testutil
