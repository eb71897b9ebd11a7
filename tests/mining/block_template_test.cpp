/*
 * Tests NewBlockTemplate against a fixture chain and pool. The cases cover the coinbase layout
 * with and without an administration fee, which pool transactions are chosen and in what order,
 * the weight budget, the end of the subsidy, header timestamps under an injected clock, argument
 * errors, and calcTxFee. TemplateTest builds with a fixed miner script and extra nonce 42, and
 * adds pool transactions at the fee the UTXO set implies. AdminTemplateTest runs the same fixture
 * on regtest with the mainnet administration settings. The last test mines three templates and
 * checks that the chain takes them.
 */
#include "mining/block_template.h"

#include <gtest/gtest.h>

#include "chain/validation.h"
#include "fixtures.h"

namespace qvan::mining {
namespace {

using namespace fixtures;

// Atoms per coin; 50 * kCoin is the reward seen at height 1.
constexpr int64_t kCoin = 100000000;
const util::Bytes kMinerScript(25, 0x33);

// Regtest with the mainnet administration fee.
chain::ChainParams withAdmin() {
  // Only the admin address and fee come from mainnet; every other parameter stays regtest.
  chain::ChainParams p = chain::RegTestParams();
  const chain::ChainParams main = chain::MainNetParams();
  p.AdminAddress = main.AdminAddress;
  p.AdminFeeAtoms = main.AdminFeeAtoms;
  return p;
}

class TemplateTest : public MinerChainTest {
 protected:
  explicit TemplateTest(chain::ChainParams p = chain::RegTestParams()) : MinerChainTest(std::move(p)) {}

