/*
 * Tests TxPool on a single thread: the order and wording of admission errors, the standard weight
 * cap it shares with OrphanPool, lookups, replace-by-fee arithmetic at exact boundaries and across
 * several conflicts, and removal of descendants and of transactions a block confirms or
 * double-spends. They also cover ordering by fee rate. Each case builds transactions with the
 * fixture helpers Coin, Spend, Out and MakeTx and adds them with an explicit fee. Results are read
 * back through the pool's public queries. ExpectConsistent, also from the fixtures, checks the
 * pool as a whole after changes that remove entries.
 */
#include "mempool/txpool.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "mempool/fixtures.h"
#include "mempool/orphan_pool.h"

namespace qvan::mempool {
namespace {

using namespace fixtures;  // NOLINT

TEST(TxPool, VirtualSizeRoundsUpAndIsAtLeastOne) {
  // Weight is divided by four rounding up, with a floor of one: 5 gives 2, 9 gives 3, and zero or
  // negative weights give 1.
  const std::vector<std::pair<int64_t, int64_t>> cases = {{-7, 1}, {0, 1}, {1, 1}, {4, 1}, {5, 2}, {8, 2}, {9, 3}};
  for (auto [weight, vsize] : cases) EXPECT_EQ(VirtualSize(weight), vsize) << "weight " << weight;
}

TEST(TxPool, AddRefusesMalformedTransactions) {
  Transaction coinbase;
  // A coinbase input: a null previous hash with index 0xffffffff.
  coinbase.Inputs.push_back({OutPoint{Hash{}, 0xffffffff}, {}, 0, {}});
  coinbase.Outputs.push_back({1, {}});
  struct Case {
    std::string name;
    TransactionRef tx;
    int64_t fee;
    std::string want;
  };
  // The checks run in a fixed order. With no outputs and a negative fee, the missing outputs are
  // reported. The output check names the first bad index, 1 (value 0), not the later -3 at index
  // 2.
  const std::vector<Case> cases = {
      {"nil", nullptr, 1, "cannot add nil transaction"},
      {"coinbase", std::make_shared<const Transaction>(coinbase), 1,
       "coinbase transactions cannot be added to the mempool"},
      {"no inputs", MakeTx({{}, {1000}}), 1, "transaction has no inputs"},
      {"no outputs", MakeTx({{Coin()}, {}}), 1, "transaction has no outputs"},
      {"no outputs before negative fee", MakeTx({{Coin()}, {}}), -1, "transaction has no outputs"},
      {"negative fee", MakeTx({{Coin()}, {1000}}), -1, "fee must be non-negative"},
      {"first non-positive output", MakeTx({{Coin()}, {5, 0, -3}}), 1,
       "transaction output has non-positive value at index 1"},
  };
  TxPool pool;
  for (const auto& c : cases) EXPECT_EQ(pool.Add(c.tx, c.fee).message(), c.want) << c.name;
  // No refused case left an entry behind.
  EXPECT_EQ(pool.Count(), 0u);
  EXPECT_TRUE(pool.Add(Spend(Coin()), 0).ok()) << "a zero fee is fine without conflicts";
}

// A transaction of exactly `weight` weight units, padded by one witness
// item of at least 65536 bytes.
TransactionRef TxOfWeight(int64_t weight) {
  Transaction tx = *Spend(Coin());
  tx.Inputs[0].Witness = {util::Bytes{}};
  // `bare` is the weight with one empty witness item, whose one-byte length is already counted.
  const int64_t bare = tx.Weight();
  // Its length then takes 5 bytes.
  tx.Inputs[0].Witness = {util::Bytes(static_cast<size_t>(weight - bare - 4))};
  // A 5-byte length adds 4 weight over the byte counted in `bare`, and each witness byte adds one,
  // so the total is bare + 4 + (weight - bare - 4) = weight.
  EXPECT_EQ(tx.Weight(), weight);
  return std::make_shared<const Transaction>(std::move(tx));
}

// Both pools refuse transactions heavier than the standard maximum, with
// the same message; at the maximum they take them.
TEST(TxPool, BothPoolsRefuseTransactionsAboveTheStandardWeight) {
  struct Case {
    int64_t weight;
    std::string want;
  };
  const Case cases[] = {
      {100000, ""},
      {399999, ""},
      {400000, ""},
      {400001, "transaction weight 400001 exceeds standard maximum 400000"},
      {4000000, "transaction weight 4000000 exceeds standard maximum 400000"},
  };
  TxPool pool;
  OrphanPool orphans;
  size_t held = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.weight);
    const TransactionRef tx = TxOfWeight(c.weight);
    EXPECT_EQ(pool.Add(tx, 1000000).message(), c.want);
    EXPECT_EQ(orphans.Add(tx).message(), c.want);
    // `held` counts accepted cases so that both pools' counts can be checked to grow together;
    // 400000 itself is accepted, 400001 is not.
    held += c.want.empty() ? 1 : 0;
    EXPECT_EQ(pool.Count(), held);
    EXPECT_EQ(orphans.Count(), held);
    EXPECT_EQ(pool.Has(tx->TxID()), c.want.empty());
  }
  EXPECT_EQ(kMaxStandardTxWeight, 400000);
}

