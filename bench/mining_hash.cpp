// The miner's hashing speed, in one run:
//   naive   two one-shot SHA3-256 calls of the crypto library per nonce,
//           on the whole re-encoded header, one thread;
//   lanes   our multi-lane hash loop per thread, for every implementation
//           this CPU runs, and the ratio of the best to naive;
//   miner   the hash rate the CpuMiner reports with 1 thread and with one
//           thread per logical processor, on a regtest chain whose target
//           no run meets.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "chain/blockchain.h"
#include "chain/params.h"
#include "crypto/hash.h"
#include "mempool/txpool.h"
#include "mining/cpu_miner.h"
#include "mining/keccak_lanes.h"
#include "storage/disk_db.h"
#include "util/log.h"

namespace {

using namespace qvan;
using Clock = std::chrono::steady_clock;
constexpr auto kRun = std::chrono::seconds(2);
volatile uint64_t gSink;  // keeps the hashes alive

primitives::BlockHeader benchHeader() {
  primitives::BlockHeader h;
  h.Version = 1;
  h.PreviousHash.fill(0x11);
  h.MerkleRoot.fill(0x22);
  h.Timestamp = 1745539200;
  h.Bits = 0x1d00ffff;
  h.Height = 12345;
  return h;
}

double naiveRate() {
  primitives::BlockHeader h = benchHeader();
  uint64_t n = 0;
  uint8_t sink = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < kRun) {
    for (int i = 0; i < 1024; ++i, ++n) {
      h.Nonce = n;
      const auto bytes = h.Serialize();
      sink ^= crypto::SHA3256(crypto::SHA3256(bytes))[0];
    }
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  gSink = sink;
  return static_cast<double>(n) / secs;
}

double lanesRate(mining::KeccakImpl impl) {
  const mining::HeaderHasher hasher(benchHeader(), impl);
  uint64_t words[4 * mining::HeaderHasher::kMaxLanes];
  uint64_t n = 0, sink = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < kRun) {
    for (int i = 0; i < 1024; ++i) {
      hasher.HashWords(n, words);
      sink ^= words[0];
      n += hasher.Lanes();
    }
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  gSink = sink;
  return static_cast<double>(n) / secs;
}

// The miner's own figure: the mean of HashRate over a few one-second ticks.
double minerRate(chain::Blockchain& bc, mempool::TxPool& pool, int threads) {
  mining::CpuMiner miner(bc, pool, util::Bytes(32, 0x01), threads);
  miner.Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past the first tick
  double sum = 0;
  const int ticks = 3;
  for (int i = 0; i < ticks; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    sum += static_cast<double>(miner.HashRate());
  }
  miner.Stop();
  return sum / ticks;
}

std::string mhs(double rate) { return fmt::format("{:.2f} MH/s", rate / 1e6); }

}  // namespace

int main() {
  util::SetLogSink([](std::string_view) {});  // the miner's lines are not figures

  const double naive = naiveRate();
  fmt::print("naive (2 x one-shot SHA3-256, 1 thread): {}\n", mhs(naive));
  double best = 0;
  for (mining::KeccakImpl impl : mining::SupportedKeccakImpls()) {
    const double rate = lanesRate(impl);
    fmt::print("lanes {:<8} per thread:              {}  ({:.2f} x naive)\n", mining::KeccakImplName(impl), mhs(rate),
               rate / naive);
    if (impl == mining::BestKeccakImpl()) best = rate;
  }
  fmt::print("ours ({}) / naive: {:.2f}\n", mining::KeccakImplName(mining::BestKeccakImpl()), best / naive);

  const auto dir = std::filesystem::temp_directory_path() / fmt::format("qvan-bench-mining-{}", ::getpid());
  {
    auto db = storage::OpenDiskDB(dir.string());
    if (!db.ok()) {
      fmt::print(stderr, "open store: {}\n", db.error());
      return 1;
    }
    auto params = std::make_shared<chain::ChainParams>(chain::RegTestParams());
    params->PowLimitBits = 0x1d00ffff;  // no block is found, so the template stays
    auto bc = chain::NewBlockchain(params, **db);
    if (!bc.ok()) {
      fmt::print(stderr, "open chain: {}\n", bc.error());
      return 1;
    }
    auto pool = mempool::NewTxPool();
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    const double one = minerRate(**bc, *pool, 1);
    const double all = minerRate(**bc, *pool, cores);
    fmt::print("miner reported, 1 thread:   {}\n", mhs(one));
    fmt::print("miner reported, {} threads:  {}  ({:.2f} x 1 thread)\n", cores, mhs(all), all / one);
    (*bc).reset();
    (void)(*db)->Close();
  }
  std::filesystem::remove_all(dir);
  return 0;
}
