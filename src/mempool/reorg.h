// The pool after a reorganisation: the transactions of the lost branch go
// back in, what the new branch confirmed or spent goes out.
#pragma once

#include <vector>

#include "chain/blockchain.h"
#include "mempool/txpool.h"

namespace qvan::mempool {

// The normal admission of a transaction from outside: its fee from the
// UTXO set and the outputs of pool transactions, ValidateTx at the height
// after the tip, then TxPool::Add. Errors: "transaction references unknown
// UTXO %x:%d", "transaction spends more than it references", ValidateTx's
// and Add's. Takes no lock of its own.
Error AdmitTx(const chain::Blockchain& bc, TxPool& pool, const TransactionRef& tx);

// Brings the pool in line with the main chain after `reorg`, which the
// chain reports once it is committed (Blockchain::SetReorgHandler):
//   1. every connected block's transactions, and the pool transactions that
//      conflict with them, leave the pool (TxPool::RemoveBlock);
//   2. the transactions of the disconnected blocks, oldest block first and
//      in block order, are offered to the pool through AdmitTx, except the
//      coinbases and those the new branch holds; the ones no longer valid
//      (they conflict with the new branch, say) are dropped;
//   3. pool transactions that spend outputs which exist neither in the UTXO
//      set nor in the pool any more (outputs of the lost branch that did not
//      come back) leave the pool with their descendants.
// Returns the transactions that went back into the pool, to be announced.
// Safe to call from any thread that holds no lock of the chain or the pool.
std::vector<TransactionRef> ApplyReorg(const chain::Blockchain& bc, TxPool& pool, const chain::ReorgEvent& reorg);

}  // namespace qvan::mempool