TEST(TxPool, LookupsAnswerFromThePool) {
  TxPool pool;
  // The third MakeTx field sets the virtual size: 999 atoms over 250 vB gives a fee rate of 3,
  // truncated from 3.996.
  const auto tx = MakeTx({{Coin()}, {700, 300}, 250});
  ASSERT_TRUE(pool.Add(tx, 999).ok());
  const Hash id = tx->TxID();

  EXPECT_TRUE(pool.Has(id));
  EXPECT_EQ(pool.Get(id), tx) << "the caller's object is handed out again";
  ASSERT_TRUE(pool.FeeOf(id).has_value());
  EXPECT_EQ(pool.FeeOf(id)->fee, 999);
  EXPECT_EQ(pool.FeeOf(id)->feerate, 3);
  EXPECT_EQ(pool.GetOutput({id, 1})->Value, 300);
  EXPECT_FALSE(pool.GetOutput({id, 2}).has_value()) << "index equal to the output count";
  EXPECT_EQ(pool.Count(), 1u);
  // Size counts serialized bytes; with one transaction it equals that transaction's serialization
  // length.
  EXPECT_EQ(pool.Size(), tx->Serialize().size());

  const Hash absent = Coin().TxID;
  EXPECT_FALSE(pool.Has(absent));
  EXPECT_EQ(pool.Get(absent), nullptr);
  EXPECT_FALSE(pool.FeeOf(absent).has_value());
  EXPECT_FALSE(pool.GetOutput({absent, 0}).has_value());
}

TEST(TxPool, DuplicateIsRefusedEvenWithHigherFee) {
  TxPool pool;
  const auto tx = Spend(Coin());
  ASSERT_TRUE(pool.Add(tx, 100).ok());
  const Error err = pool.Add(tx, 100000);
  EXPECT_EQ(err.message(), "transaction already in mempool");
  EXPECT_TRUE(err.Is(ErrAlreadyInPool));
  // The first entry is kept unchanged, its fee included.
  EXPECT_EQ(pool.FeeOf(tx->TxID())->fee, 100);
}

