// Transaction pool costs at the sizes a busy node sees: one Add into a pool
// already holding N transactions, and the GetSorted(2000) a block template
// asks for.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "mempool/txpool.h"

namespace {

using qvan::mempool::TxPool;
using qvan::primitives::Transaction;
using qvan::primitives::TransactionRef;

// One-input, one-output transactions of about 110 vbytes, each spending its
// own made-up coin.
std::vector<TransactionRef> MakeTxs(size_t n, uint64_t first_coin) {
  std::vector<TransactionRef> txs;
  txs.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    Transaction tx;
    tx.Version = 2;
    tx.Inputs.push_back({});
    const uint64_t coin = first_coin + i;
    std::memcpy(tx.Inputs[0].PreviousOutput.TxID.data(), &coin, sizeof coin);
    tx.Inputs[0].ScriptSig.assign(40, 0x01);
    tx.Outputs.push_back({1000, qvan::util::Bytes(25, 0x51)});
    txs.push_back(std::make_shared<const Transaction>(std::move(tx)));
  }
  return txs;
}

// Fees spread over many fee rates, as in a real pool.
int64_t FeeOf(size_t i) { return 100 + static_cast<int64_t>((i * 7919) % 50000); }

void Fill(TxPool& pool, const std::vector<TransactionRef>& txs) {
  for (size_t i = 0; i < txs.size(); ++i) (void)pool.Add(txs[i], FeeOf(i));
}

void BM_Add(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  constexpr size_t kExtra = 10000;
  TxPool pool;
  Fill(pool, MakeTxs(n, 1));
  const auto extra = MakeTxs(kExtra, 1ull << 40);
  size_t j = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(pool.Add(extra[j], FeeOf(j)));
    if (++j == kExtra) {
      state.PauseTiming();
      for (const auto& tx : extra) pool.Remove(tx->TxID());
      j = 0;
      state.ResumeTiming();
    }
  }
  state.counters["pool"] = static_cast<double>(n);
}

void BM_GetSorted2000(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  TxPool pool;
  Fill(pool, MakeTxs(n, 1));
  for (auto _ : state) benchmark::DoNotOptimize(pool.GetSorted(2000));
  state.counters["pool"] = static_cast<double>(n);
}

BENCHMARK(BM_Add)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetSorted2000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
