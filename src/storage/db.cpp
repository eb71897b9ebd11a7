/*
 * Default DB methods and helpers for layered stores. GetMany reads each key with Get and turns
 * ErrNotFound into nullopt. WriteSorted commits everything through one presized batch.
 * GetManyBelow forwards only the missing keys in one call and scatters the answers back. HasByGet
 * maps ErrNotFound to false.
 */
#include "storage/db.h"

namespace qvan::storage {

const Error ErrNotFound = Error::New("key not found");

Result<std::vector<std::optional<Bytes>>> DB::GetMany(std::span<const ByteSpan> keys) {
  std::vector<std::optional<Bytes>> out(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    auto v = Get(keys[i]);
    // Any error other than ErrNotFound returns at once, and the values already read are dropped.
    if (v.ok())
      out[i] = std::move(*v);
    else if (!v.error().Is(ErrNotFound))
      return v.error();
  }
  return out;
}

Error DB::WriteSorted(std::span<const SortedOp> ops) {
  auto batch = NewBatch();
  size_t bytes = 0;
  // The total feeds Reserve, which must be called before the first operation.
  for (const SortedOp& op : ops) bytes += op.key.size() + op.value.size();
  batch->Reserve(ops.size(), bytes);
  for (const SortedOp& op : ops) {
    if (op.del)
      batch->Delete(op.key);
    else
      batch->Put(op.key, op.value);
  }
  return batch->Write();
}

Error GetManyBelow(DB& below, std::span<const ByteSpan> keys, const std::vector<bool>& missing,
                   std::vector<std::optional<Bytes>>& values) {
  std::vector<ByteSpan> rest;
  for (size_t i = 0; i < keys.size(); ++i)
    if (missing[i]) rest.push_back(keys[i]);
  if (rest.empty()) return {};
  auto got = below.GetMany(rest);
  if (!got.ok()) return got.error();
  // j advances only at marked positions, keeping it in step with rest: with missing
  // {false,true,true}, got[0] goes to values[1].
  for (size_t i = 0, j = 0; i < keys.size(); ++i)
    if (missing[i]) values[i] = std::move((*got)[j++]);
  return {};
}

Result<bool> HasByGet(DB& db, ByteSpan key) {
  auto v = db.Get(key);
  if (v.ok()) return true;
  if (v.error().Is(ErrNotFound)) return false;
  return v.error();
}

}  // namespace qvan::storage
