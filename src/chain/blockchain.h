// The node's chain state: the store's key space (chain/chain_store.h), the
// in-memory best header ("tip") with its height, and the lock that orders
// every state change against readers.
//
// Locking: one reader-writer lock, mu_. State changes (connecting blocks,
// fork choice, snapshot loading) hold it exclusively; the tip queries hold
// it shared. The store queries take no lock: each is one consistent store
// read (or a few independent ones), so a reader may see a newly written
// block before the in-memory tip has moved to it.
#pragma once

#include <gmpxx.h>

#include <memory>
#include <vector>

#include "chain/addrindex.h"
#include "chain/params.h"
#include "chain/snapshot.h"
#include "chain/utxo_set.h"
#include "primitives/block.h"
#include "storage/db.h"
#include "util/thread_annotations.h"

namespace qvan::chain {

class Blockchain {
 public:
  // Tip queries; shared lock; never fail.
  uint64_t BestHeight() const EXCLUDES(mu_);
  Hash BestHash() const EXCLUDES(mu_);
  primitives::BlockHeader BestHeader() const EXCLUDES(mu_);
  // The stored chain work of a block; 0 when it has none.
  mpz_class ChainWork(const Hash& blockHash) const EXCLUDES(mu_);

  // Store queries; no lock. Store errors are wrapped, so a missing entry
  // still matches storage::ErrNotFound.

  // "get block header %x: %w"; a stored value under 96 bytes gives the
  // decoder's error unchanged.
  Result<primitives::BlockHeader> GetBlockHeader(const Hash& blockHash) const;
  // "get block header %x: %w", "deserialize block header: %w",
  // "get block txs %x: %w", "deserialize block txs: %w".
  Result<primitives::Block> GetBlock(const Hash& blockHash) const;
  // The main chain's block at `height`: "get block hash at height %d: %w",
  // "invalid hash length %d at height %d".
  Result<Hash> GetBlockHashAtHeight(uint64_t height) const;

  struct TxWithBlock {
    primitives::TransactionRef Tx;
    Hash BlockHash{};
  };
  // Through the transaction index, which names the block that last
  // connected the transaction (not necessarily on the main chain). Errors:
  // "txindex lookup %x: %w", "corrupt txindex entry for %x: bad block hash
  // length %d", "get block txs for %x: %w", "deserialize block txs: %w",
  // "txindex inconsistency: tx %x not found in block %x".
  Result<TxWithBlock> GetTransactionWithBlockHash(const Hash& txid) const;
  Result<primitives::TransactionRef> GetTransaction(const Hash& txid) const;

  // The stored compact filter; the store's error unchanged.
  Result<Bytes> GetBlockFilter(const Hash& blockHash) const;
  // The stored filter header; the store's error unchanged, "filter header:
  // corrupt length %d" for a value that is not 32 bytes.
  Result<Hash> GetFilterHeader(const Hash& blockHash) const;

  // Transactions with an output paying `pubKeyHash`, highest block first
  // (order within a height unspecified), at most `limit` when limit > 0.
  // Entries whose transaction, main-chain block or header cannot be read
  // are left out. Error: "address index scan: %w".
  Result<std::vector<AddressTxRecord>> GetTransactionsByAddress(const util::Hash160& pubKeyHash,
                                                                 int64_t limit) const;

  storage::DB& DB() const { return db_; }
  const ChainParams& Params() const { return *params_; }
  chain::UTXOSet& UTXOSet() const { return *utxoSet_; }

  // For block processing and fork choice, which hold mu_ exclusively.

  // GetBlock with the store's and decoders' errors unwrapped.
  Result<primitives::Block> getBlockLocked(const Hash& blockHash) const;
  // The "cw/" value; 0 when missing, unreadable or empty.
  mpz_class getChainWork(const Hash& blockHash) const;
  // Queues the put of "cw/" + hash.
  void putChainWork(storage::Batch& batch, const mpz_class& work, const Hash& blockHash) const;

  // Connects `block` on top of its parent without validating it, in ONE
  // atomic batch: header, transactions, height entry, filter and filter
  // header, chain work (parent's + the block's own), "tip", transaction
  // index, address index, the UTXO changes and the undo record; then moves
  // the in-memory tip to it. A crash leaves the store wholly before or
  // wholly after the block. On error nothing is stored and the tip stays.
  Error writeBlockLocked(const primitives::Block& block) REQUIRES(mu_);

  // writeBlockLocked under the write lock. It does not validate anything:
  // for tests and tools that build chains of known-good blocks.
  Error ConnectBlockUnchecked(const primitives::Block& block) EXCLUDES(mu_);

  // Sets the in-memory tip (after reverting blocks, say).
  void setTipLocked(const primitives::BlockHeader& header) REQUIRES(mu_);

 private:
  friend Result<Snapshot> BuildSnapshot(const Blockchain& bc);
  friend Result<int64_t> LoadSnapshot(Blockchain& bc, const Snapshot& snap);
  friend Result<std::unique_ptr<Blockchain>> NewBlockchain(std::shared_ptr<ChainParams> params, storage::DB& db);
  Blockchain(std::shared_ptr<ChainParams> params, storage::DB& db);

  // The genesis block, written as a connected block on an empty store.
  Error writeGenesis(const primitives::Block& genesis) REQUIRES(mu_);

  std::shared_ptr<ChainParams> params_;
  storage::DB& db_;
  std::shared_ptr<chain::UTXOSet> utxoSet_;
  mutable util::SharedMutex mu_;
  primitives::BlockHeader tip_ GUARDED_BY(mu_);
  Hash tipHash_ GUARDED_BY(mu_){};
  uint64_t height_ GUARDED_BY(mu_) = 0;
};

// Opens the chain state over `db`. On an empty store it writes the genesis
// block of `params` with all its entries and its UTXO changes in one batch
// ("write genesis block: %w"); otherwise it loads the stored tip ("read tip
// hash: %w", "invalid tip hash length: %d", "load tip header: %w"). Fills
// params->GenesisHash. `db` must outlive the result; `params` is shared
// read-only afterwards.
Result<std::unique_ptr<Blockchain>> NewBlockchain(std::shared_ptr<ChainParams> params, storage::DB& db);

}  // namespace qvan::chain
