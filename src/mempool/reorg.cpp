/*
 * Keeps the pool in step with the chain. AdmitTx works out a transaction's fee from the UTXO set,
 * falling back to the outputs of pool transactions, then validates it at the next height and adds
 * it. ApplyReorg first strips what the connected blocks confirmed, then re-offers the lost
 * branch's transactions through AdmitTx, and finally sweeps out any pool transaction left with an
 * input found nowhere.
 */
#include "mempool/reorg.h"

#include <unordered_set>

#include "chain/validation.h"
#include "util/log.h"

namespace qvan::mempool {

using util::Errorf;
using util::Hex;

Error AdmitTx(const chain::Blockchain& bc, TxPool& pool, const TransactionRef& tx) {
  // Sums are checked so that no input can wrap them.
  int64_t in = 0;
  for (const auto& input : tx->Inputs) {
    int64_t value = 0;
    // The UTXO set is asked first and the pool second, so a child of a pool transaction still
    // finds its parent's output.
    if (auto u = bc.UTXOSet().Get(input.PreviousOutput))
      value = u->Value;
    else if (auto o = pool.GetOutput(input.PreviousOutput))
      value = o->Value;
    else
      return Errorf("transaction references unknown UTXO {}:{}", Hex(input.PreviousOutput.TxID),
                    input.PreviousOutput.Index);
    // A negative value is refused before it is summed; __builtin_add_overflow returns true when
    // the sum would pass INT64_MAX.
    if (value < 0 || __builtin_add_overflow(in, value, &in)) return Errorf("input value overflow");
  }
  int64_t out = 0;
  for (const auto& output : tx->Outputs)
    if (output.Value < 0 || __builtin_add_overflow(out, output.Value, &out)) return Errorf("output value overflow");
  if (in < out) return Errorf("transaction spends more than it references");
  if (Error e = chain::ValidateTx(*tx, bc.UTXOSet(), bc.BestHeight() + 1, bc.Params())) return e;
  return pool.Add(tx, in - out);
}

std::vector<TransactionRef> ApplyReorg(const chain::Blockchain& bc, TxPool& pool, const chain::ReorgEvent& reorg) {
  // Ids of the connected blocks' transactions; a disconnected transaction found here is already
  // confirmed on the new branch and is not offered again.
  std::unordered_set<Hash, TxIdHasher> confirmed;
  for (const auto& block : reorg.Connected) {
    pool.RemoveBlock(block);
    for (const auto& tx : block.Txs) confirmed.insert(tx->TxID());
  }

  std::vector<TransactionRef> returned;
  size_t offered = 0;
  for (const auto& block : reorg.Disconnected)
    for (const auto& tx : block.Txs) {
      if (tx->IsCoinbase() || confirmed.count(tx->TxID())) continue;
      ++offered;
      if (Error e = AdmitTx(bc, pool, tx))
        util::Logf("[mempool] tx {} of the lost branch dropped: {}", Hex(tx->TxID()), e);
      else
        returned.push_back(tx);
    }

  // Pool transactions built on outputs of the lost branch.
  size_t stale = 0;
  for (const auto& tx : pool.GetAll())
    for (const auto& input : tx->Inputs) {
      if (bc.UTXOSet().Get(input.PreviousOutput) || pool.GetOutput(input.PreviousOutput)) continue;
      // Remove also takes descendants and answers false for one already taken that way, so stale
      // counts direct removals only; break stops at the first missing input.
      if (pool.Remove(tx->TxID())) ++stale;
      break;
    }

  // A transaction admitted in step 2 may have left the pool again since, so only those still held
  // are reported.
  std::erase_if(returned, [&pool](const TransactionRef& tx) { return !pool.Has(tx->TxID()); });
  util::Logf("[mempool] reorganisation: {} of {} transactions of {} disconnected block(s) back in the pool, {} "
             "pool transaction(s) without inputs removed",
             returned.size(), offered, reorg.Disconnected.size(), stale);
  return returned;
}

}  // namespace qvan::mempool