// One pool transaction of `old_vsize` paying `old_fee` is challenged by a
// replacement of `new_vsize` paying `new_fee`.
TEST(TxPool, ReplaceByFeeAtTheBoundaries) {
  struct Case {
    std::string name;
    int64_t old_vsize, old_fee, new_vsize, new_fee;
    std::string want;  // empty: accepted
  };
  // Both rules must hold. The new fee rate must be at least 1.1 times the replaced one, and the
  // new fee must be at least the replaced fee plus one atom per new vbyte. For example, 200 vB at
  // 2000 is rate 10; 2200 at 200 vB is rate 11 and meets 2000 + 200 exactly, while 2199 truncates
  // to rate 10.
  const std::vector<Case> cases = {
      {"both rules met exactly", 200, 2000, 200, 2200, ""},
      {"feerate one atom short", 200, 2000, 200, 2199,
       "RBF rejected: feerate 10 atoms/vB fails 1.1× bump over 10 atoms/vB"},
      {"feerate exactly met alone", 100, 1000, 1000, 11000, ""},
      {"feerate short, bandwidth met", 100, 1000, 1000, 10999,
       "RBF rejected: feerate 10 atoms/vB fails 1.1× bump over 10 atoms/vB"},
      {"bandwidth exactly met", 1000, 1000, 100, 1100, ""},
      {"bandwidth short", 1000, 1000, 100, 1050,
       "RBF rejected: fee 1050 < required 1100 (replaced 1000 + 100 vbytes bandwidth)"},
      {"bandwidth one atom short", 1000, 1000, 100, 1099,
       "RBF rejected: fee 1099 < required 1100 (replaced 1000 + 100 vbytes bandwidth)"},
  };
  for (const auto& c : cases) {
    TxPool pool;
    const OutPoint coin = Coin();
    const auto old_tx = MakeTx({{coin}, {1000}, c.old_vsize});
    const auto new_tx = MakeTx({{coin}, {900}, c.new_vsize});
    ASSERT_TRUE(pool.Add(old_tx, c.old_fee).ok()) << c.name;
    const Error err = pool.Add(new_tx, c.new_fee);
    EXPECT_EQ(err.message(), c.want) << c.name;
    // A refused replacement leaves the old transaction in place; an accepted one evicts it.
    EXPECT_EQ(pool.Has(old_tx->TxID()), !c.want.empty()) << c.name;
    EXPECT_EQ(pool.Has(new_tx->TxID()), c.want.empty()) << c.name;
    EXPECT_EQ(err.Is(ErrRBFRejected), !c.want.empty()) << c.name;
    ExpectConsistent(pool);
  }
}

TEST(TxPool, ReplacementOfSeveralConflictsSumsTheirFeesAndSizes) {
  // A (200 vB, 2000) spends c1 and c3; B (200 vB, 4000) spends c2. A child of
  // A with a large fee must not raise the bar: only direct conflicts count.
  const OutPoint c1 = Coin(), c2 = Coin(), c3 = Coin(), other = Coin();
  const auto a = MakeTx({{c1, c3}, {1000}, 200});
  const auto b = MakeTx({{c2}, {1000}, 200});
  const auto child = Spend(Out(a));
  const auto grandchild = Spend(Out(child));
  const auto bystander = Spend(other);
  auto fill = [&](TxPool& pool) {
    ASSERT_TRUE(pool.Add(a, 2000).ok());
    ASSERT_TRUE(pool.Add(b, 4000).ok());
    ASSERT_TRUE(pool.Add(child, 1000000).ok());
    ASSERT_TRUE(pool.Add(grandchild, 1000000).ok());
    ASSERT_TRUE(pool.Add(bystander, 10).ok());
  };
  // Combined: 6000 atoms over 400 vB = 15 atoms/vB; 17 atoms/vB is needed
  // (16 * 400 * 10 < 6000 * 11), and 6000 + 200 atoms in total.
  struct Case {
    std::string name;
    std::vector<OutPoint> ins;
    int64_t fee;
    std::string want;
  };
  // 3399 also misses the 6200 bandwidth requirement, yet the fee-rate message is the one reported,
  // so fee rate is checked first; 3399 / 200 truncates to 16.
  const std::vector<Case> cases = {
      {"feerate short", {c1, c2}, 3399, "RBF rejected: feerate 16 atoms/vB fails 1.1× bump over 15 atoms/vB"},
      {"bandwidth one atom short", {c1, c2}, 6199,
       "RBF rejected: fee 6199 < required 6200 (replaced 6000 + 200 vbytes bandwidth)"},
      {"both met", {c1, c2, c3}, 6200, ""},
      // A conflicts through c1 and c3 and counts once: 2000 + 200.
      {"one conflict through two inputs", {c1, c3}, 2200, ""},
  };
  for (const auto& c : cases) {
    TxPool pool;
    fill(pool);
    const auto r = MakeTx({c.ins, {500}, 200});
    EXPECT_EQ(pool.Add(r, c.fee).message(), c.want) << c.name;
    const bool replaced = c.want.empty();
    EXPECT_EQ(pool.Has(r->TxID()), replaced) << c.name;
    EXPECT_EQ(pool.Has(a->TxID()), !replaced) << c.name;
    // The child and grandchild pay 1000000 each but do not raise the bar; they leave with A as its
    // descendants.
    EXPECT_EQ(pool.Has(child->TxID()), !replaced) << c.name;
    EXPECT_EQ(pool.Has(grandchild->TxID()), !replaced) << c.name;
    const bool b_conflicts = std::find(c.ins.begin(), c.ins.end(), c2) != c.ins.end();
    // B is evicted only when an accepted replacement spends c2.
    EXPECT_EQ(pool.Has(b->TxID()), !(replaced && b_conflicts)) << c.name;
    EXPECT_TRUE(pool.Has(bystander->TxID())) << c.name;
    ExpectConsistent(pool);
  }
}

