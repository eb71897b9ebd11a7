// Witness stacks. The items of one input live flat: one byte buffer with
// every item's bytes back to back, and the end offset of each item, so an
// item costs its own bytes plus four. Readers see each item as a ByteSpan
// borrowed from the stack; it stays valid until the stack is changed or
// destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <span>
#include <vector>

#include "util/bytes.h"

namespace qvan::primitives {

using util::Bytes;
using util::ByteSpan;

class Witness;

// A read-only run of items borrowed from a Witness: all of them or its
// first few. Cheap to copy; valid while the Witness is unchanged.
class WitnessSpan {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = ByteSpan;
    using difference_type = std::ptrdiff_t;
    using reference = ByteSpan;
    using pointer = void;

    Iterator() = default;
    ByteSpan operator*() const { return Item(data_, ends_, index_); }
    Iterator& operator++() {
      ++index_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator was = *this;
      ++index_;
      return was;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.index_ == b.index_; }

   private:
    friend class WitnessSpan;
    Iterator(const uint8_t* data, const uint32_t* ends, size_t index) : data_(data), ends_(ends), index_(index) {}
    const uint8_t* data_ = nullptr;
    const uint32_t* ends_ = nullptr;
    size_t index_ = 0;
  };

  WitnessSpan() = default;
  // Every item of `w`; implicit, as std::span is from its container.
  WitnessSpan(const Witness& w);

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Item i; i < size().
  ByteSpan operator[](size_t i) const { return Item(data_, ends_, i); }
  ByteSpan front() const { return (*this)[0]; }
  ByteSpan back() const { return (*this)[size_ - 1]; }
  // The first n items; n <= size().
  WitnessSpan first(size_t n) const { return WitnessSpan(data_, ends_, n); }

  Iterator begin() const { return Iterator(data_, ends_, 0); }
  Iterator end() const { return Iterator(data_, ends_, size_); }

 private:
  friend class Witness;
  WitnessSpan(const uint8_t* data, const uint32_t* ends, size_t size) : data_(data), ends_(ends), size_(size) {}
  static ByteSpan Item(const uint8_t* data, const uint32_t* ends, size_t i) {
    const uint32_t from = i == 0 ? 0 : ends[i - 1];
    return ByteSpan(data + from, ends[i] - from);
  }

  const uint8_t* data_ = nullptr;
  const uint32_t* ends_ = nullptr;
  size_t size_ = 0;
};

// The witness stack of one input: a list of byte strings in encoding order,
// empty when the input has none. Item bytes total less than 4 GiB.
class Witness {
 public:
  using iterator = WitnessSpan::Iterator;
  using const_iterator = WitnessSpan::Iterator;

  Witness() = default;
  Witness(std::initializer_list<Bytes> items);
  explicit Witness(std::span<const Bytes> items);

  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  // Item i, borrowed; i < size().
  ByteSpan operator[](size_t i) const { return span()[i]; }
  ByteSpan front() const { return span().front(); }
  ByteSpan back() const { return span().back(); }
  WitnessSpan span() const { return WitnessSpan(data_.data(), ends_.data(), ends_.size()); }
  WitnessSpan first(size_t n) const { return span().first(n); }
  iterator begin() const { return span().begin(); }
  iterator end() const { return span().end(); }

  // Bytes of all items together, without their lengths.
  size_t ItemBytes() const { return data_.size(); }

  // Makes room for `items` more items holding `bytes` more bytes, so that
  // pushing them allocates nothing further.
  void reserve(size_t items, size_t bytes);
  // Appends a copy of `item` (which must not point into this stack).
  // Throws std::length_error when the item bytes would reach 4 GiB.
  void push_back(ByteSpan item);
  // Removes the last item; the stack must not be empty.
  void pop_back();
  void clear();
  // Replaces item i (i < size()) with a copy of `item`.
  void Replace(size_t i, ByteSpan item);
  // A copy of every item, for code that edits items in place.
  std::vector<Bytes> ToVector() const;

  // Equal exactly when the items are equal one by one.
  friend bool operator==(const Witness&, const Witness&) = default;

 private:
  Bytes data_;                  // the items' bytes, back to back
  std::vector<uint32_t> ends_;  // end offset in data_ of each item
};

inline WitnessSpan::WitnessSpan(const Witness& w) : WitnessSpan(w.span()) {}

}  // namespace qvan::primitives
