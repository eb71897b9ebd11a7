// The node's chain state: the store's key space (chain/chain_store.h), the
// in-memory best header ("tip") with its height, the in-memory index of
// every stored header (chain/header_index.h, loaded at start-up), and the
// lock that orders every state change against readers.
//
// Crash safety: connecting a block is one atomic store write (the block,
// its indexes, its undo record and "tip"), and so is disconnecting one.
// The UTXO set's changes wait in the UTXO cache (chain/utxo_cache.h) and
// reach the store in atomic flushes together with the UTXO marker
// "utxotip", which names the block the stored set belongs to. After a
// crash at any instant start-up finds the stored set at that block and
// reverts and reconnects stored blocks up to the tip.
//
// Writes are committed in the background (storage/write_behind.h), one at
// a time, so that storing one block overlaps the checks of the next; every
// read of the chain state sees a write as soon as it is made. A crash may
// lose the last block accepted, which the store then simply does not have.
// When a commit fails, the tip moves back to the stored one and no write
// succeeds afterwards: the node must stop.
//
// Locking: one reader-writer lock, mu_. State changes (connecting blocks,
// fork choice, snapshot loading) hold it exclusively; the tip queries hold
// it shared. The store queries take no lock: each is one consistent store
// read (or a few independent ones), so a reader may see a newly written
// block before the in-memory tip has moved to it.
#pragma once

#include <gmpxx.h>

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "chain/addrindex.h"
#include "chain/header_index.h"
#include "chain/params.h"
#include "chain/snapshot.h"
#include "chain/utxo_cache.h"
#include "chain/utxo_set.h"
#include "primitives/block.h"
#include "primitives/block_view.h"
#include "storage/db.h"
#include "storage/write_behind.h"
#include "util/thread_annotations.h"

namespace qvan::chain {

// A block off the main chain is stored only while its branch has more work
// than the main chain had this many blocks below the tip: anyone can make
// cheap blocks on an old parent (the minimum-difficulty rule allows one per
// 241 s of time stamps), and a branch that far behind would need the work
// of all those blocks to matter. Deeper partitions do not heal by
// themselves.
inline constexpr uint64_t kSideBranchWorkWindow = 1008;

// What one reorganisation changed on the main chain.
struct ReorgEvent {
  std::vector<primitives::Block> Disconnected;  // the old branch, oldest first
  std::vector<primitives::Block> Connected;     // the new branch, oldest first; the new tip last
};

// How the chain state is kept in memory.
struct ChainOptions {
  // Memory budget of the UTXO cache (chain/utxo_cache.h), bytes.
  size_t utxoCacheBytes = size_t{kDefaultUTXOCacheMB} << 20;
  // Blocks connected or disconnected between two cache flushes at most.
  uint64_t utxoFlushBlocks = kDefaultUTXOFlushBlocks;
};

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
  // The same block read in place (primitives::BlockView), for callers that
  // only look at it; the same errors as GetBlock. Takes no lock.
  Result<primitives::BlockView> GetBlockView(const Hash& blockHash) const;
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
  Result<std::vector<AddressTxRecord>> GetTransactionsByAddress(const util::Hash160& pubKeyHash, int64_t limit) const;

  // Block processing (chain/process_block.cpp). The one way a new block
  // enters the chain state. Takes the write lock for its whole run, fork
  // choice and any reorganisation included. No error means the block is
  // now the tip of the main chain; a block stored on a side branch without
  // becoming the tip is reported as an error too. Texts the peer layer
  // matches: "get previous header", "does not extend current tip", "is not
  // tip+1". Errors: "block %x already exists", "block does not extend
  // current tip (parent=%x tip=%x)", "block height %d is not tip+1
  // (tip=%d)", the connect messages ("get previous header: %w", "calc
  // expected bits: %w", "block bits %08x does not match expected %08x at
  // height %d", "fetch mtp window: %w", "block timestamp %d not greater than
  // median-time-past %d", "block validation failed: %w", "write block to
  // storage: %w") and those of fork choice. A failure changes nothing,
  // except that a block whose header and body pass but whose contents
  // break a rule is remembered as invalid with its descendants. Further
  // errors: "block %x is known to be invalid", "block %x builds on invalid
  // block %x", the store's "store write failed: %w" once a commit failed,
  // and checkSideBlockLocked's for a block off the main chain.
  Error ProcessBlock(const primitives::Block& block) EXCLUDES(mu_);