  std::shared_ptr<BlockTemplate> Build(const TemplateOptions& options = {}) {
    // Extra nonce 42 is what EmptyPoolGivesCoinbaseAlone expects in the coinbase unlocking script.
    auto t = NewBlockTemplate(bc.get(), *pool, kMinerScript, 42, options);
    EXPECT_TRUE(t.ok()) << t.error().message();
    // A failure is reported through EXPECT and yields null, so callers ASSERT on the pointer.
    return t.ok() ? *t : nullptr;
  }
  // Adds `tx` with the fee the UTXO set gives it (0 when it has none).
  TransactionRef Add(TransactionRef tx) {
    auto fee = calcTxFee(*tx, bc->UTXOSet());
    // A missing input makes calcTxFee fail, and a negative fee is replaced by 0, so such
    // transactions still enter the pool at fee 0.
    EXPECT_TRUE(pool->Add(tx, fee.ok() && *fee > 0 ? *fee : 0).ok());
    return tx;
  }
};

class AdminTemplateTest : public TemplateTest {
 protected:
  AdminTemplateTest() : TemplateTest(withAdmin()) {}
};

TEST_F(AdminTemplateTest, EmptyPoolGivesCoinbaseAlone) {
  const std::shared_ptr<BlockTemplate> t = Build();
  ASSERT_TRUE(t);
  ASSERT_EQ(t->Txs.size(), 1u);
  const Transaction& cb = *t->Txs[0];
  ASSERT_EQ(cb.Outputs.size(), 3u);
  // Admin output first, then the miner, then the zero-value witness commitment; the miner gets the
  // reward minus the admin's 10 atoms.
  EXPECT_EQ(cb.Outputs[0].Value, 10);
  EXPECT_EQ(cb.Outputs[0].ScriptPubKey, params->AdminScript());
  EXPECT_EQ(cb.Outputs[1].Value, 50 * kCoin - 10);
  EXPECT_EQ(cb.Outputs[1].ScriptPubKey, kMinerScript);
  EXPECT_EQ(cb.Outputs[2].Value, 0);
  EXPECT_EQ(cb.Outputs[2].ScriptPubKey,
            primitives::BuildWitnessCommitmentScript(primitives::ComputeWitnessCommitment(t->Txs)));
  EXPECT_EQ(cb.Outputs[2].ScriptPubKey.size(), 38u);
  // The extra nonce follows the height push in the unlocking script.
  const util::Bytes heightPush = primitives::encodeScriptHeight(1);
  util::Bytes wantSig = heightPush;
  // The extra nonce is written as 8 little-endian bytes, so 42 sits in the first byte.
  for (int i = 0; i < 8; ++i) wantSig.push_back(i == 0 ? 42 : 0);
  EXPECT_EQ(cb.Inputs[0].ScriptSig, wantSig);

  EXPECT_EQ(t->CoinbaseValue, 50 * kCoin) << "reported before the administration fee";
  EXPECT_EQ(t->Height, 1u);
  EXPECT_EQ(t->Bits, 0x207fffffu);
  const primitives::BlockHeader& h = t->Header;
  EXPECT_EQ(h.Version, 1u);
  EXPECT_EQ(h.PreviousHash, bc->BestHash());
  EXPECT_EQ(h.MerkleRoot, primitives::CalcMerkleRoot(t->Txs));
  EXPECT_EQ(h.Bits, t->Bits);
  EXPECT_EQ(h.Height, 1u);
  EXPECT_EQ(h.Nonce, 0u);
}

TEST_F(TemplateTest, NoAdministrationOutputWithoutAnAddress) {
  const std::shared_ptr<BlockTemplate> t = Build();
  ASSERT_TRUE(t);
  const Transaction& cb = *t->Txs[0];
  ASSERT_EQ(cb.Outputs.size(), 2u);
  EXPECT_EQ(cb.Outputs[0].Value, 50 * kCoin);
  EXPECT_EQ(cb.Outputs[0].ScriptPubKey, kMinerScript);
  // With no admin address the commitment moves to index 1.
  EXPECT_EQ(cb.Outputs[1].Value, 0);
}

TEST_F(TemplateTest, CandidateSelection) {
  const TransactionRef funds = Fund({{10 * kCoin, kAnyScript}, {10 * kCoin, kAnyScript}, {10 * kCoin, kAnyScript},
                                     {10 * kCoin, kAnyScript}});
  // In the pool's order (fee rate): the parent, its child (its input is not
  // in the UTXO set), one spending less than it pays, one the caller skips,
  // and a plain one. Only the parent and the plain one enter.
  const TransactionRef parent = Add(SpendTx({{funds->TxID(), 0}}, {{10 * kCoin - 50000, kAnyScript}}));
  const TransactionRef child = SpendTx({{parent->TxID(), 0}}, {{10 * kCoin - 100000, kAnyScript}});
  ASSERT_TRUE(pool->Add(child, 50000).ok());
  // `negative` pays 11 coins out of a 10-coin input, so its fee from the UTXO set is below zero
  // and it is kept out of the template, though the pool holds it at 40000.
  const TransactionRef negative = SpendTx({{funds->TxID(), 1}}, {{11 * kCoin, kAnyScript}});
  ASSERT_TRUE(pool->Add(negative, 40000).ok());
  const TransactionRef plain = Add(SpendTx({{funds->TxID(), 2}}, {{10 * kCoin - 1000, kAnyScript}}));
  const TransactionRef skipped = Add(SpendTx({{funds->TxID(), 3}}, {{10 * kCoin - 30000, kAnyScript}}));

  TemplateOptions options;
  options.Skip = [&](const util::Hash& txid) { return txid == skipped->TxID(); };
  const std::shared_ptr<BlockTemplate> t = Build(options);
  ASSERT_TRUE(t);
  ASSERT_EQ(t->Txs.size(), 3u);
  EXPECT_EQ(t->Txs[1], parent) << "the pool's own object, not a copy";
  EXPECT_EQ(t->Txs[2], plain);
  // Subsidy plus the fees of parent (50000) and plain (1000); with no admin output, the miner's
  // output at index 0 takes it all.
  EXPECT_EQ(t->CoinbaseValue, 50 * kCoin + 50000 + 1000);
  EXPECT_EQ(t->Txs[0]->Outputs[0].Value, 50 * kCoin + 51000);
  EXPECT_EQ(t->Header.MerkleRoot, primitives::CalcMerkleRoot(t->Txs));
  EXPECT_EQ(t->Txs[0]->Outputs.back().ScriptPubKey,
            primitives::BuildWitnessCommitmentScript(primitives::ComputeWitnessCommitment(t->Txs)));
}

TEST_F(TemplateTest, WeightBudgetSkipsOneAndTakesALighterOne) {
  ASSERT_EQ(params->MaxBlockWeight - kCoinbaseWeightReserve, 3996000);
  // Pool transactions stay under the standard weight, so the block fills
  // with ten heavy ones; fee rates order them.
  std::vector<TxOutput> outs(12, TxOutput{10 * kCoin, kAnyScript});
  const TransactionRef funds = Fund(outs);
  auto spend = [&](uint32_t index, size_t scriptSize, int64_t fee) {
    return Add(SpendTx({{funds->TxID(), index}}, {{10 * kCoin - fee, util::Bytes(scriptSize, 0x6a)}}));
  };
  std::vector<TransactionRef> heavy;
  // The fee falls by 1000000 per index, so fee rate puts the heavy ones first in index order, then
  // `skipped`, then `light`.
  for (uint32_t i = 0; i < 10; ++i) heavy.push_back(spend(i, 97000, 90000000 - i * 1000000));  // ~388k weight each
  const TransactionRef skipped = spend(10, 97000, 50000000);  // would overflow the budget
  const TransactionRef light = spend(11, 20000, 1000000);     // ~80k: fits after the ten
  int64_t tenWeight = 0;
  for (const auto& tx : heavy) tenWeight += tx->Weight();
  ASSERT_GT(tenWeight + skipped->Weight(), 3996000);
  ASSERT_LE(tenWeight + light->Weight(), 3996000);

  const std::shared_ptr<BlockTemplate> t = Build();
  ASSERT_TRUE(t);
  ASSERT_EQ(t->Txs.size(), 12u);
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(t->Txs[1 + i], heavy[i]);
  // Selection goes on past a transaction that does not fit, so the lighter, lower-rate one takes
  // the remaining room.
  EXPECT_EQ(t->Txs[11], light);

  // Without a weight limit every candidate is taken.
  params->MaxBlockWeight = 0;
  // The coinbase plus all 12 spends.
  EXPECT_EQ(Build()->Txs.size(), 13u);
}

TEST_F(AdminTemplateTest, SubsidyEndsAfter64Halvings) {
  // 63 funding blocks bring the tip to height 63.
  for (int i = 0; i < 63; ++i) Fund({{1, kAnyScript}});
  params->HalvingInterval = 1;  // the next block, at height 64, is past 64 halvings
  ASSERT_EQ(chain::CalcBlockSubsidy(bc->BestHeight() + 1, *params), 0);

  std::shared_ptr<BlockTemplate> t = Build();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->CoinbaseValue, 0);
  ASSERT_EQ(t->Txs[0]->Outputs.size(), 2u) << "a fee of 10 does not fit in 0: no administration output";
  // The miner output takes everything, here 0.
  EXPECT_EQ(t->Txs[0]->Outputs[0].Value, 0);

