// Fork choice: side blocks, branch work, and the reorganisation to a
// branch with more work. Every change of the main chain is a sequence of
// atomic steps (one disconnect or one connect each), so the store names a
// consistent tip after any step, and a failed reorganisation is walked back
// step by step to the old tip.
#include <algorithm>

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

// Checks a block off the main chain the way a main-chain block is checked, but against its own
// parent, and refuses it when its branch has fallen too far behind the tip in work.
Error Blockchain::checkSideBlockLocked(const Block& block, const HeaderEntry& parent) const {
  const BlockHeader& b = block.Header;
  const Hash h = b.Hash();
  // Required bits come from the side block's own parent, so a branch follows its own retarget
  // history and not the main chain's.
  auto required = calcExpectedBits(b.Height, &parent.header, b.Timestamp);
  if (!required.ok()) return Wrapf(required.error(), "side block {}", Hex(h));
  if (b.Bits != *required)
    return Errorf("side block {}: bits {:08x} are not the required {:08x}", Hex(h), b.Bits, *required);
  if (Error e = ValidateBlockHeader(b, &parent.header, *params_)) return Wrapf(e, "side block {}", Hex(h));
  // Median time past takes up to 11 headers ending at the parent, read from the index.
  auto window = fetchPrevHeaderWindow(&parent.header, 11);
  if (!window.ok()) return Wrapf(window.error(), "side block {}", Hex(h));
  const int64_t mtp = consensus::CalcMedianTimePast(*window);
  if (b.Timestamp <= mtp)
    return Errorf("side block {}: timestamp {} not greater than median-time-past {}", Hex(h), b.Timestamp, mtp);
  if (Error e = CheckBlockBody(block, *params_)) return Wrapf(e, "side block {}", Hex(h));

  const HeaderEntry* tip = index_.Find(tipHash_);
  // The floor is the main-chain ancestor kSideBranchWorkWindow (W) blocks below the tip: with the
  // tip at height h above W it sits at h - W, and otherwise it is the genesis entry.
  const HeaderEntry* floor =
      tip ? HeaderIndex::Ancestor(tip, height_ > kSideBranchWorkWindow ? height_ - kSideBranchWorkWindow : 0) : nullptr;
  const mpz_class work = parent.chainWork + consensus::compactWork(b.Bits);
  // The branch needs strictly more work than the main chain had at the floor; with no tip entry
  // there is no floor and this test is skipped.
  if (floor && work <= floor->chainWork)
    return Errorf("side block {}: branch work {} is too far below the tip's {}", Hex(h), work.get_str(),
                  tip->chainWork.get_str());
  return {};
}

// The header joins the index only after the batch write succeeds, so this call never leaves an
// indexed block that the store lacks.
Error Blockchain::storeSideChainBlockLocked(const Block& block) {
  const Hash h = block.Header.Hash();
  auto batch = db_.NewBatch();
  batch->Put(blockKey(h), block.Header.Serialize());
  batch->Put(blockTxsKey(h), primitives::SerializeTransactions(block.Txs));
  if (Error e = writeLocked(*batch)) return e;
  index_.Add(block.Header);
  return {};
}

// Undoes the tip's UTXO and index effects in one batch; the in-memory tip moves to the parent only
// after that write succeeds.
Error Blockchain::disconnectTipLocked(const Block& tipBlock) {
  const HeaderEntry* parent = index_.Find(tipBlock.Header.PreviousHash);
  if (!parent) return HeaderNotFound(tipBlock.Header.PreviousHash);
  auto batch = db_.NewBatch();
  if (Error e = utxoSet_->QueueRevert(*batch, tipBlock)) return e;
  // The indexes forget the block: its transactions are no longer confirmed
  // (a branch that holds them again writes them again). A transaction
  // entry that names another block stays.
  const std::vector<Hash> txids = tipBlock.TxIDs();
  unindexBlockAddresses(*batch, tipBlock, txids);
  const Hash tipHash = tipBlock.Header.Hash();
  const Bytes tipValue(tipHash.begin(), tipHash.end());
  for (const Hash& txid : txids) {
    const Bytes key = txIndexKey(txid);
    if (auto where = db_.Get(key); where.ok() && *where == tipValue) batch->Delete(key);
  }
  // Both tip keys change in the same batch, so after this write the stored chain tip and UTXO tip
  // agree.
  batch->Put(storage::Key(kTipKey), parent->hash);
  batch->Put(storage::Key(kUTXOTipKey), parent->hash);
  if (Error e = writeLocked(*batch)) return e;
  setTipLocked(parent->header);
  return {};
}

