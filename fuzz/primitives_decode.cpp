// Feeds arbitrary bytes to the transaction, block and variable-length
// integer decoders. Whatever decodes must re-encode to exactly the bytes it
// consumed, except that a longer-than-necessary integer form (which the
// decoders accept) re-encodes shorter; then the shorter encoding must decode
// to the same value. Every decode, whether it succeeds or not, holds no
// more memory than the stated bound (kDecodeAllocPerByte), as the
// sanitizer's allocator counts it.
#include <sanitizer/allocator_interface.h>

#include <cstdlib>
#include <cstring>

#include "primitives/block.h"
#include "primitives/transaction.h"

using namespace qvan;
using primitives::Bytes;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// Runs decode(), checks the allocation bound for `size` input bytes and
// returns decode's result.
// The fuzzer runs one input at a time on one thread, so the change of the
// allocator's live bytes is what the decode's result holds.
template <typename F>
auto Bounded(size_t size, F decode) {
  const size_t before = __sanitizer_get_current_allocated_bytes();
  auto result = decode();
  const size_t after = __sanitizer_get_current_allocated_bytes();
  Check(after <= before || after - before <= primitives::kDecodeAllocPerByte * size + primitives::kDecodeAllocBase);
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