  // Fees above the administration fee bring the output back.
  const TransactionRef funds = Fund({{kCoin, kAnyScript}});
  // This funding block is height 64, so the template is for 65, still with no subsidy; the
  // 500-atom fee covers the admin's 10 and leaves 490 for the miner.
  Add(SpendTx({{funds->TxID(), 0}}, {{kCoin - 500, kAnyScript}}));
  t = Build();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->CoinbaseValue, 500);
  ASSERT_EQ(t->Txs[0]->Outputs.size(), 3u);
  EXPECT_EQ(t->Txs[0]->Outputs[0].Value, 10);
  EXPECT_EQ(t->Txs[0]->Outputs[1].Value, 490);
}

TEST_F(TemplateTest, HeaderTime) {
  const int64_t tipTime = bc->BestHeader().Timestamp;
  struct Case {
    const char* name;
    int64_t clock;    // the clock at the first reading
    int64_t want;     // header time
    int sleeps;       // seconds slept before returning
  } cases[] = {
      {"clock ahead of the tip", tipTime + 500, tipTime + 500, 0},
      {"tip ahead of the clock", tipTime - 100, tipTime + 1, 0},
      {"tip 7200 s ahead", tipTime - 7199, tipTime + 1, 0},
      {"tip 7203 s ahead", tipTime - 7202, tipTime + 1, 3},
  };
  // Header time is the later of the clock and tip + 1, and the builder sleeps until it is no more
  // than 7200 s past the clock. With the clock 7202 s behind the tip, tip + 1 is 7203 s ahead, so
  // three sleeps bring the gap to 7200.
  for (const Case& c : cases) {
    int64_t now = c.clock;
    int sleeps = 0;
    TemplateOptions options;
    options.Clock.Now = [&] { return now; };
    options.Clock.SleepOneSecond = [&] {
      ++sleeps;
      ++now;
      return true;
    };
    const std::shared_ptr<BlockTemplate> t = Build(options);
    ASSERT_TRUE(t) << c.name;
    EXPECT_EQ(t->Header.Timestamp, c.want) << c.name;
    EXPECT_EQ(sleeps, c.sleeps) << c.name;
  }

  TemplateOptions giveUp;
  giveUp.Clock.Now = [&] { return tipTime - 10000; };
  // A sleep that returns false cancels the template instead of waiting further.
  giveUp.Clock.SleepOneSecond = [] { return false; };
  auto t = NewBlockTemplate(bc.get(), *pool, kMinerScript, 0, giveUp);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message(), "template cancelled");
}

