#include "primitives/alloc_counter.h"

#include <cstdlib>
#include <new>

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