  // Called by ProcessBlock after a block moved the main chain to another
  // branch (or left it shorter, when a failed reorganisation could not be
  // walked back; Connected is then empty): once the reorganisation is committed and the write lock is
  // released, on ProcessBlock's calling thread, before ProcessBlock
  // returns. The handler may call into the chain. Set it before the chain
  // is shared between threads; a reorganisation at start-up (in
  // NewBlockchain) is not reported.
  using ReorgHandler = std::function<void(const ReorgEvent&)>;
  void SetReorgHandler(ReorgHandler fn) { reorgHandler_ = std::move(fn); }

  // Required bits (chain/required_bits.cpp).

  // The bits a block on top of the current tip must carry; PowLimitBits
  // when the tip is more than 2 x BlockTime old on a network with the
  // minimum-difficulty rule. Takes the read lock. Error: "fetch lwma
  // window: %w".
  Result<uint32_t> CalcNextBits() const EXCLUDES(mu_);

  // Writes the UTXO cache's changes to the store, then waits until every
  // write made so far is in the store. Error: the store's, when a commit
  // failed. Call before closing the store.
  Error Flush() {
    if (Error e = cache_->FlushCache()) return e;
    return store_->Flush();
  }
  // Waits until every write made so far is in the store, the UTXO
  // cache's changes aside (they stay cached). Error: as Flush.
  Error WaitForStore() { return store_->Flush(); }
  // The UTXO cache, for its figures.
  const UTXOCache& Cache() const { return *cache_; }

  // A failed commit loses a block that the in-memory state already counts,
  // and every write after it would rest on that block: from then on
  // ProcessBlock refuses every block with the store's error ("store write
  // failed: %w") and the node must stop. `fn` is called once with that
  // error: on the store's commit thread, or at once when a commit (at
  // start-up, say) has failed already.
  void OnStoreFailure(std::function<void(const Error&)> fn) { store_->OnFailure(std::move(fn)); }
  // The failure, without waiting; no error while every commit has landed.
  Error StoreFailure() const { return store_->Failure(); }

  // The chain's view of the store: it includes writes not yet committed.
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
  // header, chain work (parent's + the block's own), "tip" and the UTXO
  // marker, transaction index, address index, the UTXO changes and the undo
  // record; then moves the in-memory tip to it and adds it to the header
  // index. A crash leaves the store wholly before or wholly after the block.
  // `spent`, when given, holds the outputs the block spends as validation
  // read them (spending order), so they are not read again. On error
  // nothing is stored and the tip stays.
  Error writeBlockLocked(const primitives::Block& block, const std::vector<spentUTXO>* spent = nullptr) REQUIRES(mu_);
  // The two halves of writeBlockLocked: the batch, built without writing
  // (errors: the UTXO reads' when `spent` is null), and its write with the
  // moves of the tip and the header index. `txids`, when not empty, are
  // the block's (Block::TxIDs).
  Result<std::unique_ptr<storage::Batch>> newBlockBatchLocked(const primitives::Block& block,
                                                              const std::vector<spentUTXO>* spent,
                                                              std::span<const Hash> txids = {}) const
      REQUIRES_SHARED(mu_);
  Error commitBlockLocked(const primitives::BlockHeader& header, storage::Batch& batch) REQUIRES(mu_);

  // writeBlockLocked under the write lock. It does not validate anything:
  // for tests and tools that build chains of known-good blocks.
  Error ConnectBlockUnchecked(const primitives::Block& block) EXCLUDES(mu_);

  // Sets the in-memory tip (after reverting blocks, say).
  void setTipLocked(const primitives::BlockHeader& header) REQUIRES(mu_);

  // Writes `batch`; on failure (an earlier commit failed, so the store is
  // behind the in-memory state) moves the tip back to the stored one. The
  // write's error unchanged.
  Error writeLocked(storage::Batch& batch) REQUIRES(mu_);

  // Connects `block` on its parent, which must be the tip, with every
  // check: required bits, median time past and ValidateBlock, then one
  // atomic write of the block, its indexes, its UTXO changes and undo
  // record. Errors: "get previous header: %w", "calc expected bits: %w",
  // "block bits %08x does not match expected %08x", the window's error,
  // "block timestamp %d not greater than mtp %d", "block validation: %w",
  // "write block: %w". A failure changes nothing.
  Error applyLocked(const primitives::Block& block) REQUIRES(mu_);

