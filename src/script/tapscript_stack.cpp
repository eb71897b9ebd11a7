/*
 * Implements the stack of shared, immutable tapscript items. A TapItem borrows its bytes and fills
 * its truth value and digests lazily through mutable fields, so any copy of the reference shares
 * that work. Pushes pick one of three forms: an interned item for zero or one byte, a borrowed
 * view for longer data, or an OwnedItem that copies a result into its inline buffer. The interned
 * items live in small_ and point into the static kByteValues table, so they never depend on the
 * caller's buffer.
 */
#include "script/tapscript_stack.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "crypto/hash.h"
#include "script/tapscript.h"

namespace qvan::script {

namespace {

const util::Error errPopEmpty = util::Error::New("tapscript: pop from empty stack");

// Backing bytes of the shared one-byte items: kByteValues[v] == v.
constexpr std::array<uint8_t, 256> MakeByteValues() {
  std::array<uint8_t, 256> a{};
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(i);
  return a;
}
// Because the table is a static constant, spans into it stay valid for the whole program, which
// lets Small items borrow from it.
constexpr std::array<uint8_t, 256> kByteValues = MakeByteValues();

// Storage of an item the interpreter made itself. A base of OwnedItem so
// that it is built before the TapItem that points into it.
struct ResultBuffer {
  std::array<uint8_t, 32> buf{};
  explicit ResultBuffer(ByteSpan data) { std::copy_n(data.begin(), std::min(data.size(), buf.size()), buf.begin()); }
};

class OwnedItem : private ResultBuffer, public TapItem {
 public:
  explicit OwnedItem(ByteSpan data)
      : ResultBuffer(data), TapItem(ByteSpan(buf.data(), std::min(data.size(), buf.size()))) {}
};

}  // namespace

bool TapItem::Truthy() const {
  // truthy_ is -1 until the first call, then 0 or 1 for good.
  if (truthy_ < 0) truthy_ = tapTruthy(bytes_) ? 1 : 0;
  return truthy_ == 1;
}

ByteSpan TapItem::Digest(TapHashKind kind) const {
  // The digest storage is allocated only for items that are ever hashed, which keeps unhashed
  // items small.
  if (!digests_) digests_ = std::make_unique<Digests>();
  switch (kind) {
    case TapHashKind::kSha256:
      if (!digests_->sha256) digests_->sha256 = crypto::Sha256(bytes_);
      return *digests_->sha256;
    case TapHashKind::kHash160:
      if (!digests_->hash160) digests_->hash160 = crypto::Hash160(bytes_);
      return *digests_->hash160;
    case TapHashKind::kHash256:
      break;
  }
  if (!digests_->hash256) digests_->hash256 = crypto::Hash256(bytes_);
  return *digests_->hash256;
}

bool TapEqual(const TapItem& a, const TapItem& b) {
  // Copies made by Dup share one object, so comparing them needs no byte work.
  if (&a == &b) return true;
  if (a.size() != b.size()) return false;
  // The zero-size test keeps memcmp away from the data pointer of an empty span.
  return a.size() == 0 || std::memcmp(a.bytes().data(), b.bytes().data(), a.size()) == 0;
}

TapStack::TapStack(primitives::WitnessSpan init) {
  items_.reserve(init.size());
  for (ByteSpan item : init) PushView(item);
}

const TapItemRef& TapStack::Small(ByteSpan data) {
  // Example: empty data uses slot 256, and a single byte 0x07 uses slot 7.
  const size_t slot = data.empty() ? 256 : data[0];
  TapItemRef& ref = small_[slot];
  // The item borrows kByteValues rather than data, so PushCopy can release its source at once.
  if (!ref) ref = std::make_shared<const TapItem>(data.empty() ? ByteSpan() : ByteSpan(&kByteValues[slot], 1));
  return ref;
}

void TapStack::PushView(ByteSpan data) {
  if (data.size() <= 1) {
    items_.push_back(Small(data));
  } else {
    items_.push_back(std::make_shared<const TapItem>(data));
  }
}

void TapStack::PushCopy(ByteSpan data) {
  if (data.size() <= 1) {
    items_.push_back(Small(data));
  } else {
    assert(data.size() <= 32);
    // OwnedItem copies the bytes, so the caller's temporary result buffer may go away after the
    // push.
    items_.push_back(std::make_shared<const OwnedItem>(data));
  }
}

util::Error TapStack::Pop(TapItemRef& out) {
  if (items_.empty()) return errPopEmpty;
  // Moving hands over the reference without touching the shared count.
  out = std::move(items_.back());
  items_.pop_back();
  return {};
}

}  // namespace qvan::script
