/*
 * Tests the payout sweeper. It gathers the spendable outputs held by a miner key's P2PKH script
 * and, once their total reaches a threshold, builds a signed transaction paying the destination
 * address minus a fee. It adds that transaction to the pool and announces it. SweeperTest grows
 * the chain with ConnectBlockUnchecked: Fund puts outputs in an ordinary transaction, and Grow
 * adds empty blocks for coinbase maturity. ExpectSweep checks the sweep's inputs, destination
 * output and validity at the next height, and each case uses its own key so all can share one
 * chain.
 */
#include "mining/payout_sweeper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "chain/blockchain_fixtures.h"
#include "chain/validation.h"
#include "crypto/base58.h"
#include "crypto/hash.h"
#include "crypto/keys.h"
#include "mining/log_capture.h"

namespace qvan::mining {
namespace {

using chain::ChainParams;
using chain::fixtures::Coinbase;
using chain::fixtures::MakeBlock;
using chain::fixtures::P2PKH;
using chain::fixtures::PKH;
using primitives::TransactionRef;
using primitives::TxOutput;
using namespace std::chrono_literals;

const util::Hash160 kDestHash = PKH(0x77);

// A miner key of its own per case, so cases can share one chain.
util::Bytes MinerKey(uint8_t n) { return util::Bytes(32, n); }
// The script is built from the hash160 of the key's public key, the same hash Holdings uses to
// look outputs up in the UTXO set.
util::Bytes MinerScript(const util::Bytes& key) {
  return P2PKH(crypto::Hash160(*crypto::PubKeyFromPrivKey(key)));
}

class SweeperTest : public chain::fixtures::ChainStateTest {
 protected:
  explicit SweeperTest(ChainParams p = chain::TestNetParams()) : ChainStateTest(std::move(p)) {}

  void SetUp() override {
    ChainStateTest::SetUp();
    dest = crypto::Base58CheckEncode(params->AddressVersion, kDestHash);
  }

  // Connects a block on the tip: a coinbase paying `coinbaseOuts` and the
  // given transactions, unvalidated.
  void Connect(std::vector<TxOutput> coinbaseOuts, std::vector<TransactionRef> txs = {}) {
    // The coinbase is inserted first, at the height one above the tip.
    const uint64_t height = bc->BestHeight() + 1;
    txs.insert(txs.begin(), Coinbase(height, std::move(coinbaseOuts)));
    util::Error e = bc->ConnectBlockUnchecked(MakeBlock(bc->BestHash(), height, std::move(txs)));
    ASSERT_TRUE(e.ok()) << e.message();
  }
  // Outputs of these values to `key`'s script, in one ordinary
  // (immediately spendable) transaction of one new block.
  void Fund(const util::Bytes& key, const std::vector<int64_t>& values) {
    std::vector<TxOutput> outs;
    for (int64_t v : values) outs.push_back({v, MinerScript(key)});
    // Each Fund spends a made-up outpoint that the unchecked connect does not verify. A counter in
    // its first byte keeps each Fund's transaction distinct. The block's own coinbase pays someone
    // else, so only the listed outputs reach the key.
    util::Hash coin{};
    coin[0] = ++fakeCoins;
    Connect({{50, P2PKH(PKH(0x01))}}, {chain::fixtures::Spend({{coin, 0}}, outs)});
  }
  void Grow(int n) {
    for (int i = 0; i < n; ++i) Connect({{50, P2PKH(PKH(0x01))}});
  }

  // Announced transactions are collected in `announced`. A construction failure returns null so
  // callers can ASSERT on the pointer.
  std::unique_ptr<PayoutSweeper> Make(const util::Bytes& key, int64_t threshold, int64_t fee,
                                      std::chrono::nanoseconds interval = 0s) {
    auto r = NewPayoutSweeper(
        *bc, pool, [this](const TransactionRef& tx) { announced.push_back(tx); }, key, dest, threshold, fee, interval);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? std::move(*r) : nullptr;
  }
  // Every output `key` holds, in the set's order.
  std::vector<chain::UTXO> Holdings(const util::Bytes& key) {
    return *bc->UTXOSet().GetUTXOsByAddress(crypto::Hash160(*crypto::PubKeyFromPrivKey(key)));
  }
  // A sweep in the pool spending exactly `spent`, in that order, to the
  // payout address, valid in the next block.
  void ExpectSweep(const TransactionRef& tx, const std::vector<chain::UTXO>& spent, int64_t destValue) {
    // The inputs must follow the UTXO set's order exactly. The first output pays destValue to
    // kDestHash, and ValidateTx at the next height also verifies the signatures.
    ASSERT_TRUE(tx);
    EXPECT_TRUE(pool.Has(tx->TxID()));
    EXPECT_EQ(tx->Version, 1u);
    EXPECT_EQ(tx->LockTime, 0u);
    ASSERT_EQ(tx->Inputs.size(), spent.size());
    for (size_t i = 0; i < spent.size(); ++i) {
      EXPECT_EQ(tx->Inputs[i].PreviousOutput, (primitives::OutPoint{spent[i].TxID, spent[i].Index})) << i;
      EXPECT_EQ(tx->Inputs[i].Sequence, 0xffffffffu);
      EXPECT_TRUE(tx->Inputs[i].Witness.empty());
    }
    ASSERT_GE(tx->Outputs.size(), 1u);
    EXPECT_EQ(tx->Outputs[0], (TxOutput{destValue, P2PKH(kDestHash)}));
    util::Error e = chain::ValidateTx(*tx, bc->UTXOSet(), bc->BestHeight() + 1, *params);
    EXPECT_TRUE(e.ok()) << e.message();
  }

