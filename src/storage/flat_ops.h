// FlatOps: a batch's puts and deletes with their keys and values back to
// back in one buffer, so that thousands of operations cost a few
// allocations, not one per key and value.
#pragma once

#include <cstring>
#include <vector>

#include "util/bytes.h"

namespace qvan::storage {

struct FlatOps {
  struct Op {
    size_t keyAt, keyLen, valueAt, valueLen;
    bool del;
  };
  util::Bytes data;
  std::vector<Op> ops;

  util::ByteSpan Key(const Op& op) const { return util::ByteSpan(data).subspan(op.keyAt, op.keyLen); }
  util::ByteSpan Value(const Op& op) const { return util::ByteSpan(data).subspan(op.valueAt, op.valueLen); }
  void Add(util::ByteSpan key, util::ByteSpan value, bool del) {
    const size_t at = data.size();
    data.insert(data.end(), key.begin(), key.end());
    data.insert(data.end(), value.begin(), value.end());
    ops.push_back({at, key.size(), at + key.size(), value.size(), del});
  }
  // Byte order, shorter first on a common prefix: the store's key order.
  // The first 8 bytes of a key as a big-endian number, zeros past its end:
  // a smaller head is a smaller key, and equal heads need Less.
  static uint64_t Head(util::ByteSpan key) {
    uint64_t h = 0;
    for (size_t i = 0; i < 8; ++i) h = (h << 8) | (i < key.size() ? key[i] : 0);
    return h;
  }
  static bool Less(util::ByteSpan a, util::ByteSpan b) {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    const int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
    return c < 0 || (c == 0 && a.size() < b.size());
  }
  // Less of two keys whose heads are given: the heads first.
  static bool Less(uint64_t headA, util::ByteSpan a, uint64_t headB, util::ByteSpan b) {
    return headA != headB ? headA < headB : Less(a, b);
  }
  void Reserve(size_t n, size_t bytes) {
    ops.reserve(n);
    data.reserve(bytes);
  }
  // Sorts by key, keeping the last operation given on each key.
  void SortUnique();
  // The operation on `key`; null when there is none. Needs SortUnique.
  const Op* Find(util::ByteSpan key) const;
};

}  // namespace qvan::storage
