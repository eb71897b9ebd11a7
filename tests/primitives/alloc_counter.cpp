#include "primitives/alloc_counter.h"

#include <cstdlib>
#include <new>

// Clang's sanitizer runtimes link their own operator new, which cannot be
// replaced beside them; there the counter reads the runtime's live bytes.
#if defined(__clang__) && defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define QVAN_SANITIZER_ALLOCATOR 1
#endif
#endif

#ifdef QVAN_SANITIZER_ALLOCATOR
#include <sanitizer/allocator_interface.h>

namespace qvan::testutil {

AllocCounter::AllocCounter() : start_(__sanitizer_get_current_allocated_bytes()) {}
AllocCounter::~AllocCounter() = default;
size_t AllocCounter::bytes() const {
  const size_t now = __sanitizer_get_current_allocated_bytes();
  return now > start_ ? now - start_ : 0;
}

}  // namespace qvan::testutil

#else

namespace qvan::testutil {
namespace {
thread_local size_t* g_sink = nullptr;

void* Allocate(std::size_t n) noexcept {
  if (g_sink) *g_sink += n;
  return std::malloc(n ? n : 1);
}
}  // namespace

AllocCounter::AllocCounter() : outer_(g_sink) { g_sink = &bytes_; }
AllocCounter::~AllocCounter() { g_sink = outer_; }
size_t AllocCounter::bytes() const { return bytes_; }

}  // namespace qvan::testutil

// The scalar forms go through malloc and free; the array and aligned forms
// keep the library's own pairs.
void* operator new(std::size_t n) {
  void* p = qvan::testutil::Allocate(n);
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return qvan::testutil::Allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

#endif
