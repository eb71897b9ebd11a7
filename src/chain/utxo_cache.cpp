#include "chain/utxo_cache.h"

#include <algorithm>
#include <string_view>

#include "chain/chain_store.h"
#include "chain/utxo.h"
#include "chain/utxo_set.h"

namespace qvan::chain {

namespace {

// What a cached key costs beyond its bytes: the map node, the two vectors'
// heap blocks and the allocator's rounding.
constexpr size_t kEntryOverhead = 112;

bool startsWith(ByteSpan key, std::string_view prefix) {
  return key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
}
bool hasPrefix(ByteSpan key, ByteSpan prefix) {
  return key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
}
bool equals(ByteSpan key, std::string_view s) {
  return key.size() == s.size() && std::equal(s.begin(), s.end(), key.begin());
}

// Keys whose every write the cache holds until a flush.
bool cachedKey(ByteSpan key) {
  return startsWith(key, kUTXOPrefix) || startsWith(key, kUTXOAddrPrefix) || equals(key, kUTXOTipKey) ||
         equals(key, kUTXOAddrReadyKey);
}
// Keys whose deletes the cache holds (their puts pass through): an undo
// record must stay in the store while the stored set may still need it.
bool deferredDeleteKey(ByteSpan key) { return startsWith(key, kUndoPrefix); }

size_t cost(const Bytes& key, const Bytes& value) { return key.size() + value.size() + kEntryOverhead; }

}  // namespace

class UTXOCache::CacheBatch final : public storage::Batch {
 public:
  explicit CacheBatch(UTXOCache& cache) : cache_(cache) {}
  void Delete(ByteSpan key) override { ops_.push_back({Bytes(key.begin(), key.end()), {}, true}); }
  void Put(ByteSpan key, ByteSpan value) override {
    ops_.push_back({Bytes(key.begin(), key.end()), Bytes(value.begin(), value.end()), false});
  }
  Error Write() override { return cache_.write(std::move(ops_)); }
  size_t Len() const override { return ops_.size(); }

 private:
  UTXOCache& cache_;
  std::vector<Op> ops_;
};

UTXOCache::UTXOCache(storage::DB& inner, size_t budgetBytes, uint64_t flushEveryBlocks)
    : inner_(inner), budget_(budgetBytes), flushEvery_(std::max<uint64_t>(flushEveryBlocks, 1)) {}

UTXOCache::~UTXOCache() { (void)FlushCache(); }

size_t UTXOCache::Usage() const {
  util::ReaderLock lock(mu_);
  return usage_;
}

void UTXOCache::setLocked(const Bytes& key, Entry entry) {
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    usage_ += cost(key, entry.value);
    entries_.emplace(key, std::move(entry));
    return;
  }
  usage_ -= cost(it->first, it->second.value);
  usage_ += cost(it->first, entry.value);
  it->second = std::move(entry);
}

void UTXOCache::eraseLocked(std::map<Bytes, Entry>::iterator it) {
  usage_ -= cost(it->first, it->second.value);
  entries_.erase(it);
}

Error UTXOCache::write(std::vector<Op>&& ops) {
  util::MutexLock wlock(writeMu_);
  // Pass-through operations go to the store first, as one batch; only when
  // it is accepted do the cached ones change the cache.
  auto batch = inner_.NewBatch();
  std::vector<const Op*> cached;
  uint64_t markers = 0;
  for (const Op& op : ops) {
    if (cachedKey(op.key) || (op.del && deferredDeleteKey(op.key))) {
      cached.push_back(&op);
      if (!op.del && equals(op.key, kUTXOTipKey)) ++markers;
      continue;
    }
    if (op.del)
      batch->Delete(op.key);
    else
      batch->Put(op.key, op.value);
    // A put of an undo record cancels a delete of it still waiting here.
    if (!op.del && deferredDeleteKey(op.key)) cached.push_back(&op);
  }
  if (batch->Len() > 0)
    if (Error e = batch->Write()) return e;

  // Whether the store holds a key the cache has no entry for: read before
  // taking the lock, which readers share. Only this writer changes entries.
  std::vector<int8_t> inStore(cached.size(), 1);
  {
    util::ReaderLock lock(mu_);
    for (size_t i = 0; i < cached.size(); ++i) {
      const Op& op = *cached[i];
      if (op.del || !cachedKey(op.key) || entries_.count(op.key)) continue;
      inStore[i] = -1;  // to be read below
    }
  }
  for (size_t i = 0; i < cached.size(); ++i)
    if (inStore[i] == -1) {
      auto has = inner_.Has(cached[i]->key);
      inStore[i] = !has.ok() || *has;  // unknown counts as present: its delete then reaches the store
    }

  {
    util::WriterLock lock(mu_);
    for (size_t i = 0; i < cached.size(); ++i) {
      const Op& op = *cached[i];
      auto it = entries_.find(op.key);
      if (!cachedKey(op.key)) {  // an undo record's deferred delete, or its cancellation
        if (op.del) {
          setLocked(op.key, Entry{{}, true, false});
        } else if (it != entries_.end()) {
          eraseLocked(it);
        }
        continue;
      }
      if (op.del) {
        if (it != entries_.end() && it->second.fresh)
          eraseLocked(it);
        else
          setLocked(op.key, Entry{{}, true, false});
        continue;
      }
      // A put keeps what is known of the store: a fresh key stays fresh.
      const bool fresh = it != entries_.end() ? it->second.fresh : !inStore[i];
      setLocked(op.key, Entry{op.value, false, fresh});
    }
  }

  markersSinceFlush_ += markers;
  bool full;
  {
    util::ReaderLock lock(mu_);
    full = usage_ > budget_;
  }
  if (full || markersSinceFlush_ >= flushEvery_) return flushLocked();
  return {};
}

