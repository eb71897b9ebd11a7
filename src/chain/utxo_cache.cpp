#include "chain/utxo_cache.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <random>
#include <type_traits>
#include <string_view>

#include "chain/chain_store.h"
#include "chain/helper_threads.h"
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

size_t cost(size_t keySize, const Bytes& value) { return keySize + value.size() + kEntryOverhead; }

// A record key of the hash table: "u/" keys of the usual size.
bool isRecordKey(ByteSpan key) { return key.size() == kUTXOKeySize && startsWith(key, kUTXOPrefix); }
// An address index key of the ordered map of its own.
bool isAddrKey(ByteSpan key) { return key.size() == kUTXOAddrKeySize && startsWith(key, kUTXOAddrPrefix); }

template <typename K>
K toKey(ByteSpan key) {
  if constexpr (std::is_same_v<K, Bytes>) {
    return Bytes(key.begin(), key.end());
  } else {
    K k;
    std::copy(key.begin(), key.end(), k.begin());
    return k;
  }
}

uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

}  // namespace

size_t UTXOCache::RecordHash::operator()(const RecordKey& key) const noexcept {
  // The txid's first 16 bytes and the index, folded with the secret by a
  // 64 x 64 -> 128-bit product.
  const uint64_t x = load64(key.data() + 2) ^ k0;
  const uint64_t y = (load64(key.data() + 10) ^ k1) + load64(key.data() + kUTXOKeySize - 8);
  const unsigned __int128 m = static_cast<unsigned __int128>(x) * y;
  return static_cast<size_t>(static_cast<uint64_t>(m) ^ static_cast<uint64_t>(m >> 64));
}

bool UTXOCache::KeyLess::operator()(ByteSpan a, ByteSpan b) const noexcept {
  const int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
  return c < 0 || (c == 0 && a.size() < b.size());
}

template <typename Self, typename Fn>
decltype(auto) UTXOCache::withTable(Self& self, ByteSpan key, Fn&& fn) NO_THREAD_SAFETY_ANALYSIS {
  if (isRecordKey(key)) return fn(self.records_);
  if (isAddrKey(key)) return fn(self.addrs_);
  return fn(self.others_);
}

class UTXOCache::CacheBatch final : public storage::Batch {
 public:
  explicit CacheBatch(UTXOCache& cache) : cache_(cache) {}
  void Delete(ByteSpan key) override { ops_.Add(key, {}, true); }
  void Put(ByteSpan key, ByteSpan value) override { ops_.Add(key, value, false); }
  Error Write() override { return cache_.write(ops_); }
  size_t Len() const override { return ops_.ops.size(); }
  void Reserve(size_t ops, size_t bytes) override { ops_.Reserve(ops, bytes); }

 private:
  UTXOCache& cache_;
  storage::FlatOps ops_;
};

UTXOCache::RecordHash UTXOCache::RecordHash::Random() {
  std::random_device rd;
  auto word = [&] { return (static_cast<uint64_t>(rd()) << 32) | rd(); };
  return {word(), word()};
}

UTXOCache::UTXOCache(storage::DB& inner, size_t budgetBytes, uint64_t flushEveryBlocks)
    : inner_(inner),
      budget_(budgetBytes),
      flushEvery_(std::max<uint64_t>(flushEveryBlocks, 1)),
      records_(0, RecordHash::Random()),
      absent_(0, records_.hash_function()) {}

UTXOCache::~UTXOCache() { (void)FlushCache(); }

size_t UTXOCache::Usage() const {
  util::ReaderLock lock(mu_);
  return usage_;
}

const UTXOCache::Entry* UTXOCache::findLocked(ByteSpan key) const {
  return withTable(*this, key, [&](const auto& entries) -> const Entry* {
    using K = typename std::decay_t<decltype(entries)>::key_type;
    auto it = entries.find(toKey<K>(key));
    return it == entries.end() ? nullptr : &it->second;
  });
}

bool UTXOCache::knownFreshLocked(ByteSpan key) const {
  if (isRecordKey(key)) return absent_.count(toKey<RecordKey>(key)) > 0;
  // The store's address index matches the store's records (both change in
  // the same flush): without the output's record, the store holds none of
  // its index entries.
  if (startsWith(key, kUTXOAddrPrefix) && key.size() == kUTXOAddrKeySize) {
    RecordKey record;
    std::copy(kUTXOPrefix.begin(), kUTXOPrefix.end(), record.begin());
    std::copy(key.end() - (kUTXOKeySize - kUTXOPrefix.size()), key.end(), record.begin() + kUTXOPrefix.size());
    if (absent_.count(record)) return true;
    if (auto it = records_.find(record); it != records_.end() && it->second.fresh) return true;
  }
  return false;
}

