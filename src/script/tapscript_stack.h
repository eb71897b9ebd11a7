// The stack of one tapscript execution.
//
// Items are immutable byte strings shared by reference: OP_DUP copies a
// pointer, never the bytes, and the bytes of the script's pushes and of the
// witness are borrowed, not copied. Each item remembers what was worked out
// about it: its truth value and its digest of each hash kind, so hashing or
// testing one item again (through any of its copies) costs nothing more,
// and comparing an item with itself answers from the pointers. Together
// this keeps the time and memory of one script linear in the bytes of the
// script and its witness, with no limit on stack or item sizes:
// - every opcode is O(1) apart from the first digest of an item per hash
//   kind, the first truth test of an item and the comparison of two
//   distinct items, each bounded by the bytes of items the script or
//   witness brought in;
// - a stack slot is one pointer (16 bytes); a distinct item takes under
//   100 bytes besides the borrowed bytes (under 100 more once hashed), and
//   the interpreter makes one only for a push of two or more bytes, a
//   witness item of two or more bytes or the result of a one-byte opcode
//   that popped an item first. Items of zero and one byte are shared per
//   execution.
//
// Single-threaded: a stack and its items belong to one execution.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "primitives/witness.h"
#include "util/bytes.h"
#include "util/error.h"

namespace qvan::script {

using util::Bytes;
using util::ByteSpan;

enum class TapHashKind : uint8_t { kSha256, kHash160, kHash256 };

class TapItem {
 public:
  // Borrows `bytes`; they must outlive the item.
  explicit TapItem(ByteSpan bytes) : bytes_(bytes) {}
  TapItem(const TapItem&) = delete;
  TapItem& operator=(const TapItem&) = delete;

  ByteSpan bytes() const { return bytes_; }
  size_t size() const { return bytes_.size(); }

  // tapTruthy of the bytes, worked out on the first call.
  bool Truthy() const;
  // SHA-256, Hash160 or Hash256 (double SHA-256) of the bytes, worked out
  // on the first call per kind. The span lives as long as the item.
  ByteSpan Digest(TapHashKind kind) const;

 private:
  struct Digests {
    std::optional<util::Hash> sha256, hash256;
    std::optional<util::Hash160> hash160;
  };
  ByteSpan bytes_;
  mutable std::unique_ptr<Digests> digests_;
  mutable int8_t truthy_ = -1;  // -1 until known
};

using TapItemRef = std::shared_ptr<const TapItem>;

// Byte equality, at once for an item and itself or for different sizes.
bool TapEqual(const TapItem& a, const TapItem& b);

class TapStack {
 public:
  // The stack holds `init` (item 0 at the bottom), borrowed: the witness
  // must outlive the stack and stay unchanged.
  explicit TapStack(primitives::WitnessSpan init);

  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  // The top item; the stack must not be empty.
  const TapItem& top() const { return *items_.back(); }

  // Pushes borrowed bytes (from the script or the witness).
  void PushView(ByteSpan data);
  // Pushes a copy of a short result; at most 32 bytes (digests, numbers).
  void PushCopy(ByteSpan data);
  // Pushes another reference to the top item; the stack must not be empty.
  void Dup() { items_.push_back(items_.back()); }
  // Exchanges the top two items; the stack must hold two.
  void Swap() { std::swap(items_[items_.size() - 1], items_[items_.size() - 2]); }
  // Removes the top item into `out`. Error: "tapscript: pop from empty stack".
  util::Error Pop(TapItemRef& out);

 private:
  const TapItemRef& Small(ByteSpan data);

  std::vector<TapItemRef> items_;
  std::array<TapItemRef, 257> small_;  // the items of one byte (by value), then the empty item
};

}  // namespace qvan::script
