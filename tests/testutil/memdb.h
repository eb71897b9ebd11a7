// An in-memory store with the contract of storage::DB, for tests that run
// under ThreadSanitizer (the engine of the disk store is not instrumented
// and its lock-free memtable reads as racy there), and for tests that
// watch, hold up or fail batch writes through a hook.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "storage/db.h"
#include "util/thread_annotations.h"

namespace qvan::testutil {

class MemDB final : public storage::DB {
 public:
  // Called by every batch Write with the batch's keys in the order given,
  // before anything is stored; an error fails the write, storing nothing.
  // Set it before the store is shared between threads.
  using BatchHook = std::function<util::Error(const std::vector<util::Bytes>& keys)>;
  void SetBatchHook(BatchHook hook) { hook_ = std::move(hook); }

  util::Error Close() override { return {}; }
  util::Error Delete(util::ByteSpan key) override {
    util::MutexLock lock(mu_);
    data_.erase(util::Bytes(key.begin(), key.end()));
    return {};
  }
  util::Error ForEachWithPrefix(util::ByteSpan prefix, const storage::Visitor& visit) override {
    std::vector<std::pair<util::Bytes, util::Bytes>> snap;
    {
      util::MutexLock lock(mu_);
      util::Bytes p(prefix.begin(), prefix.end());
      for (auto it = data_.lower_bound(p);
           it != data_.end() && it->first.size() >= p.size() && std::equal(p.begin(), p.end(), it->first.begin()); ++it)
        snap.push_back(*it);
    }
    for (auto& [k, v] : snap)
      if (util::Error e = visit(std::move(k), std::move(v))) return e;
    return {};
  }
  util::Result<util::Bytes> Get(util::ByteSpan key) override {
    util::MutexLock lock(mu_);
    auto it = data_.find(util::Bytes(key.begin(), key.end()));
    if (it == data_.end()) return storage::ErrNotFound;
    return it->second;
  }
  util::Result<bool> Has(util::ByteSpan key) override {
    util::MutexLock lock(mu_);
    return data_.count(util::Bytes(key.begin(), key.end())) > 0;
  }
  std::unique_ptr<storage::Batch> NewBatch() override { return std::make_unique<MemBatch>(*this); }
  util::Error Put(util::ByteSpan key, util::ByteSpan value) override {
    util::MutexLock lock(mu_);
    data_[util::Bytes(key.begin(), key.end())] = util::Bytes(value.begin(), value.end());
    return {};
  }

 private:
  class MemBatch final : public storage::Batch {
   public:
    explicit MemBatch(MemDB& db) : db_(db) {}
    void Delete(util::ByteSpan key) override { ops_.push_back({util::Bytes(key.begin(), key.end()), {}, true}); }
    void Put(util::ByteSpan key, util::ByteSpan value) override {
      ops_.push_back({util::Bytes(key.begin(), key.end()), util::Bytes(value.begin(), value.end()), false});
    }
    util::Error Write() override {
      if (db_.hook_) {
        std::vector<util::Bytes> keys;
        for (const Op& op : ops_) keys.push_back(op.key);
        if (util::Error e = db_.hook_(keys)) return e;
      }
      util::MutexLock lock(db_.mu_);
      for (const Op& op : ops_) {
        if (op.del)
          db_.data_.erase(op.key);
        else
          db_.data_[op.key] = op.value;
      }
      return {};
    }
    size_t Len() const override { return ops_.size(); }

   private:
    struct Op {
      util::Bytes key, value;
      bool del;
    };
    MemDB& db_;
    std::vector<Op> ops_;
  };

  BatchHook hook_;
  util::Mutex mu_;
  std::map<util::Bytes, util::Bytes> data_ GUARDED_BY(mu_);
};

}  // namespace qvan::testutil
