/*
 * Builds and edits flat witness stacks. The span constructor totals the item bytes first, so that
 * reserve sizes both buffers once before the copies are made. push_back appends an item's bytes
 * and records its end offset, which pop_back then uses to trim the buffer. Replace rebuilds the
 * whole stack through ToVector, so it costs a copy of every item.
 */
#include "primitives/witness.h"

#include <limits>
#include <stdexcept>

namespace qvan::primitives {

Witness::Witness(std::initializer_list<Bytes> items) : Witness(std::span<const Bytes>(items.begin(), items.size())) {}

Witness::Witness(std::span<const Bytes> items) {
  size_t bytes = 0;
  for (const Bytes& item : items) bytes += item.size();
  reserve(items.size(), bytes);
  for (const Bytes& item : items) push_back(item);
}

void Witness::reserve(size_t items, size_t bytes) {
  ends_.reserve(ends_.size() + items);
  data_.reserve(data_.size() + bytes);
}

void Witness::push_back(ByteSpan item) {
  // Written as a subtraction so the test itself cannot overflow; data_.size() never exceeds the
  // uint32 maximum, so the right side never wraps.
  if (item.size() > std::numeric_limits<uint32_t>::max() - data_.size())
    throw std::length_error("witness items reach 4 GiB");
  data_.insert(data_.end(), item.begin(), item.end());
  ends_.push_back(static_cast<uint32_t>(data_.size()));
}

void Witness::pop_back() {
  ends_.pop_back();
  // The new end is the previous item's end offset, or 0 once the last item is gone.
  data_.resize(ends_.empty() ? 0 : ends_.back());
}

void Witness::clear() {
  ends_.clear();
  data_.clear();
}

void Witness::Replace(size_t i, ByteSpan item) {
  std::vector<Bytes> items = ToVector();
  items[i].assign(item.begin(), item.end());
  *this = Witness(items);
}

std::vector<Bytes> Witness::ToVector() const {
  std::vector<Bytes> out;
  out.reserve(size());
  for (ByteSpan item : *this) out.emplace_back(item.begin(), item.end());
  return out;
}

}  // namespace qvan::primitives
