#include "chain/blockchain.h"

#include "chain/chain_store.h"
#include "chain/filter.h"
#include "consensus/pow.h"
#include "util/log.h"

namespace qvan::chain {

using primitives::Block;
using primitives::BlockHeader;
using util::Hex;

namespace {

// The UTXO marker must name the stored tip: every write that changes the
// set also moves both, so a mismatch means the store was changed by
// something else (or damaged), and the set cannot be trusted.
Error checkUTXOState(storage::DB& db, const Hash& tip) {
  auto marker = db.Get(storage::Key(kUTXOTipKey));
  if (!marker.ok()) {
    if (marker.error().Is(storage::ErrNotFound)) return util::Errorf("no utxo state marker for tip {}", Hex(tip));
    return util::Wrapf(marker.error(), "read utxo state marker");
  }
  if (marker->size() != 32 || !std::equal(marker->begin(), marker->end(), tip.begin()))
    return util::Errorf("utxo set is at block {} but the tip is {}", Hex(*marker), Hex(tip));
  return {};
}

}  // namespace

Blockchain::Blockchain(std::shared_ptr<ChainParams> params, storage::DB& db)
    : params_(std::move(params)),
      store_(std::make_unique<storage::WriteBehindDB>(db)),
      db_(*store_),
      utxoSet_(NewUTXOSet(db_)) {}

Result<std::unique_ptr<Blockchain>> NewBlockchain(std::shared_ptr<ChainParams> params, storage::DB& db) {
  std::unique_ptr<Blockchain> bc(new Blockchain(std::move(params), db));
  util::WriterLock lock(bc->mu_);
  auto tip = db.Get(storage::Key(kTipKey));
  if (!tip.ok()) {
    if (!tip.error().Is(storage::ErrNotFound)) return util::Wrapf(tip.error(), "read tip hash");
    Block genesis = GenesisBlock(*bc->params_);
    if (Error e = bc->writeGenesis(genesis)) return util::Wrapf(e, "write genesis block");
    if (auto built = bc->utxoSet_->BuildAddressIndex(); !built.ok()) return built.error();
    bc->params_->GenesisHash = bc->tipHash_;
    return bc;
  }
  if (tip->size() != 32) return util::Errorf("invalid tip hash length: {}", tip->size());
  Hash h;
  std::copy(tip->begin(), tip->end(), h.begin());
  auto header = bc->GetBlockHeader(h);
  if (!header.ok()) return util::Wrapf(header.error(), "load tip header");
  bc->setTipLocked(*header);
  size_t skipped = 0;
  if (Error e = bc->index_.Load(db, &skipped)) return util::Wrapf(e, "load header index");
  if (skipped > 0) util::Logf("chain: {} stored headers without a stored parent left out of the header index", skipped);
  if (!bc->index_.Find(h)) return util::Errorf("load header index: tip {} is not linked to the genesis block", Hex(h));
  if (Error e = checkUTXOState(db, h)) return util::Wrapf(e, "utxo set state");
  auto built = bc->utxoSet_->BuildAddressIndex();
  if (!built.ok()) return built.error();
  if (*built > 0) util::Logf("chain: address index of unspent outputs built ({} entries)", *built);
  bc->resumeHeaviestBranchLocked();
  if (auto g = db.Get(heightKey(0)); g.ok() && g->size() == 32)
    std::copy(g->begin(), g->end(), bc->params_->GenesisHash.begin());
  return bc;
}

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

Result<BlockHeader> Blockchain::GetBlockHeader(const Hash& blockHash) const {
  auto v = db_.Get(blockKey(blockHash));
  if (!v.ok()) return util::Wrapf(v.error(), "get block header {}", Hex(blockHash));
  return primitives::DeserializeBlockHeader(*v);
}

namespace {

// The two reads of a block; `wrap` chooses whether errors get their context.
Result<Block> readBlock(storage::DB& db, const Hash& h, bool wrap) {
  auto hv = db.Get(blockKey(h));
  if (!hv.ok()) return wrap ? util::Wrapf(hv.error(), "get block header {}", Hex(h)) : hv.error();
  auto header = primitives::DeserializeBlockHeader(*hv);
  if (!header.ok()) return wrap ? util::Wrapf(header.error(), "deserialize block header") : header.error();
  auto tv = db.Get(blockTxsKey(h));
  if (!tv.ok()) return wrap ? util::Wrapf(tv.error(), "get block txs {}", Hex(h)) : tv.error();
  auto txs = primitives::DeserializeTransactions(*tv);
  if (!txs.ok()) return wrap ? util::Wrapf(txs.error(), "deserialize block txs") : txs.error();
  return Block{*header, std::move(*txs)};
}

}  // namespace

Result<Block> Blockchain::GetBlock(const Hash& blockHash) const { return readBlock(db_, blockHash, true); }

Result<Block> Blockchain::getBlockLocked(const Hash& blockHash) const { return readBlock(db_, blockHash, false); }

Result<Hash> Blockchain::GetBlockHashAtHeight(uint64_t height) const {
  auto v = db_.Get(heightKey(height));
  if (!v.ok()) return util::Wrapf(v.error(), "get block hash at height {}", height);
  if (v->size() != 32) return util::Errorf("invalid hash length {} at height {}", v->size(), height);
  Hash h;
  std::copy(v->begin(), v->end(), h.begin());
  return h;
}

Result<Blockchain::TxWithBlock> Blockchain::GetTransactionWithBlockHash(const Hash& txid) const {
  auto v = db_.Get(txIndexKey(txid));
  if (!v.ok()) return util::Wrapf(v.error(), "txindex lookup {}", Hex(txid));
  if (v->size() != 32)
    return util::Errorf("corrupt txindex entry for {}: bad block hash length {}", Hex(txid), v->size());
  Hash bh;
  std::copy(v->begin(), v->end(), bh.begin());
  auto tv = db_.Get(blockTxsKey(bh));
  if (!tv.ok()) return util::Wrapf(tv.error(), "get block txs for {}", Hex(bh));
  auto txs = primitives::DeserializeTransactions(*tv);
  if (!txs.ok()) return util::Wrapf(txs.error(), "deserialize block txs");
  for (auto& tx : *txs)
    if (tx->TxID() == txid) return TxWithBlock{std::move(tx), bh};
  return util::Errorf("txindex inconsistency: tx {} not found in block {}", Hex(txid), Hex(bh));
}

Result<primitives::TransactionRef> Blockchain::GetTransaction(const Hash& txid) const {
  auto r = GetTransactionWithBlockHash(txid);
  if (!r.ok()) return r.error();
  return std::move(r->Tx);
}

Result<Bytes> Blockchain::GetBlockFilter(const Hash& blockHash) const { return db_.Get(cfilterKey(blockHash)); }

Result<Hash> Blockchain::GetFilterHeader(const Hash& blockHash) const {
  auto v = db_.Get(cfheaderKey(blockHash));
  if (!v.ok()) return v.error();
  if (v->size() != 32) return util::Errorf("filter header: corrupt length {}", v->size());
  Hash h;
  std::copy(v->begin(), v->end(), h.begin());
  return h;
}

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

Error Blockchain::writeBlockLocked(const Block& block, const std::vector<spentUTXO>* spent) {
  auto batch = newBlockBatchLocked(block, spent);
  if (!batch.ok()) return batch.error();
  return commitBlockLocked(block.Header, **batch);
}

Result<std::unique_ptr<storage::Batch>> Blockchain::newBlockBatchLocked(const Block& block,
                                                                        const std::vector<spentUTXO>* spent) const {
  const Hash h = block.Header.Hash();
  const bool genesis = block.Header.Height == 0;

  // Scripts of the outputs the block spends, from the set before the block.
  std::vector<Bytes> spentScripts;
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
  if (!genesis)
    if (auto p = db_.Get(cfheaderKey(block.Header.PreviousHash)); p.ok() && p->size() == 32)
      std::copy(p->begin(), p->end(), prevFilterHeader.begin());
  mpz_class work = consensus::compactWork(block.Header.Bits);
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
  batch->Put(storage::Key(kTipKey), h);
  batch->Put(storage::Key(kUTXOTipKey), h);
  for (const auto& tx : block.Txs) batch->Put(txIndexKey(tx->TxID()), h);
  indexBlockAddresses(*batch, block);
  if (Error e = spent ? utxoSet_->QueueApply(*batch, block, *spent) : utxoSet_->QueueApply(*batch, block)) return e;
  return batch;
}

Error Blockchain::commitBlockLocked(const BlockHeader& header, storage::Batch& batch) {
  if (Error e = writeLocked(batch)) return e;
  index_.Add(header);
  setTipLocked(header);
  return {};
}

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

Error Blockchain::ConnectBlockUnchecked(const Block& block) {
  util::WriterLock lock(mu_);
  return writeBlockLocked(block);
}

Error Blockchain::writeGenesis(const Block& genesis) { return writeBlockLocked(genesis); }

}  // namespace qvan::chain
