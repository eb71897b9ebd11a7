#include <gtest/gtest.h>

#include "consensus/pow.h"
#include "consensus_fixtures.h"

namespace qvan::chain {
namespace {

using namespace fixtures;
using primitives::Transaction;
using util::Hex;

class ForkChoiceTest : public SpendingChainTest {};

TEST_F(ForkChoiceTest, SiblingWithEqualWorkIsStoredAndIgnored) {
  const Hash parent = bc->BestHeader().PreviousHash;
  const ChainSnapshot before = Snapshot();
  const Block sibling = gen.Next(parent, {.txs = 3});
  EXPECT_EQ(bc->ProcessBlock(sibling).message(),
            fmt::format("sibling fork ignored: challenger {} work 2 ≤ tip {} work 2", Hex(sibling.Header.Hash()),
                        Hex(before.tip)));
  EXPECT_TRUE(Snapshot() == before);
  EXPECT_TRUE(Stored(sibling));
  EXPECT_EQ(bc->ChainWork(sibling.Header.Hash()), 0) << "the sibling rule stores no chain work";

  // Its own child makes the branch heavier: a reorganisation of depth one.
  const Block child = gen.Next(sibling.Header.Hash(), {.txs = 3});
  ASSERT_TRUE(bc->ProcessBlock(child).ok());
  EXPECT_EQ(bc->BestHash(), child.Header.Hash());
  EXPECT_EQ(bc->BestHeight(), before.height + 1);
  EXPECT_EQ(bc->ChainWork(child.Header.Hash()), bc->ChainWork(parent) + 4);
  ExpectConsistentStore(CommittedStore());
}

TEST_F(ForkChoiceTest, LongerBranchTakesOverAndRestartKeepsIt) {
  const uint64_t height = bc->BestHeight();
  const Hash forkPoint = *bc->GetBlockHashAtHeight(height - 3);
  const std::string mainWork = bc->ChainWork(Tip()).get_str();
  auto branch = gen.Extend(forkPoint, 4, {.txs = 3});
  for (size_t i = 0; i < 3; ++i) {
    Error e = bc->ProcessBlock(branch[i]);
    const std::string want = i < 2 ? "deeper fork stored: branch work "
                                   : fmt::format("deeper fork stored: branch work {0} ≤ main work {0}", mainWork);
    EXPECT_EQ(e.message().substr(0, want.size()), want) << "a tie keeps the main chain";
  }
  ASSERT_TRUE(bc->ProcessBlock(branch[3]).ok());
  EXPECT_EQ(bc->BestHash(), branch[3].Header.Hash());
  EXPECT_EQ(bc->BestHeight(), height + 1);
  ExpectConsistentStore(CommittedStore());

  Restart();
  EXPECT_EQ(bc->BestHash(), branch[3].Header.Hash());
  Grow(1, {.txs = 3});
  ExpectConsistentStore(CommittedStore());
}

// A branch whose second block is invalid: the reorganisation reaches it,
// fails, and the old chain comes back exactly.
TEST_F(ForkChoiceTest, InvalidBlockInBranchRestoresOldChain) {
  const ChainSnapshot before = Snapshot();
  const Hash forkPoint = bc->BestHeader().PreviousHash;
  Block first = gen.Next(forkPoint, {.txs = 3});
  Block second = gen.Next(first.Header.Hash(), {.txs = 3});
  Transaction tx = *second.Txs[1];
  tx.Outputs[0].Value -= 1;  // the signature no longer matches
  second.Txs[1] = std::make_shared<const Transaction>(std::move(tx));
  ChainGen::Seal(second);

  EXPECT_NE(bc->ProcessBlock(first).message().find("sibling fork ignored"), std::string::npos);
  const std::string want = fmt::format(
      "reorg: apply side block {}: block validation: invalid transaction {}: input 0 "
      "script failure: ",
      Hex(second.Header.Hash()), Hex(second.Txs[1]->TxID()));
  EXPECT_EQ(bc->ProcessBlock(second).message().substr(0, want.size()), want);
  EXPECT_TRUE(Snapshot() == before);
  ExpectConsistentStore(CommittedStore());
}

// A reorganisation cut short by a crash leaves a heavier branch stored
// while the tip stays on the old chain. Start-up resumes it; when the
// branch fails validation, the chain stays where it was.
TEST_F(ForkChoiceTest, StartupResumesTheHeaviestStoredBranch) {
  auto storeSideBlocks = [&](const std::vector<Block>& blocks) {
    for (const Block& b : blocks) {
      ASSERT_TRUE(CommittedStore().Put(blockKey(b.Header.Hash()), b.Header.Serialize()).ok());
      ASSERT_TRUE(CommittedStore().Put(blockTxsKey(b.Header.Hash()), primitives::SerializeTransactions(b.Txs)).ok());
    }
  };
  const Hash forkPoint = *bc->GetBlockHashAtHeight(bc->BestHeight() - 2);
  const ChainSnapshot before = Snapshot();

  std::vector<Block> invalid = gen.Extend(forkPoint, 4, {.txs = 3});
  Transaction tx = *invalid[1].Txs[1];
  tx.Outputs[0].Value -= 1;  // the signature no longer matches
  invalid[1].Txs[1] = std::make_shared<const Transaction>(std::move(tx));
  ChainGen::Seal(invalid[1]);
  for (size_t i = 2; i < invalid.size(); ++i) {
    invalid[i].Header.PreviousHash = invalid[i - 1].Header.Hash();
    ChainGen::Seal(invalid[i]);
  }
  storeSideBlocks(invalid);
  Restart();
  EXPECT_TRUE(Snapshot() == before);
  ExpectConsistentStore(CommittedStore());

  const std::vector<Block> valid = gen.Extend(forkPoint, 5, {.txs = 3});
  storeSideBlocks(valid);
  Restart();
  EXPECT_EQ(bc->BestHash(), valid.back().Header.Hash());
  ExpectConsistentStore(CommittedStore());
}

// Chains whose blocks come a minute apart, so that the moving average asks
// for twice the work of the easiest target.
class ForkChoiceWorkTest : public GenChainTest {};

// Work, not length, decides: a branch of two harder blocks beats three
// blocks mined at the minimum difficulty, and the height drops.
TEST_F(ForkChoiceWorkTest, HeavierShorterBranchWins) {
  Grow(61, {.txs = 0, .spacing = 60});
  const Hash fork = Tip();
  const uint64_t height = bc->BestHeight();
  Grow(3, {.txs = 0, .spacing = 241});  // late blocks: minimum difficulty, work 2 each
  auto branch = gen.Extend(fork, 2, {.txs = 0, .spacing = 60});
  ASSERT_EQ(consensus::compactWork(branch[0].Header.Bits), 4);
  EXPECT_NE(bc->ProcessBlock(branch[0]).message().find("deeper fork stored"), std::string::npos);
  const mpz_class oldWork = bc->ChainWork(Tip());
  ASSERT_TRUE(bc->ProcessBlock(branch[1]).ok());
  EXPECT_EQ(bc->BestHeight(), height + 2);
  EXPECT_GT(bc->ChainWork(Tip()), oldWork);
  ExpectConsistentStore(CommittedStore());
}

// A sibling with the moving-average bits outweighs a tip mined at the
// minimum difficulty and replaces it; one that meets a harder target than
// its height requires is refused before it is stored, the tip untouched.
TEST_F(ForkChoiceWorkTest, SiblingRule) {
  Grow(61, {.txs = 0, .spacing = 60});
  const Hash parent = Tip();
  const Block easy = Grow(1, {.txs = 0, .spacing = 241}).back();
  ASSERT_EQ(easy.Header.Bits, params->PowLimitBits);
  const ChainSnapshot before = Snapshot();

  Block liar = gen.Next(parent, {.txs = 0, .spacing = 30});
  liar.Header.Bits = 0x1f00ffff;  // far harder than required, and met
  while (!consensus::HashMeetsDifficulty(liar.Header.Bits, liar.Header.Hash())) ++liar.Header.Nonce;
  EXPECT_EQ(bc->ProcessBlock(liar).message(),
            fmt::format("side block {}: bits 1f00ffff are not the required {:08x}", Hex(liar.Header.Hash()),
                        gen.RequiredBits(bc->GetBlockHeader(parent).value(), liar.Header.Timestamp)));
  EXPECT_TRUE(Snapshot() == before);
  EXPECT_FALSE(bc->GetBlock(liar.Header.Hash()).ok()) << "not stored";

  const Block hard = gen.Next(parent, {.txs = 0, .spacing = 60});
  ASSERT_GT(consensus::compactWork(hard.Header.Bits), 2);
  ASSERT_TRUE(bc->ProcessBlock(hard).ok());
  EXPECT_EQ(Tip(), hard.Header.Hash());
  ExpectConsistentStore(CommittedStore());
}

// A side block whose hash does not meet its own target is refused before
// it is stored, and the tip is not touched.
TEST_F(ForkChoiceTest, SideBlockWithBadProofOfWorkIsNotStored) {
  struct Case {
    const char* name;
    uint64_t below;  // the fork point, this many blocks below the tip
    const char* want;
  } cases[] = {{"sibling", 1, "sibling fork: PoW check failed for "},
               {"deeper fork", 2, "deeper fork: PoW check failed for "}};
  const ChainSnapshot before = Snapshot();
  for (const Case& c : cases) {
    Block b = gen.Next(*bc->GetBlockHashAtHeight(bc->BestHeight() - c.below), {.txs = 0});
    while (consensus::HashMeetsDifficulty(b.Header.Bits, b.Header.Hash())) ++b.Header.Nonce;
    EXPECT_EQ(bc->ProcessBlock(b).message(), c.want + Hex(b.Header.Hash())) << c.name;
    EXPECT_FALSE(Stored(b)) << c.name;
    EXPECT_TRUE(Snapshot() == before) << c.name;
  }
}

}  // namespace
}  // namespace qvan::chain
