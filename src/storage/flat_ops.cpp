#include "storage/flat_ops.h"

#include <algorithm>

namespace qvan::storage {

using util::ByteSpan;

void FlatOps::SortUnique() {
  // A batch given in order (a flush) needs no sort.
  bool sorted = true;
  for (size_t i = 1; i < ops.size() && sorted; ++i) sorted = Less(Key(ops[i - 1]), Key(ops[i]));
  if (sorted) return;
  // Most keys are a short prefix and a hash: their heads decide nearly
  // every comparison without reading the keys again.
  struct Item {
    uint64_t head;
    size_t at;
  };
  std::vector<Item> items(ops.size());
  for (size_t i = 0; i < ops.size(); ++i) items[i] = {Head(Key(ops[i])), i};
  auto less = [this](const Item& a, const Item& b) {
    return Less(a.head, Key(ops[a.at]), b.head, Key(ops[b.at]));
  };
  std::stable_sort(items.begin(), items.end(), less);
  std::vector<Op> out;
  out.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i)
    if (i + 1 == items.size() || less(items[i], items[i + 1])) out.push_back(ops[items[i].at]);
  ops = std::move(out);
}

const FlatOps::Op* FlatOps::Find(ByteSpan key) const {
  auto it = std::lower_bound(ops.begin(), ops.end(), key, [this](const Op& op, ByteSpan k) { return Less(Key(op), k); });
  if (it == ops.end()) return nullptr;
  ByteSpan x = Key(*it);
  return x.size() == key.size() && std::equal(x.begin(), x.end(), key.begin()) ? &*it : nullptr;
}

}  // namespace qvan::storage