// The challenger is stored as a side block before the comparison, so it stays stored even when the
// tip is kept.
Error Blockchain::handleSiblingBlock(const Block& challenger) {
  // The work a sibling claims decides whether the tip is swapped out for
  // it; a claim its hash does not back is refused before anything moves.
  const Hash challengerHash = challenger.Header.Hash();
  if (!consensus::HashMeetsDifficulty(challenger.Header.Bits, challengerHash))
    return Errorf("sibling fork: PoW check failed for {}", Hex(challengerHash));
  const HeaderEntry* parent = index_.Find(challenger.Header.PreviousHash);
  if (!parent) return Wrapf(HeaderNotFound(challenger.Header.PreviousHash), "reorg: load parent header");
  if (Error e = checkSideBlockLocked(challenger, *parent)) return e;
  if (Error e = storeSideChainBlockLocked(challenger)) return Wrapf(e, "store side-chain block");
  const mpz_class challengerWork = consensus::compactWork(challenger.Header.Bits);
  const mpz_class tipWork = consensus::compactWork(tip_.Bits);
  // Each block's own work is compared; when the challenger shares the tip's parent, everything
  // below is common, so this equals comparing branch totals. A tie keeps the tip.
  if (challengerWork <= tipWork)
    return Errorf("sibling fork ignored: challenger {} work {} ≤ tip {} work {}", Hex(challengerHash),
                  challengerWork.get_str(), Hex(tipHash_), tipWork.get_str());

  auto oldTip = getBlockLocked(tipHash_);
  if (!oldTip.ok()) return Wrapf(oldTip.error(), "reorg: load current tip");
  if (!index_.Find(tip_.PreviousHash)) return Wrapf(HeaderNotFound(tip_.PreviousHash), "reorg: load parent header");
  if (Error e = disconnectTipLocked(*oldTip)) return Wrapf(e, "reorg: revert current tip");
  Error err = applyLocked(challenger);
  if (err.ok()) {
    pendingReorg_ = ReorgEvent{{std::move(*oldTip)}, {challenger}};
    return {};
  }
  // A rejected challenger leaves the parent as tip, so the old tip is connected again to restore
  // the starting chain.
  if (Error back = applyLocked(*oldTip)) {
    // The chain stays one block short: the old tip's transactions are off it.
    pendingReorg_ = ReorgEvent{{std::move(*oldTip)}, {}};
    return Errorf("reorg failed AND rollback failed: challenger err={} rollback err={}", err.message(), back.message());
  }
  return Wrapf(err, "reorg: challenger rejected, original tip restored");
}

// Checks and stores a block on a branch away from the tip, persists its branch work, and
// reorganises only when that work strictly exceeds the tip's.
Error Blockchain::handleDeeperFork(const Block& block) {
  const Hash h = block.Header.Hash();
  if (!consensus::HashMeetsDifficulty(block.Header.Bits, h))
    return Errorf("deeper fork: PoW check failed for {}", Hex(h));
  // A block whose height does not follow its parent's could never be
  // connected; it is not stored.
  const HeaderEntry* parent = index_.Find(block.Header.PreviousHash);
  if (!parent) return Wrapf(HeaderNotFound(block.Header.PreviousHash), "deeper fork: chainwork");
  if (parent->header.Height + 1 != block.Header.Height)
    return Errorf("deeper fork: block height {} does not follow parent height {}", block.Header.Height,
                  parent->header.Height);
  if (Error e = checkSideBlockLocked(block, *parent)) return e;
  if (Error e = storeSideChainBlockLocked(block)) return Wrapf(e, "deeper fork: store block");
  // The index computed this on storing: the parent's total plus this block's work, e.g. a parent
  // total of 100 and block work of 5 give 105.
  auto work = computeBranchChainWork(h);
  if (!work.ok()) return Wrapf(work.error(), "deeper fork: chainwork");
  auto batch = db_.NewBatch();
  putChainWork(*batch, *work, h);
  if (Error e = writeLocked(*batch)) return Wrapf(e, "deeper fork: persist chainwork");

  auto tipWork = computeBranchChainWork(tipHash_);
  if (!tipWork.ok()) return Wrapf(tipWork.error(), "deeper fork: chainwork");
  if (*work > *tipWork) return reorgToSideBranch(h);
  // An equal or lighter branch stays stored; the error only reports both totals.
  return Errorf("deeper fork stored: branch work {} ≤ main work {}", work->get_str(), tipWork->get_str());
}

// The total is read straight from the index entry, so the cost does not depend on branch length.
Result<mpz_class> Blockchain::computeBranchChainWork(const Hash& startHash) const {
  const HeaderEntry* e = index_.Find(startHash);
  if (!e) return Wrapf(HeaderNotFound(startHash), "walk back at {}", Hex(startHash));
  return e->chainWork;
}

