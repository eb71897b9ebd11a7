// Feeds arbitrary bytes to the transaction, block and variable-length
// integer decoders. Whatever decodes must re-encode to exactly the bytes it
// consumed, except that a longer-than-necessary integer form (which the
// decoders accept) re-encodes shorter; then the shorter encoding must decode
// to the same value. Every decode, whether it succeeds or not, asks the
// allocator for no more than the stated bound (kDecodeAllocPerByte).
#include <cstdlib>
#include <cstring>
#include <new>

#include "primitives/block.h"
#include "primitives/transaction.h"

using namespace qvan;
using primitives::Bytes;

namespace {

// Bytes requested from operator new while a decode runs (the fuzzer runs
// one input at a time on one thread).
size_t* g_allocated = nullptr;

void* Allocate(std::size_t n) noexcept {
  if (g_allocated) *g_allocated += n;
  return std::malloc(n ? n : 1);
}

void Check(bool ok) {
  if (!ok) std::abort();
}

// Runs decode(), checks the allocation bound for `size` input bytes and
// returns decode's result.
template <typename F>
auto Bounded(size_t size, F decode) {
  size_t allocated = 0;
  g_allocated = &allocated;
  auto result = decode();
  g_allocated = nullptr;
  Check(allocated <= primitives::kDecodeAllocPerByte * size + primitives::kDecodeAllocBase);
  return result;
}

// `enc` re-encodes the consumed prefix `in` of the input.
void CheckReencoding(util::ByteSpan in, const Bytes& enc) {
  if (enc.size() == in.size()) {
    Check(std::memcmp(enc.data(), in.data(), in.size()) == 0);
  } else {
    Check(enc.size() < in.size());
  }
}

}  // namespace

// The scalar forms go through malloc and free; the array and aligned forms
// keep the runtime's own pairs.
void* operator new(std::size_t n) {
  void* p = Allocate(n);
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  util::ByteSpan in(data, size);

  if (auto v = primitives::DecodeVarInt(in); v.ok()) {
    Bytes enc = primitives::EncodeVarIntPub(v->value);
    CheckReencoding(in.first(v->size), enc);
    Check(primitives::DecodeVarInt(enc)->value == v->value);
  }

  if (auto d = Bounded(size, [&] { return primitives::DeserializeTx(in); }); d.ok()) {
    Bytes enc = d->tx.Serialize();
    CheckReencoding(in.first(d->consumed), enc);
    auto again = primitives::DeserializeTx(enc);
    Check(again.ok() && again->tx == d->tx && again->consumed == enc.size());
    Check(d->tx.TotalSize() == enc.size() && d->tx.BaseSize() == d->tx.SerializeBase().size());
  }

  if (auto b = Bounded(size, [&] { return primitives::DeserializeBlock(in); }); b.ok()) {
    Bytes enc = b->Serialize();
    Check(std::memcmp(enc.data(), data, primitives::kBlockHeaderSize) == 0);
    auto again = primitives::DeserializeBlock(enc);
    Check(again.ok() && again->Header == b->Header && again->Txs.size() == b->Txs.size());
    for (size_t i = 0; i < b->Txs.size(); ++i) Check(*again->Txs[i] == *b->Txs[i]);
  }
  return 0;
}
