// The pool across a reorganisation, wired to the chain as the node wires
// it: the lost branch's still-valid transactions come back, its coinbase
// does not, nor do transactions the new branch confirmed or conflicts with;
// pool transactions the new branch confirmed or left without inputs go.
#include "mempool/reorg.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "chain/validation.h"
#include "chaingen/chaingen.h"
#include "testutil/memdb.h"

namespace qvan::mempool {
namespace {

using chaingen::ChainGen;
using chaingen::SpendKind;
using primitives::Block;
using primitives::Transaction;

struct Coin {
  OutPoint op;
  int64_t value = 0;
  uint32_t key = 0;
};

class PoolReorgTest : public ::testing::Test {
 protected:
  PoolReorgTest() : gen(chain::TestNetParams(), {.seed = 11, .keys = 2, .txs = 0}) {}

  void SetUp() override {
    auto made = chain::NewBlockchain(std::make_shared<chain::ChainParams>(gen.Params()), db);
    ASSERT_TRUE(made.ok()) << made.error().message();
    bc = std::move(*made);
    bc->SetReorgHandler([this](const chain::ReorgEvent& r) {
      auto back = ApplyReorg(*bc, pool, r);
      returned.insert(returned.end(), back.begin(), back.end());
    });
    for (const Block& b : gen.Extend(gen.Genesis().Header.Hash(), 110)) {
      util::Error e = bc->ProcessBlock(b);
      ASSERT_TRUE(e.ok()) << e.message();
    }
    // Mature P2PKH coinbase outputs of both keys.
    const uint64_t next = bc->BestHeight() + 1;
    for (uint32_t k = 0; k < 2; ++k) {
      auto utxos = bc->UTXOSet().GetUTXOsByAddress(gen.Keys().at(k).pkh);
      ASSERT_TRUE(utxos.ok());
      for (const auto& u : *utxos)
        if (next - u.Height >= chain::CoinbaseMaturity) coins.push_back({{u.TxID, u.Index}, u.Value, k});
    }
    ASSERT_GE(coins.size(), 5u);
  }

  // Spends `c` to key 1 leaving `fee`, signed.
  TransactionRef spend(const Coin& c, int64_t fee) {
    Transaction tx;
    tx.Version = 1;
    tx.Inputs.push_back({c.op, {}, 0xffffffff, {}});
    tx.Outputs.push_back({c.value - fee, gen.Keys().at(1).Script(SpendKind::P2PKH)});
    const chaingen::Prevout pv{c.value, c.key, SpendKind::P2PKH};
    EXPECT_TRUE(chaingen::SignInputs(tx, std::span(&pv, 1), gen.Keys(), gen.Params().Net, rng).ok());
    return std::make_shared<const Transaction>(std::move(tx));
  }

  // A block on `parent` with the generator's coinbase and `txs`.
  Block blockOn(const util::Hash& parent, const std::vector<TransactionRef>& txs) {
    Block b = gen.Next(parent, {.txs = 0});
    b.Txs.insert(b.Txs.end(), txs.begin(), txs.end());
    ChainGen::Seal(b);
    return b;
  }

  ChainGen gen;
  testutil::MemDB db;
  std::unique_ptr<chain::Blockchain> bc;
  TxPool pool;
  std::vector<TransactionRef> returned;
  std::vector<Coin> coins;
  std::mt19937_64 rng{7};
};

TEST_F(PoolReorgTest, LostBranchReturnsToThePool) {
  const util::Hash fork = bc->BestHash();
  const TransactionRef kept = spend(coins[0], 1000);        // only on the lost branch
  const TransactionRef both = spend(coins[1], 1000);        // on both branches
  const TransactionRef lostSide = spend(coins[2], 1000);    // conflicts with the new branch
  const TransactionRef newSide = spend(coins[2], 2000);
  const TransactionRef pooled = spend(coins[3], 1000);      // in the pool, confirmed by the new branch
  const TransactionRef stillPooled = spend(coins[4], 1000);  // in the pool throughout

  const Block lost = blockOn(fork, {kept, both, lostSide});
  ASSERT_TRUE(bc->ProcessBlock(lost).ok());
  ASSERT_TRUE(AdmitTx(*bc, pool, pooled).ok());
  ASSERT_TRUE(AdmitTx(*bc, pool, stillPooled).ok());
  // A pool transaction on an output of the lost branch (the pool takes it
  // as given): it cannot outlive that branch.
  Transaction child;
  child.Version = 1;
  child.Inputs.push_back({{lostSide->TxID(), 0}, {}, 0xffffffff, {}});
  child.Outputs.push_back({lostSide->Outputs[0].Value - 500, gen.Keys().at(0).Script(SpendKind::P2PKH)});
  const auto childRef = std::make_shared<const Transaction>(child);
  ASSERT_TRUE(pool.Add(childRef, 500).ok());

  const Block side1 = blockOn(fork, {both, newSide, pooled});
  EXPECT_FALSE(bc->ProcessBlock(side1).ok()) << "a sibling with equal work stays aside";
  EXPECT_TRUE(returned.empty());
  Block side2 = gen.Next(gen.Next(fork).Header.Hash());  // a block of the right height and time ...
  side2.Header.PreviousHash = side1.Header.Hash();       // ... moved onto side1
  ChainGen::Seal(side2);
  util::Error e = bc->ProcessBlock(side2);
  ASSERT_TRUE(e.ok()) << e.message();
  ASSERT_EQ(bc->BestHash(), side2.Header.Hash());

  ASSERT_EQ(returned.size(), 1u);
  EXPECT_EQ(returned[0]->TxID(), kept->TxID());
  std::vector<Hash> inPool;
  for (const auto& tx : pool.GetAll()) inPool.push_back(tx->TxID());
  std::sort(inPool.begin(), inPool.end());
  std::vector<Hash> want = {kept->TxID(), stillPooled->TxID()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(inPool, want);
  EXPECT_FALSE(pool.Has(lost.Txs[0]->TxID())) << "coinbase";
  EXPECT_FALSE(pool.Has(childRef->TxID())) << "spends an output of the lost branch";
  ASSERT_TRUE(pool.FeeOf(kept->TxID()));
  EXPECT_EQ(pool.FeeOf(kept->TxID())->fee, 1000);

  // The returned spend is valid on the new branch, as a miner would use it.
  EXPECT_TRUE(chain::ValidateTx(*kept, bc->UTXOSet(), bc->BestHeight() + 1, bc->Params()).ok());
}

TEST_F(PoolReorgTest, NoReorgNoReport) {
  const Block next = blockOn(bc->BestHash(), {spend(coins[0], 1000)});
  ASSERT_TRUE(bc->ProcessBlock(next).ok());
  EXPECT_TRUE(returned.empty());
  EXPECT_EQ(pool.Count(), 0u);
}

}  // namespace
}  // namespace qvan::mempool
