// Counts the bytes this thread asks of the global operator new while a
// counter is in scope (this test binary replaces operator new and delete).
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
  size_t bytes() const { return bytes_; }

 private:
  size_t bytes_ = 0;
  size_t* outer_;
};

}  // namespace qvan::testutil
