/*
 * Tests OrphanPool, which holds transactions keyed by the parent transaction IDs they spend, up to
 * a capacity. Release hands back every orphan waiting on a parent and removes it from the pool, so
 * it cannot come out again through another parent. Add ignores null and duplicates, and when the
 * pool is full it evicts the oldest held orphan.
 */
#include "mempool/orphan_pool.h"

#include <gtest/gtest.h>

#include <vector>

#include "mempool/fixtures.h"

namespace qvan::mempool {
namespace {

using namespace fixtures;  // NOLINT

// `count` orphans, each waiting for its own parent; returns the parents.
std::vector<Hash> FillWithOrphans(OrphanPool& pool, size_t count) {
  std::vector<Hash> parents;
  for (size_t i = 0; i < count; ++i) {
    // Each orphan spends a fresh coin, so each waits on a distinct parent.
    const OutPoint missing = Coin();
    parents.push_back(missing.TxID);
    pool.Add(Spend(missing));
  }
  return parents;
}

TEST(OrphanPool, FullPoolEvictsExactlyOneHeldOrphan) {
  OrphanPool pool;
  const auto parents = FillWithOrphans(pool, kDefaultOrphanCapacity);
  ASSERT_EQ(pool.Count(), 100u);

  const OutPoint missing = Coin();
  const auto newcomer = Spend(missing);
  pool.Add(newcomer);
  EXPECT_EQ(pool.Count(), 100u);
  EXPECT_TRUE(pool.Release(parents[0]).empty()) << "the oldest orphan is the one evicted";
  EXPECT_EQ(pool.Release(missing.TxID), std::vector<TransactionRef>{newcomer}) << "never the one being added";
  EXPECT_EQ(pool.Release(parents[1]).size(), 1u);
  // 100 held, minus the newcomer and the orphan released through parents[1].
  EXPECT_EQ(pool.Count(), 98u);
}

TEST(OrphanPool, AddingAHeldOrphanAgainChangesNothingEvenWhenFull) {
  OrphanPool pool(3);
  const OutPoint missing = Coin();
  const auto orphan = Spend(missing);
  pool.Add(orphan);
  FillWithOrphans(pool, 2);
  // Re-adding a held orphan to a full pool evicts nothing, and a null is ignored.
  pool.Add(orphan);
  pool.Add(nullptr);
  EXPECT_EQ(pool.Count(), 3u);
  EXPECT_EQ(pool.Release(missing.TxID), std::vector<TransactionRef>{orphan});
}

TEST(OrphanPool, ReleaseHandsOutEachOrphanOnce) {
  OrphanPool pool;
  const OutPoint a0 = Coin();
  const OutPoint a1{a0.TxID, 1};
  const OutPoint b = Coin();
  // Spends two outputs of A and one of B; then two more orphans of A.
  const auto two_parents = MakeTx({{a0, a1, b}});
  // These spend outputs 2 and 3 of A, so all three orphans wait on A.
  const auto second = Spend(OutPoint{a0.TxID, 2});
  const auto third = Spend(OutPoint{a0.TxID, 3});
  for (const auto& tx : {two_parents, second, third}) pool.Add(tx);

  EXPECT_TRUE(pool.Release(Coin().TxID).empty()) << "nobody waits for this parent";
  EXPECT_EQ(pool.Count(), 3u);
  EXPECT_EQ(pool.Release(a0.TxID), (std::vector<TransactionRef>{two_parents, second, third})) << "in arrival order";
  EXPECT_TRUE(pool.Release(a0.TxID).empty()) << "the parent's entry is gone";
  EXPECT_TRUE(pool.Release(b.TxID).empty()) << "already released through A";
  EXPECT_EQ(pool.Count(), 0u);

  // Released orphans can come back.
  pool.Add(two_parents);
  EXPECT_EQ(pool.Release(b.TxID), std::vector<TransactionRef>{two_parents});
}

TEST(OrphanPool, ZeroCapacityHoldsNothing) {
  // With a capacity of zero, Add keeps no orphan.
  OrphanPool pool(0);
  const OutPoint missing = Coin();
  pool.Add(Spend(missing));
  EXPECT_EQ(pool.Count(), 0u);
  EXPECT_TRUE(pool.Release(missing.TxID).empty());
}

}  // namespace
}  // namespace qvan::mempool
