/*
 * Indexes unconfirmed transactions four ways at once: by id (entries_), by spent outpoint
 * (outpoints_), by rank (ranked_) and by total encoded size. insertLocked and deleteEntryLocked
 * are the only places that change all four together. Add does its hashing and checks before taking
 * the lock, then finds direct conflicts through the spender index and applies the replace-by-fee
 * rule. removeLocked follows the spender index from each output to take out descendants at any
 * depth.
 */
#include "mempool/txpool.h"

#include <algorithm>
#include <cstring>
#include <tuple>

namespace qvan::mempool {

const Error ErrAlreadyInPool = Error::New("transaction already in mempool");
const Error ErrRBFRejected = Error::New("RBF rejected");

namespace {

// Wide enough that no product or sum of the replacement rule can overflow,
// whatever fees callers pass in.
using Wide = __int128;

Error StructuralCheck(const primitives::Transaction& tx, int64_t fee_atoms) {
  if (tx.IsCoinbase()) return Error::New("coinbase transactions cannot be added to the mempool");
  if (tx.Inputs.empty()) return Error::New("transaction has no inputs");
  if (tx.Outputs.empty()) return Error::New("transaction has no outputs");
  // Checks run in the order the header lists, so the first failure decides the error.
  if (fee_atoms < 0) return Error::New("fee must be non-negative");
  for (size_t i = 0; i < tx.Outputs.size(); ++i) {
    if (tx.Outputs[i].Value <= 0) return util::Errorf("transaction output has non-positive value at index {}", i);
  }
  return CheckStandardWeight(tx);
}

}  // namespace

Error CheckStandardWeight(const primitives::Transaction& tx) {
  const int64_t weight = tx.Weight();
  if (weight > kMaxStandardTxWeight)
    return util::Errorf("transaction weight {} exceeds standard maximum {}", weight, kMaxStandardTxWeight);
  return {};
}

// Rounds up and never returns 0, so Add can divide by it. Weight 401 gives 404/4 = 101; weight 0
// gives 0, raised to 1.
int64_t VirtualSize(int64_t weight) {
  const int64_t vsize = (weight + 3) / 4;
  return vsize > 0 ? vsize : 1;
}

// Takes the first 8 bytes of the hash in native byte order; this relies on ids being uniformly
// distributed.
size_t TxIdHasher::operator()(const Hash& h) const noexcept {
  uint64_t v;
  std::memcpy(&v, h.data(), sizeof v);
  return static_cast<size_t>(v);
}

// Returns true when a ranks before b. Feerates 5 and 3 put the 5 first; equal feerates fall back
// to vsize, then to seq. Since seq is unique, no two entries compare equal, and tx is left out so
// deleteEntryLocked can search with a null tx.
bool TxPool::BetterFirst::operator()(const RankKey& a, const RankKey& b) const {
  // Higher fee rate, then smaller vsize, then earlier admission.
  return std::tie(b.feerate, a.vsize, a.seq) < std::tie(a.feerate, b.vsize, b.seq);
}

Error TxPool::Add(TransactionRef tx, int64_t fee_atoms) {
  if (!tx) return Error::New("cannot add nil transaction");
  if (Error err = StructuralCheck(*tx, fee_atoms)) return err;

  // Hashing and sizing happen before the lock is taken.
  const Hash txid = tx->TxID();
  const int64_t vsize = VirtualSize(tx->Weight());
  const size_t size = tx->TotalSize();
  // Truncated: a fee of 250 over 101 vbytes gives 2.
  const int64_t feerate = fee_atoms / vsize;

  util::WriterLock lock(mu_);
  if (entries_.contains(txid)) return ErrAlreadyInPool;

  // Conflicts are sorted and deduplicated, so a transaction spending two outputs already claimed
  // by one pool transaction counts that transaction once in the sums.
  std::vector<Hash> conflicts;
  for (const auto& in : tx->Inputs) {
    auto it = outpoints_.find(in.PreviousOutput);
    if (it != outpoints_.end()) conflicts.push_back(it->second);
  }
  std::sort(conflicts.begin(), conflicts.end());
  conflicts.erase(std::unique(conflicts.begin(), conflicts.end()), conflicts.end());

  if (!conflicts.empty()) {
    // Only the direct conflicts count; their descendants go too but add
    // nothing to either sum.
    Wide sum_fee = 0;
    Wide sum_vsize = 0;
    for (const Hash& id : conflicts) {
      // at() relies on the spender index naming only held entries.
      const Entry& e = entries_.at(id);
      sum_fee += e.fee;
      sum_vsize += e.vsize;
    }
    // Cross-multiplied, so no division loses precision. Conflicts with fee 1000 over 200 vbytes
    // (rate 5): a feerate of 5 gives 10000 < 11000 and is rejected, while 6 gives 12000 and
    // passes. Each vsize is at least 1, so the division in the message is by a non-zero number.
    if (Wide{feerate} * sum_vsize * RBFFeerateBumpDenominator < sum_fee * RBFFeerateBumpNumerator) {
      return Error::Wrap(ErrRBFRejected,
                         fmt::format("RBF rejected: feerate {} atoms/vB fails 1.1× bump over {} atoms/vB", feerate,
                                     sum_fee / sum_vsize));
    }
    // Example: replaced fees of 1000 and a 150-vbyte replacement require a fee of at least 1150.
    const Wide min_fee = sum_fee + Wide{vsize} * MinRelayFeeAtomsPerVByte;
    if (fee_atoms < min_fee) {
      return Error::Wrap(ErrRBFRejected,
                         fmt::format("RBF rejected: fee {} < required {} (replaced {} + {} vbytes bandwidth)",
                                     fee_atoms, min_fee, sum_fee, vsize));
    }
    // Evictions happen only after both checks pass, so a rejection leaves the pool unchanged.
    for (const Hash& id : conflicts) removeLocked(id);
  }

  // seq is a placeholder here; insertLocked assigns the real one.
  insertLocked(txid, Entry{std::move(tx), fee_atoms, vsize, feerate, size, 0});
  return {};
}

void TxPool::RemoveBlock(const primitives::Block& block) {
  std::vector<Hash> ids;
  ids.reserve(block.Txs.size());
  for (const auto& tx : block.Txs) ids.push_back(tx ? tx->TxID() : Hash{});

  util::WriterLock lock(mu_);
  for (size_t i = 0; i < block.Txs.size(); ++i) {
    const auto& tx = block.Txs[i];
    if (!tx) continue;
    // Only the entry itself is removed, because its pool children now spend confirmed outputs and
    // stay.
    removeConfirmedLocked(ids[i]);
    if (tx->IsCoinbase()) continue;
    // A pool transaction spending what this block transaction spends is a
    // double spend of the chain now.
    for (const auto& in : tx->Inputs) {
      auto it = outpoints_.find(in.PreviousOutput);
      if (it == outpoints_.end() || it->second == ids[i]) continue;
      // Copied because removeLocked erases the slot that it points into.
      const Hash loser = it->second;
      removeLocked(loser);
    }
  }
}

bool TxPool::Remove(const Hash& txid) {
  util::WriterLock lock(mu_);
  if (!entries_.contains(txid)) return false;
  removeLocked(txid);
  return true;
}

bool TxPool::Has(const Hash& txid) const {
  util::ReaderLock lock(mu_);
  return entries_.contains(txid);
}

TransactionRef TxPool::Get(const Hash& txid) const {
  util::ReaderLock lock(mu_);
  auto it = entries_.find(txid);
  return it == entries_.end() ? nullptr : it->second.tx;
}

std::optional<PoolFee> TxPool::FeeOf(const Hash& txid) const {
  util::ReaderLock lock(mu_);
  auto it = entries_.find(txid);
  if (it == entries_.end()) return std::nullopt;
  return PoolFee{it->second.fee, it->second.feerate};
}

std::optional<TxOutput> TxPool::GetOutput(const OutPoint& op) const {
  util::ReaderLock lock(mu_);
  auto it = entries_.find(op.TxID);
  if (it == entries_.end() || op.Index >= it->second.tx->Outputs.size()) return std::nullopt;
  return it->second.tx->Outputs[op.Index];
}

std::vector<TransactionRef> TxPool::GetSorted(size_t max_count) const {
  util::ReaderLock lock(mu_);
  std::vector<TransactionRef> out;
  out.reserve(std::min(max_count, ranked_.size()));
  // Walks ranked_ in BetterFirst order and stops after max_count entries, so the work does not
  // grow with the pool.
  for (auto it = ranked_.begin(); it != ranked_.end() && out.size() < max_count; ++it) out.push_back(it->tx);
  return out;
}

std::vector<TransactionRef> TxPool::GetAll() const {
  util::ReaderLock lock(mu_);
  std::vector<TransactionRef> out;
  out.reserve(entries_.size());
  for (const auto& [id, e] : entries_) out.push_back(e.tx);
  return out;
}

size_t TxPool::Count() const {
  util::ReaderLock lock(mu_);
  return entries_.size();
}

size_t TxPool::Size() const {
  util::ReaderLock lock(mu_);
  return total_size_;
}

// Slots are overwritten without checking; Add has already removed every conflict. The entry is
// moved into entries_ last, after its fields have been read.
void TxPool::insertLocked(const Hash& txid, Entry entry) {
  entry.seq = next_seq_++;
  for (const auto& in : entry.tx->Inputs) outpoints_[in.PreviousOutput] = txid;
  ranked_.insert(RankKey{entry.feerate, entry.vsize, entry.seq, entry.tx});
  total_size_ += entry.size;
  entries_.emplace(txid, std::move(entry));
}

void TxPool::deleteEntryLocked(EntryMap::iterator it) {
  // A reference into the map node, valid until the erase at the end.
  const Hash& txid = it->first;
  const Entry& e = it->second;
  for (const auto& in : e.tx->Inputs) {
    auto sp = outpoints_.find(in.PreviousOutput);
    // Only slots naming this id are erased, so a slot already taken over by another transaction
    // survives.
    if (sp != outpoints_.end() && sp->second == txid) outpoints_.erase(sp);
  }
  // Found by feerate, vsize and seq alone, because BetterFirst ignores tx.
  ranked_.erase(RankKey{e.feerate, e.vsize, e.seq, nullptr});
  total_size_ -= e.size;
  entries_.erase(it);
}

void TxPool::removeLocked(const Hash& txid) {
  // Depth-first through a vector instead of recursion. For a chain A→B→C: remove A and push B,
  // then remove B and push C.
  std::vector<Hash> pending{txid};
  while (!pending.empty()) {
    const Hash id = pending.back();
    pending.pop_back();
    auto it = entries_.find(id);
    // A descendant reachable by two paths is pushed twice; the second visit finds it gone.
    if (it == entries_.end()) continue;  // already gone through another path
    // Held before deleteEntryLocked destroys the entry, because its outputs are still needed
    // below.
    const TransactionRef tx = it->second.tx;
    deleteEntryLocked(it);
    // Pushed last-first so that output 0's spender is handled first.
    for (size_t i = tx->Outputs.size(); i-- > 0;) {
      auto sp = outpoints_.find(OutPoint{id, static_cast<uint32_t>(i)});
      if (sp != outpoints_.end()) pending.push_back(sp->second);
    }
  }
}

void TxPool::removeConfirmedLocked(const Hash& txid) {
  auto it = entries_.find(txid);
  if (it != entries_.end()) deleteEntryLocked(it);
}

std::shared_ptr<TxPool> NewTxPool() { return std::make_shared<TxPool>(); }

}  // namespace qvan::mempool