TEST_F(TemplateTest, Errors) {
  auto noChain = NewBlockTemplate(nullptr, *pool, kMinerScript, 0);
  ASSERT_FALSE(noChain.ok());
  EXPECT_EQ(noChain.error().message(), "blockchain is nil");
  auto noScript = NewBlockTemplate(bc.get(), *pool, {}, 0);
  ASSERT_FALSE(noScript.ok());
  EXPECT_EQ(noScript.error().message(), "coinbase script is empty");
}

TEST_F(TemplateTest, TxFee) {
  const TransactionRef funds = Fund({{5000, kAnyScript}, {7000, kAnyScript}});
  EXPECT_EQ(*calcTxFee(*SpendTx({{funds->TxID(), 0}, {funds->TxID(), 1}}, {{11000, kAnyScript}}), bc->UTXOSet()),
            1000);
  // A fee below zero is returned as a value, not an error: 5000 in and 6000 out gives -1000.
  EXPECT_EQ(*calcTxFee(*SpendTx({{funds->TxID(), 0}}, {{6000, kAnyScript}}), bc->UTXOSet()), -1000);
  util::Hash missing{};
  missing[0] = 0xab;
  // One missing input fails the whole calculation, and the message names the outpoint as hash hex
  // and index.
  auto r = calcTxFee(*SpendTx({{funds->TxID(), 0}, {missing, 7}}, {{1, kAnyScript}}), bc->UTXOSet());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "UTXO not found: ab" + std::string(62, '0') + ":7");
}

// A template's block passes every check of block processing.
TEST_F(AdminTemplateTest, MinedTemplatesAreAccepted) {
  // Each template gets a different extra nonce.
  for (int i = 0; i < 3; ++i) MineOne(kMinerScript, static_cast<uint64_t>(i));
  EXPECT_EQ(bc->BestHeight(), 3u);
}

}  // namespace
}  // namespace qvan::mining