TEST(TxPool, ReplacementRuleDoesNotOverflowWithHugeFees) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  TxPool pool;
  const OutPoint coin = Coin();
  // The pool already holds a fee equal to the largest int64.
  ASSERT_TRUE(pool.Add(MakeTx({{coin}, {1000}, 200}), kMax).ok());
  const int64_t rate = kMax / 200;
  EXPECT_EQ(pool.Add(MakeTx({{coin}, {900}, 200}), kMax).message(),
            fmt::format("RBF rejected: feerate {} atoms/vB fails 1.1× bump over {} atoms/vB", rate, rate));
  // Enough fee rate, but the bandwidth charge lifts the requirement past the
  // largest fee: still a plain refusal.
  TxPool pool2;
  ASSERT_TRUE(pool2.Add(MakeTx({{coin}, {1000}, 2000}), kMax - 5).ok());
  // The requirement kMax - 5 + 100 exceeds int64, and the expected message prints it as a 128-bit
  // value, so the sum must not wrap.
  EXPECT_EQ(pool2.Add(MakeTx({{coin}, {900}, 100}), kMax).message(),
            fmt::format("RBF rejected: fee {} < required {} (replaced {} + 100 vbytes bandwidth)", kMax,
                        static_cast<unsigned __int128>(kMax) + 95, kMax - 5));
}

TEST(TxPool, RemoveDropsDescendants) {
  TxPool pool;
  const auto parent = MakeTx({{Coin()}, {500, 500}});
  const auto left = Spend(Out(parent, 0));
  const auto right = Spend(Out(parent, 1));
  const auto both = MakeTx({{Out(left), Out(right)}});
  for (const auto& tx : {parent, left, right, both}) ASSERT_TRUE(pool.Add(tx, 100).ok());
  const auto other = Spend(Coin());
  ASSERT_TRUE(pool.Add(other, 100).ok());

  // Removing the parent also takes left, right and `both`, which is reached through two parents; a
  // second removal finds nothing and returns false.
  EXPECT_TRUE(pool.Remove(parent->TxID()));
  EXPECT_FALSE(pool.Remove(parent->TxID()));
  EXPECT_EQ(pool.GetAll(), std::vector<TransactionRef>{other});
  ExpectConsistent(pool);
}

TEST(TxPool, ReplacingTheRootOfALongChainRemovesItAll) {
  // Deep enough that removing descendants recursively would overflow the stack.
  constexpr int kDepth = 200000;
  TxPool pool;
  const OutPoint coin = Coin();
  TransactionRef tip = Spend(coin);
  ASSERT_TRUE(pool.Add(tip, 100).ok());
  for (int i = 1; i < kDepth; ++i) {
    tip = Spend(Out(tip));
    ASSERT_TRUE(pool.Add(tip, 100).ok());
  }
  ASSERT_EQ(pool.Count(), static_cast<size_t>(kDepth));
  // Only the root is a direct conflict, so the replacement is judged against its fee of 100 alone,
  // and the whole chain leaves with the root.
  ASSERT_TRUE(pool.Add(MakeTx({{coin}, {900}}), 100000).ok());
  EXPECT_EQ(pool.Count(), 1u);
}

