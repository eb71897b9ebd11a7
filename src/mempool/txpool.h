// The transaction pool: the node's unconfirmed transactions, indexed by id,
// by the outpoints they spend and by fee rate, with replace-by-fee.
//
// The pool is a pure in-memory index. It does not validate scripts, does not
// read the UTXO set and does not compute fees: callers validate a transaction
// and pass its fee in. Its own policy is the structural check, the weight
// limit, the duplicate check and the replace-by-fee rule below. Nothing is persisted, nothing
// expires and the pool has no size limit.
//
// Thread safety: every public method is safe to call from many threads at
// once. `Add`, `RemoveBlock` and `Remove` hold the pool's lock exclusively for
// the whole update, so a replacement with its evictions and insertion is
// atomic to readers; every query holds it shared. Returned transactions are
// shared with the pool and are read-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "primitives/block.h"
#include "primitives/transaction.h"
#include "util/bytes.h"
#include "util/error.h"
#include "util/thread_annotations.h"

namespace qvan::mempool {

using primitives::OutPoint;
using primitives::TransactionRef;
using primitives::TxOutput;
using util::Error;
using util::Hash;

// A replacement's fee rate must be at least 11/10 of the combined fee rate of
// the transactions it replaces.
constexpr int64_t RBFFeerateBumpNumerator = 11;
constexpr int64_t RBFFeerateBumpDenominator = 10;
// A replacement also pays this many atoms per vbyte of its own size on top of
// the fees it replaces.
constexpr int64_t MinRelayFeeAtomsPerVByte = 1;

// The heaviest transaction the pools take, in weight units. Checking a
// transaction's legacy signatures hashes the whole transaction once per
// input, so the cost of a transaction grows with the square of its size;
// blocks may hold heavier ones, but the node neither keeps nor relays them.
constexpr int64_t kMaxStandardTxWeight = 400000;

// Nothing when tx weighs at most kMaxStandardTxWeight, else "transaction
// weight W exceeds standard maximum 400000". Used by both pools.
Error CheckStandardWeight(const primitives::Transaction& tx);

// "transaction already in mempool".
extern const Error ErrAlreadyInPool;
// Wrapped by both replace-by-fee rejections ("RBF rejected: ...").
extern const Error ErrRBFRejected;

// Virtual size in vbytes of a transaction of this weight: (weight + 3) / 4,
// at least 1.
int64_t VirtualSize(int64_t weight);

struct PoolFee {
  int64_t fee = 0;      // atoms, as given to Add
  int64_t feerate = 0;  // fee / vsize, atoms per vbyte, truncated
};

// A transaction hash as a hash-table key; ids are uniformly distributed.
struct TxIdHasher {
  size_t operator()(const Hash& h) const noexcept;
};

class TxPool {
 public:
  TxPool() = default;
  TxPool(const TxPool&) = delete;
  TxPool& operator=(const TxPool&) = delete;

  // Admits `tx`, which pays `fee_atoms`. Checks, first failure wins, the pool
  // is unchanged on any failure:
  //   "cannot add nil transaction"; "coinbase transactions cannot be added to
  //   the mempool"; "transaction has no inputs"; "transaction has no outputs";
  //   "fee must be non-negative"; "transaction output has non-positive value
  //   at index N"; "transaction weight W exceeds standard maximum 400000"
  //   (CheckStandardWeight); ErrAlreadyInPool.
  // When inputs spend outpoints that pool transactions already spend, those
  // transactions (the direct conflicts) are replaced, with all their pool
  // descendants, provided that
  //   feerate * sum(conflict vsize) * 10 >= sum(conflict fee) * 11, else
  //   "RBF rejected: feerate F atoms/vB fails 1.1× bump over C atoms/vB", and
  //   fee >= sum(conflict fee) + vsize * MinRelayFeeAtomsPerVByte, else
  //   "RBF rejected: fee F < required R (replaced S + V vbytes bandwidth)".
  // Takes the lock exclusively.
  Error Add(TransactionRef tx, int64_t fee_atoms) EXCLUDES(mu_);

