// The orphan pool: transactions from peers whose fee cannot be worked out
// yet, usually because a parent has not been seen. When a parent is accepted,
// the peer layer releases the orphans waiting for it and tries them again.
// Small, bounded, in memory only; it never validates anything.
//
// Thread safety: every method takes the pool's lock for its whole duration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <set>
#include <vector>

#include "mempool/txpool.h"
#include "primitives/transaction.h"
#include "util/bytes.h"
#include "util/thread_annotations.h"

namespace qvan::mempool {

// Capacity of the peer server's orphan pool.
constexpr size_t kDefaultOrphanCapacity = 100;

class OrphanPool {
 public:
  // A pool holding at most `capacity` orphans; a capacity of 0 holds none.
  explicit OrphanPool(size_t capacity = kDefaultOrphanCapacity) : cap_(capacity) {}
  OrphanPool(const OrphanPool&) = delete;
  OrphanPool& operator=(const OrphanPool&) = delete;

  // Parks `tx` (nullptr, and anything when the capacity is 0, is ignored).
  // A transaction heavier than kMaxStandardTxWeight is refused with the
  // error of CheckStandardWeight and nothing changes. A transaction already
  // held is left as it is. When the pool is full the oldest held orphan is
  // evicted first, so the one being added is never the one evicted.
  Error Add(TransactionRef tx) EXCLUDES(mu_);

  // Takes out and returns every orphan that spends an output of `parent`, in
  // the order they were added; empty when none waits for it. An orphan with
  // several missing parents is released once, by the first to arrive.
  std::vector<TransactionRef> Release(const Hash& parent) EXCLUDES(mu_);

  // Number of orphans held.
  size_t Count() const EXCLUDES(mu_);

 private:
  struct Orphan {
    TransactionRef tx;
    uint64_t seq = 0;  // arrival order, unique
  };

  void removeLocked(Hash id) REQUIRES(mu_);  // by value: callers pass keys of the maps it edits

  const size_t cap_;
  mutable util::Mutex mu_;
  std::unordered_map<Hash, Orphan, TxIdHasher> txs_ GUARDED_BY(mu_);
  // Parent id → the orphans spending some output of it. No empty sets.
  // Ordered maps: parent ids come from unvalidated inputs, so a peer could
  // choose them to collide in a hash table.
  std::map<Hash, std::set<Hash>> by_parent_ GUARDED_BY(mu_);
  // Arrival order → orphan id, oldest first; the eviction order.
  std::map<uint64_t, Hash> by_age_ GUARDED_BY(mu_);
  uint64_t next_seq_ GUARDED_BY(mu_) = 0;
};

}  // namespace qvan::mempool