Error UTXOCache::flushLocked() {
  auto batch = inner_.NewBatch();
  {
    util::ReaderLock lock(mu_);
    for (const auto& [key, e] : entries_) {
      if (e.deleted) {
        batch->Delete(key);
      } else {
        batch->Put(key, e.value);
      }
    }
  }
  markersSinceFlush_ = 0;
  if (batch->Len() == 0) return {};
  if (Error e = batch->Write()) return e;
  {
    util::WriterLock lock(mu_);
    entries_.clear();
    usage_ = 0;
  }
  flushes_.fetch_add(1);
  return {};
}

Error UTXOCache::FlushCache() {
  util::MutexLock wlock(writeMu_);
  return flushLocked();
}

Error UTXOCache::Close() {
  Error err = FlushCache();
  Error closed = inner_.Close();
  return err ? err : closed;
}

Error UTXOCache::Delete(ByteSpan key) {
  auto b = NewBatch();
  b->Delete(key);
  return b->Write();
}

Error UTXOCache::Put(ByteSpan key, ByteSpan value) {
  auto b = NewBatch();
  b->Put(key, value);
  return b->Write();
}

std::unique_ptr<storage::Batch> UTXOCache::NewBatch() { return std::make_unique<CacheBatch>(*this); }

Result<Bytes> UTXOCache::Get(ByteSpan key) {
  if (cachedKey(key) || deferredDeleteKey(key)) {
    util::ReaderLock lock(mu_);
    auto it = entries_.find(Bytes(key.begin(), key.end()));
    if (it != entries_.end()) {
      if (it->second.deleted) return storage::ErrNotFound;
      return it->second.value;
    }
  }
  return inner_.Get(key);
}

Result<bool> UTXOCache::Has(ByteSpan key) { return storage::HasByGet(*this, key); }

Error UTXOCache::ForEachWithPrefix(ByteSpan prefix, const storage::Visitor& visit) {
  // The cached entries under the prefix, copied so that the visitor may
  // read and write this store while the scan goes on.
  std::vector<std::pair<Bytes, Entry>> mine;
  {
    util::ReaderLock lock(mu_);
    for (auto it = entries_.lower_bound(Bytes(prefix.begin(), prefix.end()));
         it != entries_.end() && hasPrefix(it->first, prefix); ++it)
      mine.emplace_back(it->first, it->second);
  }
  size_t next = 0;
  Error stop;
  // Visits the cached entries that sort before `key` (all of them when
  // null); false once the visitor has stopped the scan.
  auto drainBefore = [&](const Bytes* key) -> bool {
    for (; next < mine.size() && (!key || mine[next].first < *key); ++next) {
      if (mine[next].second.deleted) continue;
      if ((stop = visit(mine[next].first, mine[next].second.value))) return false;
    }
    return true;
  };
  Error err = inner_.ForEachWithPrefix(prefix, [&](Bytes key, Bytes value) -> Error {
    if (!drainBefore(&key)) return stop;
    if (next < mine.size() && mine[next].first == key) {
      const auto& e = mine[next++];
      if (e.second.deleted) return {};
      return (stop = visit(std::move(key), e.second.value));
    }
    return (stop = visit(std::move(key), std::move(value)));
  });
  if (err) return err;
  drainBefore(nullptr);
  return stop;
}

}  // namespace qvan::chain
