/*
 * Opens, reads and extends the stored block chain. The in-memory tip (tip_, tipHash_, height_) is
 * guarded by mu_. The Best* getters and ChainWork take a shared lock, while the *Locked methods
 * run under the writer lock taken by NewBlockchain or ConnectBlockUnchecked. Store reads and
 * batches go through db_, a UTXO cache over a write-behind layer over the caller's DB. A block is
 * added by building one batch with its header, transactions, indexes, filter, chain work, tip and
 * UTXO changes, then committing it: the batch is written, the header is added to the index and the
 * tip moves.
 */
#include "chain/blockchain.h"

#include "chain/chain_store.h"
#include "chain/filter.h"
#include "consensus/pow.h"
#include "util/log.h"

namespace qvan::chain {

using primitives::Block;
using primitives::BlockHeader;
using util::Hex;


// Each layer wraps the one before it: store_ wraps the given DB, cache_ sits on store_ with the
// configured size and flush interval, and db_ and utxoSet_ both use the cache.
Blockchain::Blockchain(std::shared_ptr<ChainParams> params, storage::DB& db, const ChainOptions& options)
    : params_(std::move(params)),
      store_(std::make_unique<storage::WriteBehindDB>(db)),
      cache_(std::make_unique<UTXOCache>(*store_, options.utxoCacheBytes, options.utxoFlushBlocks)),
      db_(*cache_),
      utxoSet_(NewUTXOSet(db_)) {}

Result<std::unique_ptr<Blockchain>> NewBlockchain(std::shared_ptr<ChainParams> params, storage::DB& db,
                                                   ChainOptions options) {
  std::unique_ptr<Blockchain> bc(new Blockchain(std::move(params), db, options));
  util::WriterLock lock(bc->mu_);
  // The tip key is read from the given DB directly. A missing key means a fresh store; any other
  // read error aborts.
  auto tip = db.Get(storage::Key(kTipKey));
  if (!tip.ok()) {
    if (!tip.error().Is(storage::ErrNotFound)) return util::Wrapf(tip.error(), "read tip hash");
    Block genesis = GenesisBlock(*bc->params_);
    if (Error e = bc->writeGenesis(genesis)) return util::Wrapf(e, "write genesis block");
    // From here on the store always holds a UTXO marker.
    if (Error e = bc->cache_->FlushCache()) return util::Wrapf(e, "write genesis block");
    if (auto built = bc->utxoSet_->BuildAddressIndex(); !built.ok()) return built.error();
    // After writeGenesis moved the tip, tipHash_ is the genesis hash.
    bc->params_->GenesisHash = bc->tipHash_;
    return bc;
  }
  if (tip->size() != 32) return util::Errorf("invalid tip hash length: {}", tip->size());
  Hash h;
  std::copy(tip->begin(), tip->end(), h.begin());
  auto header = bc->GetBlockHeader(h);
  if (!header.ok()) return util::Wrapf(header.error(), "load tip header");
  // The in-memory tip comes from the stored header. The header index is loaded afterwards and must
  // contain that header.
  bc->setTipLocked(*header);
  size_t skipped = 0;
  if (Error e = bc->index_.Load(db, &skipped)) return util::Wrapf(e, "load header index");
  if (skipped > 0) util::Logf("chain: {} stored headers without a stored parent left out of the header index", skipped);
  // Headers without a stored parent are left out of the index, so a tip on such a branch fails
  // here instead of running while unlinked.
  if (!bc->index_.Find(h)) return util::Errorf("load header index: tip {} is not linked to the genesis block", Hex(h));
  // Replays or reverts blocks until the UTXO set's marker equals the tip.
  if (Error e = bc->catchUpUTXOSetLocked()) return util::Wrapf(e, "utxo set state");
  auto built = bc->utxoSet_->BuildAddressIndex();
  if (!built.ok()) return built.error();
  if (*built > 0) util::Logf("chain: address index of unspent outputs built ({} entries)", *built);
  bc->resumeHeaviestBranchLocked();
  // GenesisHash is refreshed from the stored height-0 entry only when that entry holds 32 bytes.
  // Otherwise it keeps the value from params.
  if (auto g = db.Get(heightKey(0)); g.ok() && g->size() == 32)
    std::copy(g->begin(), g->end(), bc->params_->GenesisHash.begin());
  return bc;
}

// The UTXO marker names the block the UTXO set reflects. If it equals the tip there is nothing to
// do, and if it is missing at height 0 genesis is applied once. A marker that is missing
// elsewhere, unreadable, the wrong length or absent from the header index is an error.
Error Blockchain::catchUpUTXOSetLocked() {
  auto marker = db_.Get(storage::Key(kUTXOTipKey));
  if (!marker.ok()) {
    // The first start wrote the genesis block but stopped before the UTXO
    // set's first flush, which is then still empty.
    if (marker.error().Is(storage::ErrNotFound) && height_ == 0) {
      auto genesis = getBlockLocked(tipHash_);
      if (!genesis.ok()) return util::Wrapf(genesis.error(), "catch up at block {}", Hex(tipHash_));
      auto batch = db_.NewBatch();
      if (Error e = utxoSet_->QueueApply(*batch, *genesis)) return util::Wrapf(e, "catch up at block {}", Hex(tipHash_));
      batch->Put(storage::Key(kUTXOTipKey), tipHash_);
      return batch->Write();
    }
    if (marker.error().Is(storage::ErrNotFound)) return util::Errorf("no utxo state marker for tip {}", Hex(tipHash_));
    return util::Wrapf(marker.error(), "read utxo state marker");
  }
  Hash at{};
  if (marker->size() == 32) std::copy(marker->begin(), marker->end(), at.begin());
  if (marker->size() == 32 && at == tipHash_) return {};
  // For a marker of the wrong length, at stays zeroed, so the message reports the raw marker
  // bytes.
  if (marker->size() != 32 || !index_.Find(at))
    return util::Errorf("utxo set is at block {} but the tip is {}", Hex(*marker), Hex(tipHash_));

  // The blocks since the last flush: back from the marker's block to the
  // common ancestor, then forward to the tip, each step with the marker.
  auto paths = findCommonAncestor(at, tipHash_);
  if (!paths.ok()) return util::Wrapf(paths.error(), "catch up at block {}", Hex(at));
  // Each block gets its own batch that also carries the marker, so a stop midway leaves the marker
  // at the last written block and the next start continues from there. A revert sets the marker to
  // the block's parent.
  auto step = [&](const Hash& h, bool revert) -> Error {
    auto block = getBlockLocked(h);
    if (!block.ok()) return util::Wrapf(block.error(), "catch up at block {}", Hex(h));
    auto batch = db_.NewBatch();
    Error e = revert ? utxoSet_->QueueRevert(*batch, *block) : utxoSet_->QueueApply(*batch, *block);
    if (e) return util::Wrapf(e, "catch up at block {}", Hex(h));
    batch->Put(storage::Key(kUTXOTipKey), revert ? block->Header.PreviousHash : h);
    if (Error w = batch->Write()) return util::Wrapf(w, "catch up at block {}", Hex(h));
    return {};
  };
  // Example: with the marker at A3 on a branch off the common ancestor X and the tip at B2, this
  // reverts A3, A2 and A1, leaving the marker at X, then applies B1 and B2.
  for (auto it = paths->mainPath.rbegin(); it != paths->mainPath.rend(); ++it)
    if (Error e = step(*it, true)) return e;
  for (const Hash& h : paths->sidePath)
    if (Error e = step(h, false)) return e;
  util::Logf("chain: utxo set brought from block {} to the tip {} ({} blocks reverted, {} reconnected)", Hex(at),
             Hex(tipHash_), paths->mainPath.size(), paths->sidePath.size());
  return {};
}

// The shared lock means these readers never see a tip halfway through setTipLocked.
uint64_t Blockchain::BestHeight() const {
  util::ReaderLock lock(mu_);
  return height_;
}

Hash Blockchain::BestHash() const {
  util::ReaderLock lock(mu_);
  return tipHash_;
}

BlockHeader Blockchain::BestHeader() const {
  util::ReaderLock lock(mu_);
  return tip_;
}

mpz_class Blockchain::ChainWork(const Hash& blockHash) const {
  util::ReaderLock lock(mu_);
  return getChainWork(blockHash);
}

// Reads the store without taking mu_.
Result<BlockHeader> Blockchain::GetBlockHeader(const Hash& blockHash) const {
  auto v = db_.Get(blockKey(blockHash));
  if (!v.ok()) return util::Wrapf(v.error(), "get block header {}", Hex(blockHash));
  return primitives::DeserializeBlockHeader(*v);
}

namespace {

// The two reads of a block; `wrap` chooses whether errors get their context.
// `decode` turns the header and the stored transaction list into the result.
template <typename Decode>
auto readBlock(storage::DB& db, const Hash& h, bool wrap, Decode decode)
    -> decltype(decode(std::declval<BlockHeader>(), std::declval<Bytes>())) {
  // Reads the header first, then the transaction list, so a missing header stops before the second
  // read. With wrap false the store's own error is returned as is.
  auto hv = db.Get(blockKey(h));
  if (!hv.ok()) return wrap ? util::Wrapf(hv.error(), "get block header {}", Hex(h)) : hv.error();
  auto header = primitives::DeserializeBlockHeader(*hv);
  if (!header.ok()) return wrap ? util::Wrapf(header.error(), "deserialize block header") : header.error();
  auto tv = db.Get(blockTxsKey(h));
  if (!tv.ok()) return wrap ? util::Wrapf(tv.error(), "get block txs {}", Hex(h)) : tv.error();
  auto block = decode(*header, std::move(*tv));
  if (!block.ok()) return wrap ? util::Wrapf(block.error(), "deserialize block txs") : block.error();
  return block;
}

Result<Block> decodeBlock(const BlockHeader& header, Bytes txData) {
  auto txs = primitives::DeserializeTransactions(txData);
  if (!txs.ok()) return txs.error();
  return Block{header, std::move(*txs)};
}

}  // namespace

// GetBlock and GetBlockView share the two reads and differ only in how the transaction list is
// decoded.
Result<Block> Blockchain::GetBlock(const Hash& blockHash) const { return readBlock(db_, blockHash, true, decodeBlock); }

Result<primitives::BlockView> Blockchain::GetBlockView(const Hash& blockHash) const {
  return readBlock(db_, blockHash, true, primitives::ReadBlockView);
}

// Errors come back unwrapped because the catch-up step adds the block hash itself.
Result<Block> Blockchain::getBlockLocked(const Hash& blockHash) const {
  return readBlock(db_, blockHash, false, decodeBlock);
}

Result<Hash> Blockchain::GetBlockHashAtHeight(uint64_t height) const {
  auto v = db_.Get(heightKey(height));
  if (!v.ok()) return util::Wrapf(v.error(), "get block hash at height {}", height);
  if (v->size() != 32) return util::Errorf("invalid hash length {} at height {}", v->size(), height);
  Hash h;
  std::copy(v->begin(), v->end(), h.begin());
  return h;
}

// The txindex maps a txid to the 32-byte hash of its block, whose transaction list is then scanned
// for that txid. A txid absent from the list is reported as an index inconsistency.
Result<Blockchain::TxWithBlock> Blockchain::GetTransactionWithBlockHash(const Hash& txid) const {
  auto v = db_.Get(txIndexKey(txid));
  if (!v.ok()) return util::Wrapf(v.error(), "txindex lookup {}", Hex(txid));
  if (v->size() != 32)
    return util::Errorf("corrupt txindex entry for {}: bad block hash length {}", Hex(txid), v->size());
  Hash bh;
  std::copy(v->begin(), v->end(), bh.begin());
  auto tv = db_.Get(blockTxsKey(bh));
  if (!tv.ok()) return util::Wrapf(tv.error(), "get block txs for {}", Hex(bh));
  // Every transaction is read in place and only the one asked for decoded.
  auto view = primitives::ReadBlockView(BlockHeader{}, std::move(*tv));
  if (!view.ok()) return util::Wrapf(view.error(), "deserialize block txs");
  for (const primitives::TxView& tx : view->Txs()) {
    if (tx.TxID() != txid) continue;
    auto d = primitives::DeserializeTx(tx.Encoding);  // read once already: cannot fail
    if (!d.ok()) return util::Wrapf(d.error(), "deserialize block txs");
    return TxWithBlock{std::make_shared<const primitives::Transaction>(std::move(d->tx)), bh};
  }
  return util::Errorf("txindex inconsistency: tx {} not found in block {}", Hex(txid), Hex(bh));
}

Result<primitives::TransactionRef> Blockchain::GetTransaction(const Hash& txid) const {
  auto r = GetTransactionWithBlockHash(txid);
  if (!r.ok()) return r.error();
  return std::move(r->Tx);
}

// The store's error, including not found, is returned unwrapped.
Result<Bytes> Blockchain::GetBlockFilter(const Hash& blockHash) const { return db_.Get(cfilterKey(blockHash)); }

Result<Hash> Blockchain::GetFilterHeader(const Hash& blockHash) const {
  auto v = db_.Get(cfheaderKey(blockHash));
  if (!v.ok()) return v.error();
  if (v->size() != 32) return util::Errorf("filter header: corrupt length {}", v->size());
  Hash h;
  std::copy(v->begin(), v->end(), h.begin());
  return h;
}

// Any read failure, not only a missing key, counts as zero work.
mpz_class Blockchain::getChainWork(const Hash& blockHash) const {
  auto v = db_.Get(chainworkKey(blockHash));
  return v.ok() ? decodeChainWork(*v) : mpz_class(0);
}

void Blockchain::putChainWork(storage::Batch& batch, const mpz_class& work, const Hash& blockHash) const {
  batch.Put(chainworkKey(blockHash), encodeChainWork(work));
}

void Blockchain::setTipLocked(const BlockHeader& header) {
  tip_ = header;
  tipHash_ = header.Hash();
  height_ = header.Height;
}

// spent, when given, lists the outputs the block spends. Building and committing both run under
// the caller's writer lock.
Error Blockchain::writeBlockLocked(const Block& block, const std::vector<spentUTXO>* spent) {
  auto batch = newBlockBatchLocked(block, spent);
  if (!batch.ok()) return batch.error();
  return commitBlockLocked(block.Header, **batch);
}

Result<std::unique_ptr<storage::Batch>> Blockchain::newBlockBatchLocked(const Block& block,
                                                                        const std::vector<spentUTXO>* spent,
                                                                        std::span<const Hash> txids) const {
  const Hash h = block.Header.Hash();
  std::vector<Hash> ownTxids;
  // When the caller passes no txids, the span points into ownTxids, which lives until the function
  // returns.
  if (txids.empty()) txids = ownTxids = block.TxIDs();
  const bool genesis = block.Header.Height == 0;

  // Scripts of the outputs the block spends, from the set before the block.
  std::vector<Bytes> spentScripts;
  // These lookups run before the batch is written, so they see the set as it was before this
  // block. An input whose output the set lacks adds no script.
  if (spent) {
    spentScripts.reserve(spent->size());
    for (const spentUTXO& s : *spent) spentScripts.push_back(s.utxo.Script);
  } else {
    for (const auto& tx : block.Txs) {
      if (tx->IsCoinbase()) continue;
      for (const auto& in : tx->Inputs)
        if (auto u = utxoSet_->Get(in.PreviousOutput)) spentScripts.push_back(std::move(u->Script));
    }
  }
  Bytes filter = BuildBlockFilter(block, spentScripts);
  Hash prevFilterHeader{};
  // For genesis, or when the parent has no stored 32-byte filter header, prevFilterHeader stays
  // zeroed.
  if (!genesis)
    if (auto p = db_.Get(cfheaderKey(block.Header.PreviousHash)); p.ok() && p->size() == 32)
      std::copy(p->begin(), p->end(), prevFilterHeader.begin());
  mpz_class work = consensus::compactWork(block.Header.Bits);
  // Chain work is this block's work plus the parent's total. The parent's total comes from the
  // header index when present, otherwise from the store, where an unreadable value counts as zero.
  // Genesis counts its own work alone.
  if (!genesis) {
    const HeaderEntry* parent = index_.Find(block.Header.PreviousHash);
    work += parent ? parent->chainWork : getChainWork(block.Header.PreviousHash);
  }

  auto batch = db_.NewBatch();
  batch->Put(blockKey(h), block.Header.Serialize());
  batch->Put(blockTxsKey(h), primitives::SerializeTransactions(block.Txs));
  batch->Put(heightKey(block.Header.Height), h);
  batch->Put(cfilterKey(h), filter);
  batch->Put(cfheaderKey(h), FilterHeader(FilterHash(filter), prevFilterHeader));
  putChainWork(*batch, work, h);
  // The tip and the UTXO marker are in the same batch as the block, so after one write both name
  // this block.
  batch->Put(storage::Key(kTipKey), h);
  batch->Put(storage::Key(kUTXOTipKey), h);
  for (const Hash& txid : txids) batch->Put(txIndexKey(txid), h);
  indexBlockAddresses(*batch, block, txids);
  if (Error e = spent ? utxoSet_->QueueApply(*batch, block, *spent, txids) : utxoSet_->QueueApply(*batch, block))
    return e;
  return batch;
}

// The header index and the in-memory tip change only after the batch is written. After a failed
// write, any tip change is left to writeLocked.
Error Blockchain::commitBlockLocked(const BlockHeader& header, storage::Batch& batch) {
  if (Error e = writeLocked(batch)) return e;
  index_.Add(header);
  setTipLocked(header);
  return {};
}

// After a failed write, reads the stored tip back. If that tip is a block in the header index
// other than the in-memory tip, the in-memory tip is reset to it; otherwise the tip stays as it
// was.
Error Blockchain::writeLocked(storage::Batch& batch) {
  Error err = batch.Write();
  if (err.ok()) return err;
  auto stored = db_.Get(storage::Key(kTipKey));
  const HeaderEntry* e = nullptr;
  if (stored.ok() && stored->size() == 32) {
    Hash h;
    std::copy(stored->begin(), stored->end(), h.begin());
    e = index_.Find(h);
  }
  if (e && e->hash != tipHash_) {
    util::Logf("chain: a store write failed; tip back at the stored block {}: {}", Hex(e->hash), err.message());
    setTipLocked(e->header);
  }
  return err;
}

// Adds no checks of its own. Without a spent list, the spent scripts are looked up from the UTXO
// set.
Error Blockchain::ConnectBlockUnchecked(const Block& block) {
  util::WriterLock lock(mu_);
  return writeBlockLocked(block);
}

// Called from NewBlockchain, which already holds the writer lock.
Error Blockchain::writeGenesis(const Block& genesis) { return writeBlockLocked(genesis); }

}  // namespace qvan::chain
