/*
 * Holds transactions whose parents are not yet known, indexed three ways under one mutex: txs_ by
 * id, by_parent_ from each spent parent id to the orphans waiting on it, and by_age_ from an
 * insertion sequence number to the id. Add evicts through by_age_ when the pool is full. Release
 * returns and removes every orphan of one parent in arrival order. removeLocked keeps all three
 * indexes consistent and must run with mu_ held.
 */
#include "mempool/orphan_pool.h"

#include <algorithm>
#include <utility>

namespace qvan::mempool {

Error OrphanPool::Add(TransactionRef tx) {
  // A null transaction or a zero capacity is dropped without an error; only a weight failure is
  // reported.
  if (!tx || cap_ == 0) return {};
  if (Error e = CheckStandardWeight(*tx)) return e;
  const Hash id = tx->TxID();

  util::MutexLock lock(mu_);
  // A duplicate is ignored and keeps its original sequence number.
  if (txs_.contains(id)) return {};
  while (txs_.size() >= cap_) removeLocked(by_age_.begin()->second);

  // Sequence numbers only grow, so each Add gets a larger by_age_ key than any before it.
  const uint64_t seq = next_seq_++;
  // A transaction spending two outputs of one parent is listed once in that parent's set.
  for (const auto& in : tx->Inputs) by_parent_[in.PreviousOutput.TxID].insert(id);
  by_age_.emplace(seq, id);
  txs_.emplace(id, Orphan{std::move(tx), seq});
  return {};
}

std::vector<TransactionRef> OrphanPool::Release(const Hash& parent) {
  util::MutexLock lock(mu_);
  auto set_it = by_parent_.find(parent);
  if (set_it == by_parent_.end()) return {};

  // Collected before any removal, because removeLocked edits, and may erase, the set being walked.
  std::vector<std::pair<uint64_t, TransactionRef>> found;
  for (const Hash& id : set_it->second) {
    const Orphan& o = txs_.at(id);
    found.emplace_back(o.seq, o.tx);
  }
  // The parent set carries no arrival order, so sorting by sequence restores it.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::vector<TransactionRef> out;
  out.reserve(found.size());
  for (auto& [seq, tx] : found) {
    // Removal also unlinks the orphan from every other parent it was waiting on.
    removeLocked(by_age_.at(seq));
    out.push_back(std::move(tx));
  }
  return out;
}

size_t OrphanPool::Count() const {
  util::MutexLock lock(mu_);
  return txs_.size();
}

// Takes the id by value because callers pass references into by_age_ entries that this function
// erases.
void OrphanPool::removeLocked(Hash id) {
  auto it = txs_.find(id);
  if (it == txs_.end()) return;
  for (const auto& in : it->second.tx->Inputs) {
    auto set_it = by_parent_.find(in.PreviousOutput.TxID);
    if (set_it == by_parent_.end()) continue;
    set_it->second.erase(id);
    // Empty sets are erased, so by_parent_ holds only parents that still have orphans waiting.
    if (set_it->second.empty()) by_parent_.erase(set_it);
  }
  by_age_.erase(it->second.seq);
  txs_.erase(it);
}

}  // namespace qvan::mempool