  // Called after `block` is connected. Removes the block's transactions from
  // the pool (their pool children stay: they now spend confirmed outputs),
  // and removes every pool transaction that spends an outpoint a block
  // transaction spends under another id, together with its descendants: those
  // can never confirm. Takes the lock exclusively.
  void RemoveBlock(const primitives::Block& block) EXCLUDES(mu_);

  // Removes the transaction and all its pool descendants; false when the id
  // is not in the pool. Takes the lock exclusively.
  bool Remove(const Hash& txid) EXCLUDES(mu_);

  // Queries; each takes the lock shared.
  bool Has(const Hash& txid) const EXCLUDES(mu_);
  // The pool's own transaction object, or nullptr when absent.
  TransactionRef Get(const Hash& txid) const EXCLUDES(mu_);
  // nullopt when absent.
  std::optional<PoolFee> FeeOf(const Hash& txid) const EXCLUDES(mu_);
  // Output `Index` of pool transaction `TxID`; nullopt when no pool
  // transaction has that id or it has no such output.
  std::optional<TxOutput> GetOutput(const OutPoint& op) const EXCLUDES(mu_);
  // At most `max_count` transactions, best first: higher fee rate first, then
  // smaller vsize, then earlier admission. Dependencies between pool
  // transactions are not considered (a child may precede its parent).
  // O(max_count) work under the lock.
  std::vector<TransactionRef> GetSorted(size_t max_count) const EXCLUDES(mu_);
  // Every pool transaction, in no particular order.
  std::vector<TransactionRef> GetAll() const EXCLUDES(mu_);
  // Number of pool transactions.
  size_t Count() const EXCLUDES(mu_);
  // Sum of the full encoding lengths (witness included) of pool transactions.
  size_t Size() const EXCLUDES(mu_);

 private:
  struct Entry {
    TransactionRef tx;
    int64_t fee = 0;
    int64_t vsize = 0;
    int64_t feerate = 0;
    size_t size = 0;   // full encoding length
    uint64_t seq = 0;  // admission order, unique
  };

  // Position of an entry in the fee-rate order; unique through `seq`.
  struct RankKey {
    int64_t feerate;
    int64_t vsize;
    uint64_t seq;
    TransactionRef tx;  // not part of the order
  };
  struct BetterFirst {
    bool operator()(const RankKey& a, const RankKey& b) const;
  };

  using EntryMap = std::unordered_map<Hash, Entry, TxIdHasher>;

  void insertLocked(const Hash& txid, Entry entry) REQUIRES(mu_);
  // Unlinks one entry; spender-index slots that name another transaction are
  // left alone.
  void deleteEntryLocked(EntryMap::iterator it) REQUIRES(mu_);
  // Removes a transaction and its descendants at any depth. Iterative, so a
  // long chain of descendants cannot exhaust the stack.
  void removeLocked(const Hash& txid) REQUIRES(mu_);
  // Removes a transaction only; its descendants stay.
  void removeConfirmedLocked(const Hash& txid) REQUIRES(mu_);

  mutable util::SharedMutex mu_;
  EntryMap entries_ GUARDED_BY(mu_);
  // Spender index: outpoint → id of the pool transaction spending it.
  std::unordered_map<OutPoint, Hash, primitives::OutPointHasher> outpoints_ GUARDED_BY(mu_);
  std::set<RankKey, BetterFirst> ranked_ GUARDED_BY(mu_);
  size_t total_size_ GUARDED_BY(mu_) = 0;
  uint64_t next_seq_ GUARDED_BY(mu_) = 0;
};

// A new empty pool, for owners that share it between components.
std::shared_ptr<TxPool> NewTxPool();

}  // namespace qvan::mempool
