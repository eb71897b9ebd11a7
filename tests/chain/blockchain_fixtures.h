// A chain on testnet parameters in a temporary store, grown block by block
// without validation.
#pragma once

#include <gtest/gtest.h>

#include "chain/blockchain.h"
#include "chain_store_fixtures.h"

namespace qvan::chain::fixtures {

// A chain state over a temporary store, opened before each test.
class ChainStateTest : public ::testing::Test {
 protected:
  explicit ChainStateTest(ChainParams p = TestNetParams()) : params(std::make_shared<ChainParams>(std::move(p))) {}

  void SetUp() override { Start(); }

  // (Re)opens the chain state over the store.
  void Start() {
    bc.reset();
    auto r = NewBlockchain(params, *store.db);
    ASSERT_TRUE(r.ok()) << r.error().message();
    bc = std::move(*r);
  }
  // The store as committed, once the chain's writes in flight have landed.
  storage::DB& CommittedStore() {
    if (bc) {
      EXPECT_TRUE(bc->Flush().ok());
    }
    return *store.db;
  }
  void Restart() {
    bc.reset();
    store.Reopen();
    Start();
  }

  TempStore store;
  std::shared_ptr<ChainParams> params;
  std::unique_ptr<Blockchain> bc;  // declared last: closed before the store
};

class ChainTest : public ChainStateTest {
 protected:
  // A block on the tip: a coinbase paying `coinbaseOuts`, then `txs`.
  Block Next(std::vector<TxOutput> coinbaseOuts, std::vector<TransactionRef> txs = {}) {
    uint64_t height = bc->BestHeight() + 1;
    txs.insert(txs.begin(), Coinbase(height, std::move(coinbaseOuts)));
    return MakeBlock(bc->BestHash(), height, std::move(txs));
  }
  // Builds and connects it.
  Block Connect(std::vector<TxOutput> coinbaseOuts, std::vector<TransactionRef> txs = {}) {
    Block b = Next(std::move(coinbaseOuts), std::move(txs));
    util::Error e = bc->ConnectBlockUnchecked(b);
    EXPECT_TRUE(e.ok()) << e.message();
    return b;
  }
};

}  // namespace qvan::chain::fixtures
