// UTXOCache: the UTXO set's changes held in memory in front of the store.
//
// The cache is a store (storage::DB) over the chain's store. Writes to the
// UTXO records ("u/"), the address index ("ua/"), the UTXO marker
// ("utxotip") and the index marker ("uaready") stay in memory; deletes of
// undo records ("bu/") wait there too; every other operation passes
// through at once. Reads and prefix scans see the store with the cached
// changes laid over it. An output created and spent while cached never
// reaches the store: the cache knows it was not there, from the read that
// applying a block makes of every output it creates (an address index
// entry is known absent when its output's record is), or else from a
// store read of its own.
//
// The cached changes are written to the store in one atomic sorted write
// (a flush): when their memory passes the budget, every `flushEveryBlocks`
// UTXO marker writes (one per connected or disconnected block), on
// FlushCache, and when the cache is destroyed. Between flushes the store
// holds the UTXO set, its index and the marker of the last flush, while
// blocks, undo records and "tip" move on; undo records of blocks reverted
// since then are still there. So after a crash at any instant the stored
// UTXO set is that of the block its marker names, and the chain brings it
// to the tip by reverting and reconnecting stored blocks (NewBlockchain).
//
// Thread safety: every operation may be called from any thread. Writes are
// serialised; reads take a shared lock for their look-up only, so a scan
// sees the cached changes as they were when it started.
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <memory>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "chain/utxo.h"
#include "chain/utxo_set.h"
#include "storage/db.h"
#include "storage/flat_ops.h"
#include "util/thread_annotations.h"

namespace qvan::chain {

using util::Bytes;
using util::ByteSpan;
using util::Error;
using util::Result;

// Default memory budget of the cache, in megabytes (--utxo-cache).
inline constexpr int kDefaultUTXOCacheMB = 450;
// Blocks connected or disconnected between two flushes at most, so that a
// restart after a crash has a bounded number of blocks to reconnect.
inline constexpr uint64_t kDefaultUTXOFlushBlocks = 2000;

class UTXOCache final : public storage::DB {
 public:
  // `inner` must outlive the cache.
  UTXOCache(storage::DB& inner, size_t budgetBytes, uint64_t flushEveryBlocks = kDefaultUTXOFlushBlocks);
  // Flushes; an error is lost (call FlushCache first to see it).
  ~UTXOCache() override;

  // Writes every cached change to the store in one sorted write and
  // empties the cache. The store's error unchanged; the cache keeps its
  // changes then.
  Error FlushCache() EXCLUDES(writeMu_, mu_);

  // Bytes the cached changes take, as counted against the budget.
  size_t Usage() const EXCLUDES(mu_);
  // Flushes done so far.
  uint64_t Flushes() const { return flushes_.load(); }

  // Flushes, then closes the store below.
  Error Close() override EXCLUDES(writeMu_, mu_);
  Error Delete(ByteSpan key) override EXCLUDES(writeMu_, mu_);
  Error ForEachWithPrefix(ByteSpan prefix, const storage::Visitor& visit) override EXCLUDES(mu_);
  Result<Bytes> Get(ByteSpan key) override EXCLUDES(mu_);
  Result<std::vector<std::optional<Bytes>>> GetMany(std::span<const ByteSpan> keys) override EXCLUDES(mu_);
  Result<bool> Has(ByteSpan key) override EXCLUDES(mu_);
  // Its Write sends the pass-through operations to the store as one batch
  // first, then applies the cached ones; a failed store write changes
  // nothing in the cache. A write may end with a flush, whose error it
  // returns.
  std::unique_ptr<storage::Batch> NewBatch() override;
  Error Put(ByteSpan key, ByteSpan value) override EXCLUDES(writeMu_, mu_);

 private:
  class CacheBatch;
  // One operation of a batch, viewing the batch's buffer.
  struct Op {
    ByteSpan key, value;
    bool del;
  };
  struct Entry {
    Bytes value;
    bool deleted = false;  // a delete waiting for the flush
    bool fresh = false;    // the store does not hold the key: a delete just forgets it
  };
  // The "u/" records, by far the most entries, are only ever scanned as a
  // whole: they live in a hash table keyed by their fixed-size key, hashed
  // with a per-cache secret so that chosen txids cannot pile up in one
  // bucket. The address index entries, scanned one address at a time, live
  // in an ordered map with their fixed-size key in the node, every other
  // key in an ordered map of its own.
  using RecordKey = std::array<uint8_t, kUTXOKeySize>;
  using AddrKey = std::array<uint8_t, kUTXOAddrKeySize>;
  struct RecordHash {
    uint64_t k0, k1;
    static RecordHash Random();
    size_t operator()(const RecordKey& key) const noexcept;
  };
  struct KeyLess {
    using is_transparent = void;
    bool operator()(ByteSpan a, ByteSpan b) const noexcept;
  };
  using RecordEntries = absl::flat_hash_map<RecordKey, Entry, RecordHash>;
  using AddrEntries = std::map<AddrKey, Entry, KeyLess>;
  using OtherEntries = std::map<Bytes, Entry, KeyLess>;
  // Calls `fn` with the table of `self` that holds `key`; the caller holds
  // `self.mu_` (shared, or exclusive to change the table).
  template <typename Self, typename Fn>
  static decltype(auto) withTable(Self& self, ByteSpan key, Fn&& fn);
  // "u/" keys that a read found in neither the cache nor the store since
  // the last write: a put of one of them needs no store read to know it is
  // fresh. Bounded; emptied by every write, which may change the store.
  static constexpr size_t kMaxAbsent = 1 << 16;
  // Adds `keys` (record keys that a read found in neither the cache nor
  // the store) to absent_, unless a write came in since the read, which
  // saw `writes` writes.
  void rememberAbsent(std::span<const ByteSpan> keys, uint64_t writes) EXCLUDES(mu_);

  Error write(const storage::FlatOps& batch) EXCLUDES(writeMu_, mu_);
  Error flushLocked() REQUIRES(writeMu_) EXCLUDES(mu_);
  // The entry of `key`, or null.
  const Entry* findLocked(ByteSpan key) const REQUIRES_SHARED(mu_);
  // For a key without an entry here: true when the store is known not to
  // hold it; false when only a store read can tell.
  bool knownFreshLocked(ByteSpan key) const REQUIRES_SHARED(mu_);
  // Applies one cached operation to the table of its key; `inStore` tells,
  // for a put of a key without an entry, whether the store holds it.
  // Returns the change of the usage, which the caller adds.
  template <typename Table>
  int64_t applyTo(Table& entries, const Op& op, bool inStore) REQUIRES(mu_);
  // Cached operations from which a write changes its tables side by side.
  static constexpr size_t kParallelApply = 256;

  storage::DB& inner_;
  const size_t budget_;
  const uint64_t flushEvery_;
  util::Mutex writeMu_;  // orders writers and flushes
  mutable util::SharedMutex mu_;
  RecordEntries records_ GUARDED_BY(mu_);
  AddrEntries addrs_ GUARDED_BY(mu_);
  OtherEntries others_ GUARDED_BY(mu_);
  absl::flat_hash_set<RecordKey, RecordHash> absent_ GUARDED_BY(mu_);
  uint64_t writes_ GUARDED_BY(mu_) = 0;  // writes and flushes so far: a read's absence holds until the next
  size_t usage_ GUARDED_BY(mu_) = 0;
  uint64_t markersSinceFlush_ GUARDED_BY(writeMu_) = 0;
  std::atomic<uint64_t> flushes_{0};
};

}  // namespace qvan::chain
