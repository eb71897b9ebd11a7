#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "mempool/fixtures.h"
#include "mempool/txpool.h"

namespace qvan::mempool {
namespace {

using namespace fixtures;  // NOLINT

// Writers add transactions with children, replace them and confirm blocks
// (some spending pool coins under other ids) while readers query; afterwards
// the pool must be whole. ThreadSanitizer runs this suite.
TEST(TxPoolConcurrent, AddsReplacementsBlocksAndReadsTogether) {
  constexpr size_t kCoins = 1500;
  struct Coinset {
    TransactionRef first, child, replacement, foreign;
  };
  std::vector<Coinset> sets;
  for (size_t i = 0; i < kCoins; ++i) {
    const OutPoint coin = Coin();
    Coinset s;
    s.first = Spend(coin);
    s.child = Spend(Out(s.first));
    s.replacement = MakeTx({{coin}, {900}});
    s.foreign = MakeTx({{coin}, {800}});  // the block's own spend of the coin
    sets.push_back(std::move(s));
  }

  TxPool pool;
  std::atomic<int> writers_left{4};
  std::vector<std::thread> threads;
  auto writer = [&](auto body) {
    threads.emplace_back([&, body] {
      body();
      --writers_left;
    });
  };
  for (size_t part = 0; part < 2; ++part) {
    writer([&, part] {
      for (size_t i = part; i < kCoins; i += 2) {
        (void)pool.Add(sets[i].first, 1000);
        (void)pool.Add(sets[i].child, 1000);
      }
    });
  }
  writer([&] {
    for (size_t i = 0; i < kCoins; i += 3) (void)pool.Add(sets[i].replacement, 50000);
  });
  writer([&] {
    for (size_t i = 0; i < kCoins; i += 50) {
      std::vector<TransactionRef> txs = pool.GetSorted(10);
      txs.push_back(sets[i].foreign);
      pool.RemoveBlock(MakeBlock(std::move(txs)));
    }
  });
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      while (writers_left > 0) {
        const auto sorted = pool.GetSorted(2000);
        EXPECT_LE(sorted.size(), 2000u);
        for (const auto& tx : sorted) {
          const Hash id = tx->TxID();
          (void)pool.Has(id);
          (void)pool.FeeOf(id);
          (void)pool.GetOutput({id, 0});
        }
        (void)pool.Count();
        (void)pool.Size();
        (void)pool.GetAll();
      }
    });
  }
  for (auto& t : threads) t.join();

  ExpectConsistent(pool);
  // A block spending every coin under other ids leaves no spender of a coin.
  // Only children whose parent had already left can remain.
  std::vector<TransactionRef> all_foreign;
  for (const auto& s : sets) all_foreign.push_back(s.foreign);
  pool.RemoveBlock(MakeBlock(std::move(all_foreign)));
  for (const auto& s : sets) {
    EXPECT_FALSE(pool.Has(s.first->TxID()));
    EXPECT_FALSE(pool.Has(s.replacement->TxID()));
  }
  ExpectConsistent(pool);
}

}  // namespace
}  // namespace qvan::mempool