  std::string dest;
  mempool::TxPool pool;
  std::vector<TransactionRef> announced;
  uint8_t fakeCoins = 0;
};

class MainnetSweeperTest : public SweeperTest {
 protected:
  MainnetSweeperTest() : SweeperTest(chain::MainNetParams()) {}
};

// A balance below the threshold does nothing: 60000+39999 = 99999 < 100000, while exactly 100000
// sweeps. The balance must also exceed the fee, so 1000 against a fee of 1000 is an error. A fee
// of -5 is treated as 0, so 7000 is swept whole.
TEST_F(SweeperTest, ThresholdAndFeeDecideWhetherToSweep) {
  struct Case {
    const char* name;
    std::vector<int64_t> funds;
    int64_t threshold, fee;
    const char* err;  // null: nothing done; empty: a sweep
  };
  const Case cases[] = {
      {"one atom below the threshold", {60000, 39999}, 100000, 1000, nullptr},
      {"total equal to the fee", {400, 600}, 500, 1000, "balance 1000 <= fee 1000, cannot sweep"},
      {"total below the fee", {999}, 500, 1000, "balance 999 <= fee 1000, cannot sweep"},
      {"exactly the threshold", {60000, 40000}, 100000, 1000, ""},
      {"a negative fee counts as none", {7000}, 7000, -5, ""},
  };
  uint8_t keyByte = 0x20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const util::Bytes key = MinerKey(++keyByte);
    Fund(key, c.funds);
    auto sweeper = Make(key, c.threshold, c.fee);
    ASSERT_TRUE(sweeper);
    const size_t before = announced.size();
    testing::LogCapture log;
    util::Error e = sweeper->checkAndSweep();
    // A null err expects an ok result with an empty message, and a non-empty err expects that
    // message. In both cases nothing is announced or logged.
    if (c.err == nullptr || *c.err != '\0') {
      EXPECT_EQ(e.message(), c.err ? c.err : "");
      EXPECT_EQ(announced.size(), before);
      EXPECT_TRUE(log.Messages().empty());
      continue;
    }
    ASSERT_TRUE(e.ok()) << e.message();
    ASSERT_EQ(announced.size(), before + 1);
    int64_t total = 0;
    for (int64_t v : c.funds) total += v;
    const int64_t fee = std::max<int64_t>(c.fee, 0);
    ExpectSweep(announced.back(), Holdings(key), total - fee);
    EXPECT_EQ(announced.back()->Outputs.size(), 1u);  // testnet: no administration output
    EXPECT_EQ(pool.FeeOf(announced.back()->TxID())->fee, fee);
    // Amounts are logged as atoms divided by 1e8 with eight decimals; for example a 100000 total
    // with fee 1000 logs 0.00990000 and 0.00001000.
    EXPECT_EQ(log.Messages(),
              std::vector<std::string>{fmt::format("[payout] swept {:.8f} QVAN (fee {:.8f}) → {}  tx={}",
                                                   (total - fee) / 1e8, fee / 1e8, dest,
                                                   util::Hex(announced.back()->TxID()))});
  }
}

// On mainnet a second output carries the administration fee. For the poor key, 1010 covers only
// the fee of 1000 plus the admin fee of 10, so nothing is left for the destination and it is
// refused. For the enough key, 1011 pays 1 to the destination, 10 as admin and 1000 as fee.
TEST_F(MainnetSweeperTest, AdministrationFeeComesOutOfTheSweep) {
  const util::Bytes poor = MinerKey(0x31), enough = MinerKey(0x32);
  Fund(poor, {600, 410});
  Fund(enough, {600, 411});

  auto s = Make(poor, 1, 1000);
  EXPECT_EQ(s->checkAndSweep().message(), "build tx: balance 1010 insufficient to cover network fee 1000 + admin fee 10");
  // The failed build leaves nothing in the pool.
  EXPECT_EQ(pool.Count(), 0u);

  s = Make(enough, 1, 1000);
  ASSERT_TRUE(s->checkAndSweep().ok());
  const TransactionRef tx = announced.at(0);
  ExpectSweep(tx, Holdings(enough), 1);
  ASSERT_EQ(tx->Outputs.size(), 2u);
  EXPECT_EQ(tx->Outputs[1], (TxOutput{10, params->AdminScript()}));
  EXPECT_EQ(pool.FeeOf(tx->TxID())->fee, 1000);
}

TEST_F(SweeperTest, SignsEveryOneOf250InputsSeparately) {
  const util::Bytes key = MinerKey(0x41);
  std::vector<int64_t> funds;
  for (int i = 0; i < 250; ++i) funds.push_back(10000 + i);
  Fund(key, funds);
  auto s = Make(key, 1, 1000);
  ASSERT_TRUE(s->checkAndSweep().ok());
  const TransactionRef tx = announced.at(0);
  // The total is 250·10000 plus 0+…+249 = 2531125, so the destination gets 2530125.
  int64_t total = 0;
  for (int64_t v : funds) total += v;
  ExpectSweep(tx, Holdings(key), total - 1000);  // validation verifies each signature
  std::set<util::Bytes> scripts;
  for (const auto& in : tx->Inputs) scripts.insert(in.ScriptSig);
  EXPECT_EQ(scripts.size(), 250u);
}

// Only the first kMaxSweepInputs outputs in the set's order are spent, and the three extra ones
// stay unspent.
TEST_F(SweeperTest, CapsTheInputsOfOneSweep) {
  const util::Bytes key = MinerKey(0x42);
  Fund(key, std::vector<int64_t>(kMaxSweepInputs + 3, 5000));
  auto s = Make(key, 1, 1000);
  ASSERT_TRUE(s->checkAndSweep().ok());
  auto held = Holdings(key);
  held.resize(kMaxSweepInputs);
  ExpectSweep(announced.at(0), held, int64_t{5000} * kMaxSweepInputs - 1000);
}

// A coinbase at height 1 pays 7000 and Fund adds 3000 at height 2. The tests show the coinbase
// becomes spendable only in the block at height 101.
TEST_F(SweeperTest, SpendsCoinbaseOutputsOnlyOnceMature) {
  const util::Bytes key = MinerKey(0x51);
  Connect({{7000, MinerScript(key)}});  // a coinbase at height 1
  Fund(key, {3000});                    // spendable at once
  auto s = Make(key, 2000, 1000);

  // Up to tip 99 the coinbase is immature for the next block: only the
  // ordinary output is swept.
  Grow(97);
  // At tip 99, only the 3000 output counts, which meets the 2000 threshold, and the destination
  // gets 3000 − 1000 = 2000.
  ASSERT_EQ(bc->BestHeight(), 99u);
  ASSERT_TRUE(s->checkAndSweep().ok());
  std::vector<chain::UTXO> ordinary = Holdings(key);
  std::erase_if(ordinary, [](const chain::UTXO& u) { return u.IsCoinbase; });
  ASSERT_EQ(ordinary.size(), 1u);
  ExpectSweep(announced.at(0), ordinary, 2000);
  // The first sweep is removed from the pool so the next one may spend the same ordinary output
  // again.
  ASSERT_TRUE(pool.Remove(announced[0]->TxID()));

  // At tip 100 a block at height 101 may spend it.
  Grow(1);
  // With the coinbase mature, 7000 + 3000 − 1000 = 9000 goes to the destination.
  ASSERT_TRUE(s->checkAndSweep().ok());
  ExpectSweep(announced.at(1), Holdings(key), 9000);
}

// Immature outputs do not count toward the threshold, and being below it is not an error.
TEST_F(SweeperTest, ImmatureOutputsAloneDoNotReachTheThreshold) {
  const util::Bytes key = MinerKey(0x52);
  Connect({{500000, MinerScript(key)}});
  auto s = Make(key, 1000, 100);
  EXPECT_TRUE(s->checkAndSweep().ok());
  EXPECT_EQ(pool.Count(), 0u);
  EXPECT_TRUE(announced.empty());
}

TEST_F(SweeperTest, RepeatsTheSameSweepUntilItIsMined) {
  const util::Bytes key = MinerKey(0x53);
  Fund(key, {50000});
  auto s = Make(key, 1, 1000);
  ASSERT_TRUE(s->checkAndSweep().ok());
  // The second check rebuilds the same transaction, and the pool rejects it as a duplicate. It is
  // not announced again.
  EXPECT_EQ(s->checkAndSweep().message(), "mempool reject: transaction already in mempool");
  EXPECT_EQ(pool.Count(), 1u);
  EXPECT_EQ(announced.size(), 1u);
}

TEST_F(SweeperTest, ConstructionChecksItsArguments) {
  const std::string good = crypto::Base58CheckEncode(params->AddressVersion, kDestHash);
  const std::string short19 = crypto::Base58CheckEncode(params->AddressVersion, util::Bytes(19, 7));
  std::string badSum = good;
  // Changing the last character makes the checksum fail while the string stays base58.
  badSum.back() = badSum.back() == 'x' ? 'y' : 'x';
  struct Case {
    size_t keyLen;
    std::string addr;
    int64_t threshold;
    std::string err;
  };
  const Case cases[] = {
      {31, good, 1, "payout: minerKey must be 32 bytes"},
      {32, "", 1, "payout: destAddr must be set"},
      {32, good, 0, "payout: threshold must be positive"},
      {32, short19, 1, "payout: invalid destAddr: expected 20-byte hash160, got 19 bytes"},
      {32, badSum, 1, "payout: invalid destAddr: base58 decode: base58check: invalid checksum"},
      {32, "0OIl", 1, "payout: invalid destAddr: base58 decode: base58check: too short"},
  };
  for (const Case& c : cases) {
    auto r = NewPayoutSweeper(*bc, pool, {}, util::Bytes(c.keyLen, 1), c.addr, c.threshold, 1000, 0s);
    ASSERT_FALSE(r.ok()) << c.err;
    EXPECT_EQ(r.error().message(), c.err);
  }
  // The other network's address is accepted; defaults fill the rest.
  auto r = NewPayoutSweeper(*bc, pool, {}, MinerKey(1), crypto::Base58CheckEncode(0x00, kDestHash), 1, -1, -5s);
  // The address's version byte is not checked against the network. A fee of -1 becomes 0 and a
  // negative interval becomes the 30 s default.
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*r)->feeAtoms(), 0);
  EXPECT_EQ((*r)->interval(), 30s);
}

