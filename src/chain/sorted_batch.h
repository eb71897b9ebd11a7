// A batch that gathers puts and deletes and hands them to a store batch in
// key order, the last operation on each key winning as in any batch. The
// store's in-memory table inserts keys that arrive in order far faster
// than keys in random order (each insert starts from where the previous
// one ended), and a block's batch holds a thousand or more keys with
// random hashes in them.
#pragma once

#include <algorithm>
#include <vector>

#include "storage/db.h"

namespace qvan::chain {

class SortedBatch final : public storage::Batch {
 public:
  void Delete(util::ByteSpan key) override { ops_.push_back({util::Bytes(key.begin(), key.end()), {}, true}); }
  void Put(util::ByteSpan key, util::ByteSpan value) override {
    ops_.push_back({util::Bytes(key.begin(), key.end()), util::Bytes(value.begin(), value.end()), false});
  }
  // Not a store batch of its own: use MoveTo.
  util::Error Write() override { return util::Error::New("sorted batch: write through MoveTo"); }
  size_t Len() const override { return ops_.size(); }

  // Appends the operations to `out` in key order, one per key (the last
  // one given), and empties this batch.
  void MoveTo(storage::Batch& out) {
    std::stable_sort(ops_.begin(), ops_.end(), [](const Op& a, const Op& b) { return a.key < b.key; });
    for (size_t i = 0; i < ops_.size(); ++i) {
      if (i + 1 < ops_.size() && ops_[i + 1].key == ops_[i].key) continue;
      if (ops_[i].del)
        out.Delete(ops_[i].key);
      else
        out.Put(ops_[i].key, ops_[i].value);
    }
    ops_.clear();
  }

 private:
  struct Op {
    util::Bytes key, value;
    bool del;
  };
  std::vector<Op> ops_;
};

}  // namespace qvan::chain