  // The bits a block at `height` on `prevHeader` with `blockTimestamp`
  // must carry. Error: "fetch lwma window at height %d: %w".
  Result<uint32_t> calcExpectedBits(uint64_t height, const primitives::BlockHeader* prevHeader,
                                    int64_t blockTimestamp) const REQUIRES_SHARED(mu_);
  // Up to `count` headers ending at `endHeader`, oldest first, from the
  // header index. Error: "walk prev from height %d: %w" (not found).
  Result<std::vector<primitives::BlockHeader>> fetchPrevHeaderWindow(const primitives::BlockHeader* endHeader,
                                                                     int count) const REQUIRES_SHARED(mu_);

  // Fork choice (chain/fork_choice.cpp), under the write lock.

  // A block with the tip's parent and height: stored as a side block; it
  // replaces the tip only with strictly more work. Errors: "sibling fork:
  // PoW check failed for %x" (not stored), "store side-chain block: %w",
  // "sibling fork ignored: challenger %x work %s ≤ tip %x work %s", "reorg:
  // load current tip: %w", "reorg: revert current tip: %w", "reorg: load
  // parent header: %w", "reorg: challenger rejected, original tip restored:
  // %w", "reorg failed AND rollback failed: challenger err=%v rollback
  // err=%v".
  Error handleSiblingBlock(const primitives::Block& challenger) REQUIRES(mu_);
  // A block on a stored parent away from the tip: stored with its chain
  // work; the main chain moves to its branch only with strictly more work.
  // Errors: "deeper fork: PoW check failed for %x", "deeper fork: block
  // height %d does not follow parent height %d", "deeper fork: store
  // block: %w", "deeper fork: chainwork: %w", "deeper fork: persist
  // chainwork: %w", "deeper fork stored: branch work %s ≤ main work %s",
  // and those of reorgToSideBranch.
  Error handleDeeperFork(const primitives::Block& block) REQUIRES(mu_);
  // One batch with the "b/" and "bx/" entries; its error unchanged.
  Error storeSideChainBlockLocked(const primitives::Block& block) REQUIRES(mu_);
  // The chain work up to and including a stored block. Error: "walk back
  // at %x: %w" (not found).
  Result<mpz_class> computeBranchChainWork(const Hash& startHash) const REQUIRES_SHARED(mu_);

  struct ForkPaths {
    std::vector<Hash> mainPath;  // after the ancestor up to the main tip, oldest first
    std::vector<Hash> sidePath;  // after the ancestor up to the side tip, oldest first
    Hash ancestor{};
  };
  // Costs the length of the two paths. Errors: "main walk at %x: %w",
  // "side walk at %x: %w", "no common ancestor: side chain reaches genesis
  // without meeting main".
  Result<ForkPaths> findCommonAncestor(const Hash& mainTip, const Hash& sideTip) const REQUIRES_SHARED(mu_);
  // Disconnects the main path and connects the side path, each block in
  // its own atomic write; on a failure while connecting, rolls back to the
  // old tip. Errors: "reorg: common ancestor: %w", "reorg: load main block
  // %x: %w", "reorg: revert %x: %w", "reorg: load ancestor header: %w",
  // "reorg: load side block %x: %w", "reorg: apply side block %x: %w".
  Error reorgToSideBranch(const Hash& sideTip) REQUIRES(mu_);
  // Disconnects the side blocks connected so far (newest first) and
  // connects `disconnected` again (given newest first, connected oldest
  // first). Stops at the first failure, which it returns; every step is
  // atomic, so the chain is consistent wherever it stops.
  Error rollbackReorg(const std::vector<primitives::Block>& disconnected, const std::vector<Hash>& connectedSide)
      REQUIRES(mu_);

 private:
  friend Result<Snapshot> BuildSnapshot(const Blockchain& bc);
  friend Result<int64_t> LoadSnapshot(Blockchain& bc, const Snapshot& snap);
  friend Result<std::unique_ptr<Blockchain>> NewBlockchain(std::shared_ptr<ChainParams> params, storage::DB& db,
                                                           ChainOptions options);
  Blockchain(std::shared_ptr<ChainParams> params, storage::DB& db, const ChainOptions& options);