// The first tick sweeps 150000000 − 1000 = 149999000 atoms, logged as 1.49999000. The next tick
// finds the same sweep already pooled and logs a mempool error, and the test waits for that line.
TEST_F(SweeperTest, ChecksOnItsTickerUntilStopped) {
  const util::Bytes key = MinerKey(0x61);
  Fund(key, {150000000});
  auto s = Make(key, 100000000, 1000, 20ms);
  testing::LogCapture log;
  s->Start();
  s->Start();  // no second task, no second line
  ASSERT_TRUE(log.WaitFor("[payout] error: mempool reject"));
  s->Stop();
  s->Stop();
  EXPECT_FALSE(s->Running());
  const auto lines = log.Messages();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "[payout] sweeper started: dest=" + dest +
                          " threshold=100000000 atoms (1.00 QVAN) interval=20ms");
  // The threshold line prints QVAN with two decimals, while the sweep line prints eight.
  EXPECT_TRUE(lines[1].starts_with("[payout] swept 1.49999000 QVAN (fee 0.00001000) → " + dest + "  tx="))
      << lines[1];
  EXPECT_EQ(lines[2], "[payout] error: mempool reject: transaction already in mempool");
  EXPECT_EQ(lines.back(), "[payout] sweeper stopped");
  EXPECT_EQ(announced.size(), 1u);

  // A stopped sweeper starts again.
  log.Clear();
  // Start after Stop runs a new task, and Running reports it at once.
  s->Start();
  EXPECT_TRUE(s->Running());
  s->Stop();
  EXPECT_EQ(log.Messages().back(), "[payout] sweeper stopped");
}

// Any version byte is accepted; only the 20-byte payload length is checked.
TEST(DecodeP2PKHAddress, ReturnsThePayloadWhateverTheVersion) {
  for (uint8_t version : {0x00, 0x32, 0x6f, 0xff}) {
    auto h = decodeP2PKHAddress(crypto::Base58CheckEncode(version, kDestHash));
    ASSERT_TRUE(h.ok()) << h.error().message();
    EXPECT_EQ(*h, kDestHash);
  }
  EXPECT_EQ(decodeP2PKHAddress(crypto::Base58CheckEncode(0, util::Bytes(21, 1))).error().message(),
            "expected 20-byte hash160, got 21 bytes");
}

}  // namespace
}  // namespace qvan::mining