template <typename Table>
int64_t UTXOCache::applyTo(Table& entries, const Op& op, bool inStore) {
  // One look-up per operation: the entry is made (empty) when missing.
  const auto made_it = entries.try_emplace(toKey<typename Table::key_type>(op.key));
  const auto it = made_it.first;
  const bool made = made_it.second;
  Entry& e = it->second;
  const int64_t before = made ? 0 : static_cast<int64_t>(cost(op.key.size(), e.value));
  const bool erase = !cachedKey(op.key) ? !op.del : op.del && !made && e.fresh;
  if (erase) {
    // An undo record's put cancelling its deferred delete, or the spend of
    // an output the store never had.
    entries.erase(it);
    return -before;
  }
  if (op.del) {
    e = Entry{{}, true, false};
  } else {
    // A put keeps what is known of the store: a fresh key stays fresh.
    e = Entry{Bytes(op.value.begin(), op.value.end()), false, made ? !inStore : e.fresh};
  }
  return static_cast<int64_t>(cost(op.key.size(), e.value)) - before;
}

Error UTXOCache::write(const storage::FlatOps& flat) {
  std::vector<Op> ops;
  ops.reserve(flat.ops.size());
  for (const auto& op : flat.ops) ops.push_back({flat.Key(op), flat.Value(op), op.del});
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

  // Whether the store holds a key the cache has no entry for, for each put
  // of one: known here, or read from the store before taking the lock that
  // readers share. Only this writer changes entries.
  std::vector<uint8_t> inStore(cached.size(), 1), read(cached.size(), 0);
  {
    util::ReaderLock lock(mu_);
    for (size_t i = 0; i < cached.size(); ++i) {
      const Op& op = *cached[i];
      if (op.del || !cachedKey(op.key)) continue;
      if (knownFreshLocked(op.key))
        inStore[i] = 0;
      else
        read[i] = !findLocked(op.key);
    }
  }
  for (size_t i = 0; i < cached.size(); ++i)
    if (read[i]) {
      auto has = inner_.Has(cached[i]->key);
      inStore[i] = !has.ok() || *has;  // unknown counts as present: its delete then reaches the store
    }

  {
    util::WriterLock lock(mu_);
    // The records and the other keys live in tables of their own, changed
    // side by side when there are enough; each key's operations stay in
    // order within its table.
    std::vector<size_t> parts[2];
    for (size_t i = 0; i < cached.size(); ++i) parts[isRecordKey(cached[i]->key) ? 0 : 1].push_back(i);
    int64_t delta[2] = {0, 0};
    auto apply = [&](size_t part) NO_THREAD_SAFETY_ANALYSIS {  // under this thread's exclusive lock
      for (size_t i : parts[part]) {
        const Op& op = *cached[i];
        if (part == 0)
          delta[0] += applyTo(records_, op, inStore[i]);
        else if (isAddrKey(op.key))
          delta[1] += applyTo(addrs_, op, inStore[i]);
        else
          delta[1] += applyTo(others_, op, inStore[i]);
      }
    };
    if (cached.size() >= kParallelApply) {
      ParallelFor(2, apply);
    } else {
      apply(0);
      apply(1);
    }
    usage_ = static_cast<size_t>(static_cast<int64_t>(usage_) + delta[0] + delta[1]);
    absent_.clear();
    ++writes_;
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
  // The store is given the changes in key order: the records (in no
  // order) are sorted beside the merge of the other tables (each in
  // order), then the two runs are merged.
  struct Item {
    uint64_t head;
    ByteSpan key;
    const Entry* e;
    // The runs merge straight into the store's operations.
    operator storage::SortedOp() const { return {key, e->value, e->deleted}; }
  };
  auto less = [](const Item& a, const Item& b) {
    return storage::FlatOps::Less(a.head, a.key, b.head, b.key);
  };
  markersSinceFlush_ = 0;
  {
    // Shared: readers go on while the store is written. Only this writer
    // changes the entries, which the operations view.
    util::ReaderLock lock(mu_);
    std::vector<Item> runs[2];
    auto item = [](ByteSpan key, const Entry& e) { return Item{storage::FlatOps::Head(key), key, &e}; };
    ParallelFor(2, [&](size_t part) NO_THREAD_SAFETY_ANALYSIS {  // under this thread's shared lock
      std::vector<Item>& run = runs[part];
      if (part == 0) {
        run.reserve(records_.size());
        for (const auto& [key, e] : records_) run.push_back(item(key, e));
        std::sort(run.begin(), run.end(), less);
        return;
      }
      run.reserve(addrs_.size() + others_.size());
      for (const auto& [key, e] : addrs_) run.push_back(item(key, e));
      for (const auto& [key, e] : others_) run.push_back(item(key, e));
      std::inplace_merge(run.begin(), run.begin() + static_cast<std::ptrdiff_t>(addrs_.size()), run.end(), less);
    });
    // Each key lives in one table, so the runs hold no key twice.
    std::vector<storage::SortedOp> ops;
    ops.reserve(runs[0].size() + runs[1].size());
    std::merge(runs[0].begin(), runs[0].end(), runs[1].begin(), runs[1].end(), std::back_inserter(ops), less);
    if (ops.empty()) return {};
    if (Error e = inner_.WriteSorted(ops)) return e;
  }
  {
    util::WriterLock lock(mu_);
    records_.clear();
    addrs_.clear();
    others_.clear();
    absent_.clear();
    ++writes_;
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
  if (!cachedKey(key) && !deferredDeleteKey(key)) return inner_.Get(key);
  uint64_t writes;
  {
    util::ReaderLock lock(mu_);
    if (const Entry* e = findLocked(key)) {
      if (e->deleted) return storage::ErrNotFound;
      return e->value;
    }
    writes = writes_;
  }
  auto v = inner_.Get(key);
  if (!v.ok() && v.error().Is(storage::ErrNotFound) && isRecordKey(key)) rememberAbsent({&key, 1}, writes);
  return v;
}

void UTXOCache::rememberAbsent(std::span<const ByteSpan> keys, uint64_t writes) {
  if (keys.empty()) return;
  // Still true unless a write came in since the read: the store changes
  // its cached keys only through this cache's writes.
  util::WriterLock lock(mu_);
  for (size_t i = 0; i < keys.size() && writes_ == writes && absent_.size() < kMaxAbsent; ++i)
    absent_.insert(toKey<RecordKey>(keys[i]));
}

Result<std::vector<std::optional<Bytes>>> UTXOCache::GetMany(std::span<const ByteSpan> keys) {
  std::vector<std::optional<Bytes>> out(keys.size());
  std::vector<bool> missing(keys.size(), true);
  uint64_t writes;
  {
    util::ReaderLock lock(mu_);
    for (size_t i = 0; i < keys.size(); ++i)
      if (cachedKey(keys[i]) || deferredDeleteKey(keys[i]))
        if (const Entry* e = findLocked(keys[i])) {
          missing[i] = false;
          if (!e->deleted) out[i] = e->value;
        }
    writes = writes_;
  }
  if (Error e = GetManyBelow(inner_, keys, missing, out)) return e;
  std::vector<ByteSpan> absent;
  for (size_t i = 0; i < keys.size(); ++i)
    if (missing[i] && !out[i] && isRecordKey(keys[i])) absent.push_back(keys[i]);
  rememberAbsent(absent, writes);
  return out;
}

Result<bool> UTXOCache::Has(ByteSpan key) { return storage::HasByGet(*this, key); }

Error UTXOCache::ForEachWithPrefix(ByteSpan prefix, const storage::Visitor& visit) {
  // The cached entries under the prefix, copied and in key order, so that
  // the visitor may read and write this store while the scan goes on.
  std::vector<std::pair<Bytes, Entry>> mine;
  {
    util::ReaderLock lock(mu_);
    auto range = [&](const auto& entries) {
      for (auto it = entries.lower_bound(prefix); it != entries.end() && hasPrefix(it->first, prefix); ++it)
        mine.emplace_back(Bytes(it->first.begin(), it->first.end()), it->second);
    };
    range(addrs_);
    range(others_);
    // Records are scanned as a whole set only (a snapshot, a check), never
    // by a narrow prefix: sorting them then is part of a full scan's cost.
    if (hasPrefix(storage::Key(kUTXOPrefix), prefix) || startsWith(prefix, kUTXOPrefix))
      for (const auto& [key, e] : records_)
        if (hasPrefix(key, prefix)) mine.emplace_back(Bytes(key.begin(), key.end()), e);
  }
  std::sort(mine.begin(), mine.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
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
