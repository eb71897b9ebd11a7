#include "storage/flat_ops.h"

#include <algorithm>

namespace qvan::storage {

using util::ByteSpan;

void FlatOps::SortUnique() {
  auto less = [this](const Op& a, const Op& b) { return Less(Key(a), Key(b)); };
  std::stable_sort(ops.begin(), ops.end(), less);
  auto out = ops.begin();
  for (auto it = ops.begin(); it != ops.end(); ++it)
    if (it + 1 == ops.end() || less(*it, *(it + 1))) *out++ = *it;
  ops.erase(out, ops.end());
}

const FlatOps::Op* FlatOps::Find(ByteSpan key) const {
  auto it = std::lower_bound(ops.begin(), ops.end(), key, [this](const Op& op, ByteSpan k) { return Less(Key(op), k); });
  if (it == ops.end()) return nullptr;
  ByteSpan x = Key(*it);
  return x.size() == key.size() && std::equal(x.begin(), x.end(), key.begin()) ? &*it : nullptr;
}

}  // namespace qvan::storage
