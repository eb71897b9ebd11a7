// What a block off the main chain must show before it is stored, and how
// blocks found invalid are set aside for good.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>

#include "consensus/pow.h"
#include "consensus_fixtures.h"

namespace qvan::chain {
namespace {

using namespace fixtures;
using primitives::Transaction;
using util::Hex;

class SideBlockTest : public SpendingChainTest {
 protected:
  static void ReplaceTx(Block& b, size_t i, const std::function<void(Transaction&)>& change) {
    Transaction tx = *b.Txs[i];
    change(tx);
    b.Txs[i] = std::make_shared<const Transaction>(std::move(tx));
  }
};

// Each forged block meets the proof of work of the bits it carries; none is
// stored, the chain does not move, and a genuine block with the same header
// is still taken afterwards.
TEST_F(SideBlockTest, ForgedSideBlocksAreNotStored) {
  struct Case {
    const char* name;
    uint64_t below;  // the fork point, this many blocks below the tip
    std::function<void(Block&)> forge;
    std::string want;  // after "side block <hash>: "
    bool genuineHeader;
    size_t txs = 3;  // spending transactions of the genuine block
  } cases[] = {
      {"free bits, sibling", 1,
       [](Block& b) {
         b.Header.Bits = 0x2100ffff;  // a target every hash meets
         ChainGen::Mine(b.Header);
       },
       "bits 2100ffff are not the required ", false},
      {"free bits, deeper", 3,
       [](Block& b) {
         b.Header.Bits = 0x2100ffff;
         ChainGen::Mine(b.Header);
       },
       "bits 2100ffff are not the required ", false},
      {"body swapped", 1, [](Block& b) { ReplaceTx(b, 1, [](Transaction& t) { t.LockTime ^= 1; }); },
       "merkle root mismatch", true},
      {"last transaction repeated", 3, [](Block& b) { b.Txs.push_back(b.Txs.back()); }, "merkle tree is mutated",
       true, 2},
      {"witness changed", 3,
       [](Block& b) { ReplaceTx(b, 1, [](Transaction& t) { t.Inputs[0].Witness.push_back(util::Bytes{0x01}); }); },
       "witness commitment mismatch", true},
  };
  const ChainSnapshot before = Snapshot();
  for (const Case& c : cases) {
    const Block genuine = gen.Next(*bc->GetBlockHashAtHeight(bc->BestHeight() - c.below), {.txs = c.txs});
    ASSERT_EQ(genuine.Txs.size(), c.txs + 1) << c.name;
    Block forged = genuine;
    c.forge(forged);
    const std::string want = "side block " + Hex(forged.Header.Hash()) + ": " + c.want;
    EXPECT_EQ(bc->ProcessBlock(forged).message().substr(0, want.size()), want) << c.name;
    EXPECT_FALSE(Stored(forged)) << c.name;
    EXPECT_TRUE(Snapshot() == before) << c.name;
    if (c.genuineHeader) {
      ASSERT_EQ(forged.Header.Hash(), genuine.Header.Hash());
      const std::string taken = bc->ProcessBlock(genuine).message();
      EXPECT_TRUE(taken.starts_with("sibling fork ignored") || taken.starts_with("deeper fork stored")) << taken;
      EXPECT_TRUE(Stored(genuine)) << c.name;
    }
  }
}

TEST_F(SideBlockTest, HeaderTimeRules) {
  const Hash parent = *bc->GetBlockHashAtHeight(bc->BestHeight() - 2);
  const int64_t parentTime = bc->GetBlockHeader(parent)->Timestamp;
  const Block future = gen.Next(parent, {.txs = 0, .spacing = std::time(nullptr) + 10000 - parentTime});
  const std::string want = "side block " + Hex(future.Header.Hash()) + ": block timestamp " +
                           std::to_string(future.Header.Timestamp) + " is too far in the future";
  EXPECT_EQ(bc->ProcessBlock(future).message().substr(0, want.size()), want);
  EXPECT_FALSE(Stored(future));
}

// Only branches whose work reaches into the last kSideBranchWorkWindow
// blocks of the main chain are stored.
TEST_F(SideBlockTest, BranchesFarBelowTheTipAreNotStored) {
  Grow(kSideBranchWorkWindow, {.txs = 0});
  const uint64_t tip = bc->BestHeight();
  const Block deep = gen.Next(*bc->GetBlockHashAtHeight(tip - kSideBranchWorkWindow - 1), {.txs = 0});
  const std::string want = "side block " + Hex(deep.Header.Hash()) + ": branch work ";
  EXPECT_EQ(bc->ProcessBlock(deep).message().substr(0, want.size()), want);
  EXPECT_FALSE(Stored(deep));
  const Block recent = gen.Next(*bc->GetBlockHashAtHeight(tip - kSideBranchWorkWindow + 1), {.txs = 0});
  EXPECT_NE(bc->ProcessBlock(recent).message().find("deeper fork stored"), std::string::npos);
  EXPECT_TRUE(Stored(recent));
}

// A block with valid header and body whose transactions break a rule is
// invalid for ever: its children are refused at once, also after a
// restart, and the start-up resume never tries its branch again.
TEST_F(SideBlockTest, InvalidBranchIsSetAsideForGood) {
  const ChainSnapshot before = Snapshot();
  const Hash forkPoint = bc->BestHeader().PreviousHash;
  const Block first = gen.Next(forkPoint, {.txs = 3});
  Block second = gen.Next(first.Header.Hash(), {.txs = 3});
  ReplaceTx(second, 1, [](Transaction& t) { t.Outputs[0].Value -= 1; });  // its signature no longer matches
  ChainGen::Seal(second);
  ASSERT_NE(bc->ProcessBlock(first).message().find("sibling fork ignored"), std::string::npos);
  ASSERT_NE(bc->ProcessBlock(second).message().find("reorg: apply side block"), std::string::npos);
  ASSERT_TRUE(Snapshot() == before);

  Block child = gen.Next(first.Header.Hash(), {.txs = 0});
  child.Header.PreviousHash = second.Header.Hash();
  child.Header.Height = second.Header.Height + 1;
  ChainGen::Mine(child.Header);
  const std::string refused =
      fmt::format("block {} builds on invalid block {}", Hex(child.Header.Hash()), Hex(second.Header.Hash()));
  EXPECT_EQ(bc->ProcessBlock(child).message(), refused);
  Restart();
  EXPECT_TRUE(Snapshot() == before);
  EXPECT_EQ(bc->ProcessBlock(child).message(), refused);
  // The valid part of the branch stays usable.
  const Block other = gen.Next(first.Header.Hash(), {.txs = 3});
  ASSERT_TRUE(bc->ProcessBlock(other).ok());
  EXPECT_EQ(Tip(), other.Header.Hash());
  ExpectConsistentStore(CommittedStore());
}

// A block on the tip that fails its transactions is remembered: sent again
// it is refused without being checked again, and so are its children.
TEST_F(SideBlockTest, InvalidTipBlockIsRemembered) {
  Block bad = gen.Next(Tip(), {.txs = 3});
  ReplaceTx(bad, 1, [](Transaction& t) { t.Outputs[0].Value -= 1; });
  ChainGen::Seal(bad);
  const ChainSnapshot before = Snapshot();
  EXPECT_NE(bc->ProcessBlock(bad).message().find("block validation failed: invalid transaction"), std::string::npos);
  EXPECT_EQ(bc->ProcessBlock(bad).message(), fmt::format("block {} is known to be invalid", Hex(bad.Header.Hash())));
  Restart();
  EXPECT_EQ(bc->ProcessBlock(bad).message(), fmt::format("block {} is known to be invalid", Hex(bad.Header.Hash())));
  EXPECT_TRUE(Snapshot() == before);
  Grow(1, {.txs = 3});
}

// A crash in the middle of a reorganisation can leave the tip at the fork
// point with two stored branches above it. When the heavier one fails,
// start-up falls back to the other instead of staying at the fork point.
TEST_F(SideBlockTest, StartupFallsBackToTheHeaviestValidBranch) {
  const Hash forkPoint = Tip();
  const std::vector<Block> valid = gen.Extend(forkPoint, 2, {.txs = 3});
  std::vector<Block> invalid = gen.Extend(forkPoint, 3, {.txs = 3});
  ReplaceTx(invalid[1], 1, [](Transaction& t) { t.Outputs[0].Value -= 1; });
  ChainGen::Seal(invalid[1]);
  invalid[2].Header.PreviousHash = invalid[1].Header.Hash();
  ChainGen::Seal(invalid[2]);
  const std::vector<Block>* branches[] = {&valid, &invalid};
  for (const std::vector<Block>* blocks : branches)
    for (const Block& b : *blocks) {
      ASSERT_TRUE(CommittedStore().Put(blockKey(b.Header.Hash()), b.Header.Serialize()).ok());
      ASSERT_TRUE(CommittedStore().Put(blockTxsKey(b.Header.Hash()), primitives::SerializeTransactions(b.Txs)).ok());
    }
  Restart();
  EXPECT_EQ(Tip(), valid.back().Header.Hash());
  ExpectConsistentStore(CommittedStore());
}

}  // namespace
}  // namespace qvan::chain
