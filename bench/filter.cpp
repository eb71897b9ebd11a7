// Cost of the compact-filter construction: SipHash per script and a whole
// Golomb-coded set of a large block's worth of scripts.
#include <benchmark/benchmark.h>

#include "chain/filter.h"

namespace {

using qvan::chain::SipKey;

// Each script is 25 bytes: three fixed leading bytes, a 20-byte body from i, and two fixed
// trailing bytes. The body wraps modulo 256, so i = 0 and i = 256 give equal scripts.
std::vector<qvan::util::Bytes> Scripts(size_t n) {
  std::vector<qvan::util::Bytes> out;
  for (size_t i = 0; i < n; ++i) {
    qvan::util::Bytes s{0x76, 0xa9, 0x14};
    for (int k = 0; k < 20; ++k) s.push_back(static_cast<uint8_t>(i * 31 + k * 7));
    s.push_back(0x88);
    s.push_back(0xac);
    out.push_back(s);
  }
  return out;
}

void BM_SipHashKeyed(benchmark::State& state) {
  SipKey key{};
  // The keyed hasher is built before the loop, so only hashing is timed; the one-shot benchmark
  // below pays for the key on every call.
  qvan::chain::SipHasher h(key);
  auto s = Scripts(1)[0];
  for (auto _ : state) benchmark::DoNotOptimize(h.Hash(s));
}
BENCHMARK(BM_SipHashKeyed);

void BM_SipHashOneShot(benchmark::State& state) {
  SipKey key{};
  auto s = Scripts(1)[0];
  for (auto _ : state) benchmark::DoNotOptimize(qvan::chain::siphash24(key, s));
}
BENCHMARK(BM_SipHashOneShot);

void BM_BuildGolombSet(benchmark::State& state) {
  auto scripts = Scripts(static_cast<size_t>(state.range(0)));
  // The spans point into scripts, so scripts must outlive items.
  std::vector<qvan::util::ByteSpan> items(scripts.begin(), scripts.end());
  SipKey key{};
  for (auto _ : state) benchmark::DoNotOptimize(qvan::chain::BuildGolombSet(key, items));
  // Counts scripts per second.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BuildGolombSet)->Arg(5000);

}  // namespace

BENCHMARK_MAIN();