TEST(TxPool, RemoveBlockDropsIncludedAndConflictingTransactions) {
  TxPool pool;
  // parent → child → grandchild: the block confirms only the parent.
  const auto parent = Spend(Coin());
  const auto child = Spend(Out(parent));
  const auto grandchild = Spend(Out(child));
  // loser → loser_child: the block spends loser's coin in another transaction.
  const OutPoint contested = Coin();
  const auto loser = MakeTx({{contested, Coin()}});
  const auto loser_child = Spend(Out(loser));
  const auto bystander = Spend(Coin());
  for (const auto& tx : {parent, child, grandchild, loser, loser_child, bystander}) {
    ASSERT_TRUE(pool.Add(tx, 500).ok());
  }
  const auto winner = MakeTx({{contested}, {1}});

  pool.RemoveBlock(MakeBlock({Spend(Coin()), Spend(Coin())}));
  EXPECT_EQ(pool.Count(), 6u) << "a block of unknown transactions changes nothing";

  // `winner` is not in the pool, but it spends `contested`, which loser also spends.
  pool.RemoveBlock(MakeBlock({parent, winner}));
  EXPECT_FALSE(pool.Has(parent->TxID()));
  EXPECT_TRUE(pool.Has(child->TxID())) << "children of confirmed transactions stay";
  EXPECT_TRUE(pool.Has(grandchild->TxID()));
  EXPECT_FALSE(pool.Has(loser->TxID())) << "a double spend of the block goes";
  EXPECT_FALSE(pool.Has(loser_child->TxID())) << "with its descendants";
  EXPECT_TRUE(pool.Has(bystander->TxID()));
  ExpectConsistent(pool);
}

TEST(TxPool, GetSortedOrdersByFeerateThenSizeThenArrival) {
  TxPool pool;
  // (vsize, fee): feerates 5, 20, 10, 10, 10, 10.
  const std::vector<std::pair<int64_t, int64_t>> specs = {{100, 500},  {100, 2000}, {200, 2000},
                                                          {100, 1000}, {200, 2000}, {100, 1009}};
  std::vector<TransactionRef> txs;
  for (auto [vsize, fee] : specs) {
    txs.push_back(MakeTx({{Coin()}, {1000}, vsize}));
    ASSERT_TRUE(pool.Add(txs.back(), fee).ok());
  }
  // Rates compare as truncated integers, so txs[5] at 1009 over 100 vB ties txs[3] at rate 10 and
  // follows it by arrival. Among the rate-10 entries, the 100 vB ones come before the 200 vB ones,
  // each pair in arrival order.
  const std::vector<TransactionRef> want = {txs[1], txs[3], txs[5], txs[2], txs[4], txs[0]};
  EXPECT_EQ(pool.GetSorted(100), want);
  // The argument caps the count; 0 yields an empty list.
  EXPECT_EQ(pool.GetSorted(2), std::vector<TransactionRef>(want.begin(), want.begin() + 2));
  EXPECT_TRUE(pool.GetSorted(0).empty());
  // Removal keeps the order of the rest.
  ASSERT_TRUE(pool.Remove(txs[3]->TxID()));
  EXPECT_EQ(pool.GetSorted(3), (std::vector<TransactionRef>{txs[1], txs[5], txs[2]}));
}

TEST(TxPool, NewTxPoolIsEmpty) {
  // NewTxPool returns a pointer to a pool that starts empty.
  const auto pool = NewTxPool();
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->Count(), 0u);
  EXPECT_EQ(pool->Size(), 0u);
  EXPECT_TRUE(pool->GetAll().empty());
}

}  // namespace
}  // namespace qvan::mempool
