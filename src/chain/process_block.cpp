// Block processing: where a new block enters the chain state, and the
// connect procedure shared with fork choice.
#include <utility>

#include "chain/blockchain.h"
#include "chain/chain_store.h"
#include "chain/validation.h"
#include "consensus/pow.h"
#include "util/log.h"

namespace qvan::chain {

using primitives::Block;
using primitives::BlockHeader;
using util::Errorf;
using util::Hex;
using util::Wrapf;

Error Blockchain::ProcessBlock(const Block& block) {
  Error err;
  std::optional<ReorgEvent> reorg;
  {
    util::WriterLock lock(mu_);
    err = processBlockLocked(block);
    reorg = std::exchange(pendingReorg_, std::nullopt);
  }
  if (reorg && reorgHandler_) reorgHandler_(*reorg);
  return err;
}

Error Blockchain::processBlockLocked(const Block& block) {
  if (Error e = store_->Failure()) return e;
  const Hash h = block.Header.Hash();
  if (auto has = db_.Has(blockKey(h)); has.ok() && *has) return Errorf("block {} already exists", Hex(h));
  if (const HeaderEntry* e = index_.Find(h); e && e->invalid) return Errorf("block {} is known to be invalid", Hex(h));
  if (const HeaderEntry* p = index_.Find(block.Header.PreviousHash); p && p->invalid)
    return Errorf("block {} builds on invalid block {}", Hex(h), Hex(block.Header.PreviousHash));
  if (block.Header.Height == 0 || block.Header.PreviousHash != tipHash_) {
    if (block.Header.Height != 0) {
      if (block.Header.PreviousHash == tip_.PreviousHash && block.Header.Height == height_)
        return handleSiblingBlock(block);
      if (index_.Find(block.Header.PreviousHash)) return handleDeeperFork(block);
    }
    return Errorf("block does not extend current tip (parent={} tip={})", Hex(block.Header.PreviousHash),
                  Hex(tipHash_));
  }
  if (block.Header.Height != height_ + 1)
    return Errorf("block height {} is not tip+1 (tip={})", block.Header.Height, height_);
  return connectLocked(block, true);
}

Error Blockchain::applyLocked(const Block& block) { return connectLocked(block, false); }

Error Blockchain::connectLocked(const Block& block, bool process) {
  const BlockHeader& b = block.Header;
  const HeaderEntry* parentEntry = index_.Find(b.PreviousHash);
  if (!parentEntry) return Wrapf(HeaderNotFound(b.PreviousHash), "get previous header");
  const BlockHeader& parent = parentEntry->header;

  auto expected = calcExpectedBits(b.Height, &parent, b.Timestamp);
  if (!expected.ok()) return Wrapf(expected.error(), "calc expected bits");
  const bool stored = index_.Find(b.Hash()) != nullptr;  // a side block, checked when it was stored
  if (b.Bits != *expected) {
    if (stored) markInvalidLocked(b, "bits are not the required ones");
    if (process)
      return Errorf("block bits {:08x} does not match expected {:08x} at height {}", b.Bits, *expected, b.Height);
    return Errorf("block bits {:08x} does not match expected {:08x}", b.Bits, *expected);
  }

  auto window = fetchPrevHeaderWindow(&parent, 11);
  if (!window.ok()) return process ? Wrapf(window.error(), "fetch mtp window") : window.error();
  const int64_t mtp = consensus::CalcMedianTimePast(*window);
  if (b.Timestamp <= mtp) {
    if (stored) markInvalidLocked(b, "timestamp not above median time past");
    if (process) return Errorf("block timestamp {} not greater than median-time-past {}", b.Timestamp, mtp);
    return Errorf("block timestamp {} not greater than mtp {}", b.Timestamp, mtp);
  }

  // What ValidateBlock checks first, checked apart: a header that fails
  // (proof of work, clock) or a body that does not match its header says
  // nothing lasting about the block, so only a failure after them marks
  // the block invalid.
  const char* validation = process ? "block validation failed" : "block validation";
  if (Error e = ValidateBlockHeader(b, &parent, *params_))
    return Wrapf(Wrapf(e, "invalid block header"), "{}", validation);
  std::vector<Hash> txids;
  if (Error e = CheckBlockBody(block, *params_, &txids)) return Wrapf(e, "{}", validation);

  // The block's batch is built while its scripts are verified, and
  // written only if they pass.
  std::vector<spentUTXO> spent;
  std::unique_ptr<storage::Batch> batch;
  Error err;
  auto prepare = [&]() REQUIRES(mu_) {  // runs inside ValidateBlock, on this thread
    auto made = newBlockBatchLocked(block, &spent, txids);
    if (made.ok())
      batch = std::move(*made);
    else
      err = made.error();
  };
  if (Error e = ValidateBlockContents(block, txids, *utxoSet_, *params_, &spent, prepare)) {
    markInvalidLocked(b, e.message());
    return Wrapf(e, "{}", validation);
  }
  if (!err) err = commitBlockLocked(b, *batch);
  if (err) return Wrapf(err, "{}", process ? "write block to storage" : "write block");
  return {};
}

void Blockchain::markInvalidLocked(const BlockHeader& header, std::string_view why) {
  // Judged against a store that lost a write, the block may well be valid.
  if (store_->Failure()) return;
  const HeaderEntry* e = index_.Add(header);
  if (!e || !index_.MarkInvalid(e->hash)) return;
  util::Logf("chain: block {} at height {} is invalid and set aside with its descendants: {}", Hex(e->hash),
             header.Height, why);
  auto batch = db_.NewBatch();
  batch->Put(invalidKey(e->hash), header.Serialize());
  if (Error err = writeLocked(*batch)) util::Logf("chain: record invalid block {}: {}", Hex(e->hash), err.message());
}

}  // namespace qvan::chain