  // At start-up: brings the UTXO set from the block its marker names (the
  // last cache flush) to the tip, reverting the stored blocks back to their
  // common ancestor and reconnecting those up to the tip. Errors: "no utxo
  // state marker for tip %x", "utxo set is at block %x but the tip is %x"
  // (a marker naming no known block), "catch up at block %x: %w".
  Error catchUpUTXOSetLocked() REQUIRES(mu_);

  // ProcessBlock under the write lock.
  Error processBlockLocked(const primitives::Block& block) REQUIRES(mu_);

  // The genesis block, written as a connected block on an empty store.
  Error writeGenesis(const primitives::Block& genesis) REQUIRES(mu_);

  // At start-up: when a stored branch has more work than the tip (a
  // reorganisation cut short by a crash, or one whose branch failed
  // validation), reorganises to it; on failure the chain stays at the tip.
  // Logs what it does.
  void resumeHeaviestBranchLocked() REQUIRES(mu_);

  // The connect procedure; `process` chooses ProcessBlock's messages over
  // applyLocked's. A block whose header and body pass but whose contents
  // break a rule (transactions, reward, scripts) is marked invalid, and so
  // is a stored side block whose bits or time stamp fail.
  Error connectLocked(const primitives::Block& block, bool process) REQUIRES(mu_);
  // Marks a block (adding its header to the index when absent) and its
  // descendants invalid, records it under "iv/" and logs why. Does nothing
  // once a store commit has failed.
  void markInvalidLocked(const primitives::BlockHeader& header, std::string_view why) REQUIRES(mu_);
  // The checks a block off the main chain must pass before it is stored:
  // the bits its branch requires, the header's time rules, the body's tie to
  // the header, and the branch work bound (kSideBranchWorkWindow). Errors:
  // "side block %x: bits %08x are not the required %08x", "side block %x:
  // %w" (header and body rules), "side block %x: timestamp %d not greater
  // than median-time-past %d", "side block %x: branch work %s is too far
  // below the tip's %s".
  Error checkSideBlockLocked(const primitives::Block& block, const HeaderEntry& parent) const REQUIRES_SHARED(mu_);
  // Reverts the tip block in one atomic write ("tip" and the UTXO marker
  // move to its parent) and moves the in-memory tip there. Errors: the
  // revert's, unchanged; the write's.
  Error disconnectTipLocked(const primitives::Block& tipBlock) REQUIRES(mu_);

  std::shared_ptr<ChainParams> params_;
  std::unique_ptr<storage::WriteBehindDB> store_;  // over the caller's store
  std::unique_ptr<UTXOCache> cache_;               // over *store_
  storage::DB& db_;                                // *cache_
  std::shared_ptr<chain::UTXOSet> utxoSet_;
  mutable util::SharedMutex mu_;
  primitives::BlockHeader tip_ GUARDED_BY(mu_);
  Hash tipHash_ GUARDED_BY(mu_){};
  uint64_t height_ GUARDED_BY(mu_) = 0;
  HeaderIndex index_ GUARDED_BY(mu_);
  // The reorganisation made under the current write lock, for ProcessBlock
  // to report once the lock is released.
  std::optional<ReorgEvent> pendingReorg_ GUARDED_BY(mu_);
  ReorgHandler reorgHandler_;
};

// Opens the chain state over `db`. On an empty store it writes the genesis
// block of `params` with all its entries and its UTXO changes in one batch
// ("write genesis block: %w"); otherwise it loads the stored tip ("read tip
// hash: %w", "invalid tip hash length: %d", "load tip header: %w"), loads
// the header index ("load header index: %w") and brings the UTXO set to
// that tip ("utxo set state: %w" around "no utxo state marker
// for tip %x" or "utxo set is at block %x but the tip is %x", "catch up at
// block %x: %w"), reconnecting the blocks after the last UTXO cache flush,
// and builds
// the UTXO set's address index when the store has none yet ("build address
// index: %w"); then, when a
// stored branch has more work than the tip, it reorganises to it (a
// reorganisation that a crash cut short resumes here). Fills
// params->GenesisHash. `db` must outlive the result; `params` is shared
// read-only afterwards.
Result<std::unique_ptr<Blockchain>> NewBlockchain(std::shared_ptr<ChainParams> params, storage::DB& db,
                                                   ChainOptions options = {});

}  // namespace qvan::chain
