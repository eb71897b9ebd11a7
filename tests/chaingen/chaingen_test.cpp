/*
 * Checks that the chain generator is deterministic for a seed and that its blocks survive a write
 * and read of a block file unchanged. It also checks that every block it produces, on a main chain
 * and on a fork, passes full validation against the UTXO set of its own branch. A per-size tally
 * of the spent scripts shows the generated spends cover all three output kinds.
 */
#include "chaingen/chaingen.h"

#include <gtest/gtest.h>

#include "script/script.h"
#include "chain/validation.h"
#include "chaingen/block_file.h"
#include "storage/disk_db.h"
#include "testutil/testutil.h"

namespace qvan::chaingen {
namespace {

// Reduces blocks to their header hashes so whole chains can be compared with one equality.
std::vector<util::Hash> Hashes(const std::vector<Block>& blocks) {
  std::vector<util::Hash> out;
  for (const auto& b : blocks) out.push_back(b.Header.Hash());
  return out;
}

TEST(ChainGen, SameSeedSameChain) {
  ChainGen a(chain::TestNetParams(), {.seed = 5}), b(chain::TestNetParams(), {.seed = 5}),
      c(chain::TestNetParams(), {.seed = 6});
  const util::Hash g = a.Genesis().Header.Hash();
  // All three generators extend from a's genesis hash; a and b share seed 5 and must agree, while
  // c uses seed 6 and must end on a different tip.
  const auto chainA = a.Extend(g, 105), chainB = b.Extend(g, 105), chainC = c.Extend(g, 105);
  EXPECT_EQ(Hashes(chainA), Hashes(chainB));
  EXPECT_NE(Hashes(chainA).back(), Hashes(chainC).back());
  EXPECT_EQ(a.Next(chainA[100].Header.Hash()).Header.Hash(), b.Next(chainB[100].Header.Hash()).Header.Hash());

  testutil::TempDir dir;
  const std::string path = dir.str() + "/blocks";
  // The block file round trip must give back the same header hashes in the same order.
  ASSERT_TRUE(WriteBlockFile(path, chainA).ok());
  auto back = ReadBlockFile(path);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(Hashes(*back), Hashes(chainA));
}

// Every block of a main chain and of a fork off it validates against the
// UTXO set of its own branch, and the spends cover the three output kinds.
TEST(ChainGen, BranchesValidate) {
  ChainGen gen(chain::TestNetParams(), {.seed = 9, .txs = 6});
  const auto main = gen.Extend(gen.Genesis().Header.Hash(), 110);
  // The fork branches at main[104] and adds eight blocks, so its branch needs main[0] through
  // main[104] applied first.
  const auto fork = gen.Extend(main[104].Header.Hash(), 8);

  std::map<size_t, int> kinds;  // spent script size -> inputs
  auto run = [&](const std::vector<Block>& prefix, const std::vector<Block>& blocks) {
    // Each branch gets a fresh database, so the fork sees no outputs created on the main chain
    // after the fork point.
    testutil::TempDir dir;
    auto db = storage::OpenDiskDB(dir.str());
    ASSERT_TRUE(db.ok());
    chain::UTXOSet set(**db);
    ASSERT_TRUE(set.Apply(gen.Genesis()).ok());
    const primitives::BlockHeader* prev = &gen.Genesis().Header;
    for (const auto* list : {&prefix, &blocks})
      for (const Block& b : *list) {
        std::vector<chain::spentUTXO> spent;
        // prev points into the block vectors, which outlive the loop, so the parent header stays
        // valid between iterations.
        util::Error e = chain::ValidateBlock(b, prev, set, gen.Params(), &spent);
        ASSERT_TRUE(e.ok()) << "height " << b.Header.Height << ": " << e.message();
        EXPECT_EQ(b.Header.Bits, gen.Params().PowLimitBits);
        // Spent scripts are tallied by byte length; the checks below read 25, 22 and 34 as the
        // three kinds named there.
        for (const auto& s : spent) ++kinds[s.utxo.Script.size()];
        ASSERT_TRUE(set.Apply(b).ok());
        prev = &b.Header;
      }
  };
  run({}, main);
  run(std::vector<Block>(main.begin(), main.begin() + 105), fork);
  EXPECT_GT(kinds[25], 0) << "P2PKH";
  EXPECT_GT(kinds[22], 0) << "P2WPKH";
  EXPECT_GT(kinds[34], 0) << "P2TR";
  // The last main block should hold the coinbase plus the six configured transactions.
  EXPECT_GE(main.back().Txs.size(), 7u);
}

}  // namespace
}  // namespace qvan::chaingen