// Steps the higher walker back, or both at equal heights, until they meet. Example: main tip at
// 10, side tip at 12, meeting at 8 gives mainPath 9..10 and sidePath 9..12 after the reversal.
Result<Blockchain::ForkPaths> Blockchain::findCommonAncestor(const Hash& mainTip, const Hash& sideTip) const {
  const HeaderEntry* m = index_.Find(mainTip);
  if (!m) return Wrapf(HeaderNotFound(mainTip), "main walk at {}", Hex(mainTip));
  const HeaderEntry* s = index_.Find(sideTip);
  if (!s) return Wrapf(HeaderNotFound(sideTip), "side walk at {}", Hex(sideTip));
  ForkPaths paths;
  while (m != s) {
    const uint64_t mh = m->header.Height, sh = s->header.Height;
    if (mh >= sh) {
      paths.mainPath.push_back(m->hash);
      m = m->parent;
    }
    if (sh >= mh) {
      paths.sidePath.push_back(s->hash);
      s = s->parent;
    }
    if (!m || !s) return Errorf("no common ancestor: side chain reaches genesis without meeting main");
  }
  std::reverse(paths.mainPath.begin(), paths.mainPath.end());
  std::reverse(paths.sidePath.begin(), paths.sidePath.end());
  paths.ancestor = m->hash;
  return paths;
}

// Disconnects the main path from the tip downward, then connects the side path oldest first; any
// failure hands what has moved so far to rollbackReorg.
Error Blockchain::reorgToSideBranch(const Hash& sideTip) {
  auto paths = findCommonAncestor(tipHash_, sideTip);
  if (!paths.ok()) return Wrapf(paths.error(), "reorg: common ancestor");
  const Hash oldTip = tipHash_;

  std::vector<Block> disconnected;  // newest first
  for (auto it = paths->mainPath.rbegin(); it != paths->mainPath.rend(); ++it) {
    auto b = getBlockLocked(*it);
    // A block that fails to load is not disconnected, so the rollback reconnects only blocks
    // already removed.
    Error err = b.ok() ? disconnectTipLocked(*b) : Error();
    if (!b.ok() || err) {
      rollbackReorg(disconnected, {});
      return b.ok() ? Wrapf(err, "reorg: revert {}", Hex(*it))
                    : Wrapf(b.error(), "reorg: load main block {}", Hex(*it));
    }
    disconnected.push_back(std::move(*b));
  }

  std::vector<Hash> connected;
  std::vector<Block> connectedBlocks;
  for (const Hash& h : paths->sidePath) {
    auto b = getBlockLocked(h);
    if (!b.ok()) {
      rollbackReorg(disconnected, connected);
      return Wrapf(b.error(), "reorg: load side block {}", Hex(h));
    }
    if (Error e = applyLocked(*b)) {
      rollbackReorg(disconnected, connected);
      return Wrapf(e, "reorg: apply side block {}", Hex(h));
    }
    // Hashes are recorded only after a successful apply, so a rollback disconnects exactly the
    // side blocks that reached the chain.
    connected.push_back(h);
    connectedBlocks.push_back(std::move(*b));
  }
  util::Logf("chain: reorganised from {} to {} (depth {}, {} blocks connected)", Hex(oldTip), Hex(tipHash_),
             paths->mainPath.size(), paths->sidePath.size());
  std::reverse(disconnected.begin(), disconnected.end());
  pendingReorg_ = ReorgEvent{std::move(disconnected), std::move(connectedBlocks)};
  return {};
}

void Blockchain::resumeHeaviestBranchLocked() {
  // A branch that fails is marked invalid on the way, and the next
  // heaviest valid branch (the old main chain, say) gets its turn.
  for (;;) {
    const HeaderEntry* best = index_.Heaviest();
    const HeaderEntry* tip = index_.Find(tipHash_);
    // Stops when either entry is missing or the heaviest branch is not strictly heavier than the
    // tip, which covers the tip itself being heaviest.
    if (!best || !tip || best->chainWork <= tip->chainWork) return;
    util::Logf("chain: stored branch at {} has more work than the tip {}; reorganising", Hex(best->hash),
               Hex(tipHash_));
    Error e = reorgToSideBranch(best->hash);
    pendingReorg_.reset();  // nobody to tell yet
    if (e.ok()) return;
    util::Logf("chain: staying at {}: {}", Hex(tipHash_), e.message());
    // Another pass runs only when the failure changed which entry is heaviest; otherwise the same
    // branch would be tried forever.
    if (index_.Heaviest() == best) return;  // not a rule failure: nothing else to try
  }
}

// Disconnects the connected side blocks newest first, then reconnects the old main blocks oldest
// first (disconnected is newest first, so it runs backwards). The first error stops both loops;
// the tip stays wherever it got to.
Error Blockchain::rollbackReorg(const std::vector<Block>& disconnected, const std::vector<Hash>& connectedSide) {
  Error err;
  for (auto it = connectedSide.rbegin(); it != connectedSide.rend() && err.ok(); ++it) {
    auto b = getBlockLocked(*it);
    err = b.ok() ? disconnectTipLocked(*b) : b.error();
  }
  for (auto it = disconnected.rbegin(); it != disconnected.rend() && err.ok(); ++it) err = applyLocked(*it);
  if (err) util::Logf("chain: reorganisation rollback stopped at tip {}: {}", Hex(tipHash_), err.message());
  return err;
}

}  // namespace qvan::chain
