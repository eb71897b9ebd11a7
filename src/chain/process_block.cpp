// Block processing: where a new block enters the chain state, and the
// connect procedure shared with fork choice.
#include "chain/blockchain.h"
#include "chain/chain_store.h"
#include "chain/validation.h"
#include "consensus/pow.h"

namespace qvan::chain {

using primitives::Block;
using primitives::BlockHeader;
using util::Errorf;
using util::Hex;
using util::Wrapf;

Error Blockchain::ProcessBlock(const Block& block) {
  util::WriterLock lock(mu_);
  if (Error e = store_->Failure()) return e;
  const Hash h = block.Header.Hash();
  if (auto has = db_.Has(blockKey(h)); has.ok() && *has) return Errorf("block {} already exists", Hex(h));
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
  if (b.Bits != *expected) {
    if (process)
      return Errorf("block bits {:08x} does not match expected {:08x} at height {}", b.Bits, *expected, b.Height);
    return Errorf("block bits {:08x} does not match expected {:08x}", b.Bits, *expected);
  }

  auto window = fetchPrevHeaderWindow(&parent, 11);
  if (!window.ok()) return process ? Wrapf(window.error(), "fetch mtp window") : window.error();
  const int64_t mtp = consensus::CalcMedianTimePast(*window);
  if (b.Timestamp <= mtp) {
    if (process) return Errorf("block timestamp {} not greater than median-time-past {}", b.Timestamp, mtp);
    return Errorf("block timestamp {} not greater than mtp {}", b.Timestamp, mtp);
  }

  // The block's batch is built while its scripts are verified, and
  // written only if they pass.
  std::vector<spentUTXO> spent;
  std::unique_ptr<storage::Batch> batch;
  Error err;
  auto prepare = [&]() REQUIRES(mu_) {  // runs inside ValidateBlock, on this thread
    auto made = newBlockBatchLocked(block, &spent);
    if (made.ok())
      batch = std::move(*made);
    else
      err = made.error();
  };
  if (Error e = ValidateBlock(block, &parent, *utxoSet_, *params_, &spent, prepare))
    return Wrapf(e, "{}", process ? "block validation failed" : "block validation");
  if (!err) err = commitBlockLocked(b, *batch);
  if (err) return Wrapf(err, "{}", process ? "write block to storage" : "write block");
  return {};
}

}  // namespace qvan::chain
