#include "mining/cpu_miner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "crypto/hash.h"
#include "crypto/keys.h"
#include "fixtures.h"
#include "script/script.h"

namespace qvan::mining {
namespace {

using namespace fixtures;
using namespace std::chrono_literals;

util::Bytes minerKey() { return util::Bytes(32, 0x01); }

// The extra nonce a mined coinbase carries: the 8 bytes after the height push.
uint64_t extraNonceOf(const Transaction& coinbase) {
  const util::Bytes& sig = coinbase.Inputs[0].ScriptSig;
  const size_t at = 1 + sig[0];
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | sig[at + static_cast<size_t>(i)];
  return v;
}

// Regtest with a target no test run meets.
chain::ChainParams hardRegTest() {
  chain::ChainParams p = chain::RegTestParams();
  p.PowLimitBits = 0x1d00ffff;
  return p;
}

class CpuMinerConcurrentTest : public MinerChainTest {
 protected:
  explicit CpuMinerConcurrentTest(chain::ChainParams p = chain::RegTestParams()) : MinerChainTest(std::move(p)) {}
  std::unique_ptr<CpuMiner> NewMiner(int threads) {
    return std::make_unique<CpuMiner>(*bc, *pool, minerKey(), threads);
  }
  LogCapture log;
};

TEST_F(CpuMinerConcurrentTest, MinesOnEveryThreadWithItsOwnExtraNonces) {
  std::atomic<int> announced{0};
  auto miner = NewMiner(3);
  miner->SetAnnouncer([&](const Block&) { ++announced; });
  EXPECT_FALSE(miner->IsRunning());
  miner->Start();
  miner->Start();  // no second set of tasks
  EXPECT_TRUE(miner->IsRunning());
  ASSERT_TRUE(eventually([&] { return bc->BestHeight() >= 12; }));
  miner->Stop();
  miner->Stop();
  EXPECT_FALSE(miner->IsRunning());

  EXPECT_EQ(log.Matching("[miner] starting 3 mining thread(s)").size(), 1u);
  for (int t = 0; t < 3; ++t) {
    EXPECT_EQ(log.Matching(fmt::format("[miner] thread {} started", t)).size(), 1u) << t;
    EXPECT_EQ(log.Matching(fmt::format("[miner] thread {} stopped", t)).size(), 1u) << t;
  }
  const uint64_t height = bc->BestHeight();
  EXPECT_GE(log.Matching("[miner] block ").size(), height);
  EXPECT_EQ(announced.load(), static_cast<int>(log.Matching("[miner] block ").size()));
  EXPECT_GT(miner->TotalHashes(), 0);

  const util::Bytes reward = *CpuMiner::CoinbaseScriptFor(minerKey());
  EXPECT_EQ(reward, script::P2PKHScript(crypto::Hash160(*crypto::PubKeyFromPrivKey(minerKey()))));
  for (uint64_t h = 1; h <= height; ++h) {
    auto block = bc->GetBlock(*bc->GetBlockHashAtHeight(h));
    ASSERT_TRUE(block.ok());
    const Transaction& cb = *block->Txs[0];
    EXPECT_EQ(cb.Outputs[0].ScriptPubKey, reward);
    // The thread that found it is the extra nonce modulo 3, and the line
    // that reported it names that thread, height, hash and nonce.
    const uint64_t t = extraNonceOf(cb) % 3;
    EXPECT_EQ(log.Matching(fmt::format("[miner] thread {} found block height={} hash={} nonce={}", t, h,
                                       util::Hex(block->Header.Hash()), block->Header.Nonce))
                  .size(),
              1u)
        << "height " << h;
    EXPECT_EQ(log.Matching(fmt::format("[miner] block {} accepted at height {}", util::Hex(block->Header.Hash()), h))
                  .size(),
              1u);
  }
}

TEST_F(CpuMinerConcurrentTest, CountersRestartAtZero) {
  auto miner = NewMiner(1);
  miner->Start();
  EXPECT_EQ(miner->HashRate(), 0);
  ASSERT_TRUE(eventually([&] { return miner->HashRate() > 0; }));
  miner->Stop();
  miner->Start();
  EXPECT_EQ(miner->HashRate(), 0) << "after a Stop-Start cycle";
  EXPECT_LT(miner->TotalHashes(), 1000000);
  miner->Stop();
  EXPECT_EQ(log.Matching("[miner] starting 1 mining thread(s)").size(), 2u);
}

// A pool transaction the pool takes but no block may carry (it spends a
// coinbase output that is not mature): the first block with it is refused,
// and later blocks leave it out instead of failing the same way again.
TEST_F(CpuMinerConcurrentTest, ARefusedTransactionDoesNotStopTheMiner) {
  const TransactionRef coinbase = Fund({{50 * 100000000LL, kAnyScript}});
  const TransactionRef immature = SpendTx({{coinbase->TxID(), 0}}, {{49 * 100000000LL, kAnyScript}});
  ASSERT_TRUE(pool->Add(immature, 100000000).ok());
  const uint64_t start = bc->BestHeight();

  auto miner = NewMiner(1);
  miner->Start();
  ASSERT_TRUE(eventually([&] { return bc->BestHeight() >= start + 5; }));
  miner->Stop();

  EXPECT_EQ(log.Matching("[miner] thread 0: ProcessBlock failed: ").size(), 1u);
  EXPECT_EQ(log.Matching("[miner] leaving 1 transaction(s) out of new blocks").size(), 1u);
  EXPECT_TRUE(pool->Has(immature->TxID())) << "a refused block's transactions stay in the pool";
  for (uint64_t h = start + 1; h <= bc->BestHeight(); ++h)
    EXPECT_EQ(bc->GetBlock(*bc->GetBlockHashAtHeight(h))->Txs.size(), 1u);
}

class HardCpuMinerConcurrentTest : public CpuMinerConcurrentTest {
 protected:
  HardCpuMinerConcurrentTest() : CpuMinerConcurrentTest(hardRegTest()) {}
};

// A new tip makes every thread drop its template and build on the tip.
TEST_F(HardCpuMinerConcurrentTest, ANewTipReplacesTheTemplate) {
  auto miner = NewMiner(2);
  miner->Start();
  ASSERT_TRUE(eventually([&] { return miner->TemplatesBuilt() == 2; }));
  Fund({{1, kAnyScript}});
  EXPECT_TRUE(eventually([&] { return miner->TemplatesBuilt() == 4; }));
  miner->Stop();
  EXPECT_EQ(miner->TemplatesBuilt(), 4);
}

}  // namespace
}  // namespace qvan::mining
