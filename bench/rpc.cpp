// JSON-RPC costs, printed as figures:
//  - request rate of our server answering getblockchaininfo against a
//    minimal HTTP server answering a constant body, under the same
//    keep-alive client load, and their ratio;
//  - getaddressbalance of one address on UTXO sets of 10 000 and 1 000 000
//    outputs, and their ratio (alone with QVAN_BENCH_BALANCE_ONLY set);
//  - getblock with verbosity 2 on a block of 2 000 transactions, response
//    text included, against serialising that block (medians of the
//    thread's processor time).
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "chain/blockchain.h"
#include "chain/utxo.h"
#include "chain/utxo_set.h"
#include "crypto/base58.h"
#include "mempool/txpool.h"
#include "primitives/merkle.h"
#include "rpc/envelope.h"
#include "rpc/server.h"
#include "rpc/service.h"
#include "script/script.h"
#include "storage/disk_db.h"

using namespace qvan;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A chain over a fresh store in a temporary directory, removed at the end.
struct TempChain {
  TempChain() {
    char tmpl[] = "/tmp/qvan-bench-rpc-XXXXXX";
    dir = mkdtemp(tmpl);
    auto db = storage::OpenDiskDB(dir);
    if (!db.ok()) std::abort();
    store = std::move(*db);
    params = std::make_shared<chain::ChainParams>(chain::TestNetParams());
    auto bc = chain::NewBlockchain(params, *store);
    if (!bc.ok()) std::abort();
    chain = std::move(*bc);
    service = std::make_unique<rpc::Service>(rpc::ServiceDeps{*chain, pool, *params, nullptr, {}});
  }
  ~TempChain() {
    service.reset();
    (void)chain->Flush();
    chain.reset();
    (void)store->Close();
    store.reset();
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  std::unique_ptr<storage::DiskDB> store;
  std::shared_ptr<chain::ChainParams> params;
  std::unique_ptr<chain::Blockchain> chain;
  mempool::TxPool pool;
  std::unique_ptr<rpc::Service> service;
};

// Requests per second of `threads` keep-alive clients posting `body` for
// `duration`.
double requestRate(int port, const std::string& body, int threads, std::chrono::milliseconds duration) {
  std::atomic<long> done{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> ts;
  const auto end = Clock::now() + duration;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([&] {
      httplib::Client c("127.0.0.1", port);
      c.set_keep_alive(true);
      c.set_tcp_nodelay(true);
      while (Clock::now() < end) {
        auto r = c.Post("/", body, "application/json");
        if (!r || r->status != 200) failed = true;
        ++done;
      }
    });
  auto start = Clock::now();
  for (auto& t : ts) t.join();
  if (failed) std::printf("  (some requests failed)\n");
  return static_cast<double>(done.load()) / seconds(Clock::now() - start);
}

void benchThroughput() {
  const int threads = 2;
  const auto duration = std::chrono::milliseconds(3000);
  const std::string body = R"({"id":1,"method":"getblockchaininfo","params":[]})";

  httplib::Server minimal;
  minimal.set_keep_alive_max_count(1000);
  minimal.set_tcp_nodelay(true);  // the same transport settings as ours
  minimal.Post(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"id\":1,\"result\":{\"blocks\":0},\"error\":null}\n", "application/json");
  });
  int minimalPort = minimal.bind_to_any_port("127.0.0.1");
  std::thread serve([&] { minimal.listen_after_bind(); });
  while (!minimal.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  double base = requestRate(minimalPort, body, threads, duration);
  minimal.stop();
  serve.join();

  TempChain tc;
  rpc::Server ours([&](std::optional<std::string_view> b) { return tc.service->Handle(b); });
  if (ours.Start("127.0.0.1:0")) std::abort();
  double rate = requestRate(ours.Port(), body, threads, duration);
  ours.Stop();
  std::printf("rpc throughput (%d keep-alive clients): minimal %.0f req/s, getblockchaininfo %.0f req/s, ratio %.2f\n",
              threads, base, rate, rate / base);
}

// The time of one getaddressbalance on a set of `outputs` outputs, one of
// which pays the queried address.
double balanceTime(size_t outputs) {
  TempChain tc;
  util::Hash160 target{0x11};
  const size_t kBatch = 10000;
  for (size_t done = 0; done < outputs; done += kBatch) {
    auto batch = tc.store->NewBatch();
    for (size_t i = done; i < std::min(outputs, done + kBatch); ++i) {
      chain::UTXO u;
      u.TxID = util::Hash{static_cast<uint8_t>(i >> 24), static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8),
                          static_cast<uint8_t>(i), 0x5a};
      u.Value = 1000 + static_cast<int64_t>(i);
      util::Hash160 payee{static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i >> 16)};
      u.Script = script::P2PKHScript(i == outputs / 2 ? target : payee);
      u.Height = 1;
      batch->Put(chain::utxoKey({u.TxID, 0}), u.Serialize());
      chain::queueAddressEntry(*batch, {u.TxID, 0}, u.Script);
    }
    if (batch->Write()) std::abort();
  }
  const std::string addr = crypto::Base58CheckEncode(111, target);
  const int runs = 200;
  auto start = Clock::now();
  for (int r = 0; r < runs; ++r) {
    rpc::Reply reply = tc.service->Dispatch("getaddressbalance", {addr});
    if (reply.error) std::abort();
  }
  return seconds(Clock::now() - start) / runs;
}

void benchBalance() {
  double small = balanceTime(10000);
  double large = balanceTime(1000000);
  std::printf("getaddressbalance: 10k outputs %.3f ms, 1M outputs %.3f ms, ratio %.1f\n", small * 1e3, large * 1e3,
              large / small);
}

void benchGetBlock() {
  TempChain tc;
  primitives::Block block;
  block.Header.Version = 1;
  block.Header.PreviousHash = tc.chain->BestHash();
  block.Header.Height = 1;
  block.Header.Timestamp = tc.chain->BestHeader().Timestamp + 120;
  block.Header.Bits = tc.chain->BestHeader().Bits;
  auto coinbase = std::make_shared<primitives::Transaction>();
  coinbase->Version = 1;
  coinbase->Inputs.push_back({{util::Hash{}, 0xffffffff}, {0x01, 0x01}, 0xffffffff, {}});
  coinbase->Outputs.push_back({5000000000, script::P2PKHScript(util::Hash160{1})});
  block.Txs.push_back(coinbase);
  for (uint32_t i = 1; i < 2000; ++i) {
    auto tx = std::make_shared<primitives::Transaction>();
    tx->Version = 2;
    for (uint32_t k = 0; k < 2; ++k)
      tx->Inputs.push_back({{util::Hash{static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(k)}, k},
                            util::Bytes(107, 0x30),
                            0xfffffffd,
                            {}});
    for (uint32_t k = 0; k < 2; ++k)
      tx->Outputs.push_back({100000 + i, script::P2PKHScript(util::Hash160{static_cast<uint8_t>(i), static_cast<uint8_t>(k)})});
    block.Txs.push_back(tx);
  }
  block.Header.MerkleRoot = primitives::CalcMerkleRoot(block.Txs);
  if (tc.chain->ConnectBlockUnchecked(block)) std::abort();
  const std::string hash = util::Hex(block.Header.Hash());

  // Each figure is the median processor time of the calling thread over
  // `runs` calls after one untimed call, so that a first call's cold caches
  // and the other load on the shared machine weigh little.
  // QVAN_BENCH_GETBLOCK_RUNS raises the count for a profile.
  const char* runsEnv = getenv("QVAN_BENCH_GETBLOCK_RUNS");
  const int runs = runsEnv ? std::max(1, atoi(runsEnv)) : 31;
  auto threadSeconds = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  };
  auto median = [&](auto&& call) {
    call();
    std::vector<double> times;
    for (int r = 0; r < runs; ++r) {
      double start = threadSeconds();
      call();
      times.push_back(threadSeconds() - start);
    }
    std::nth_element(times.begin(), times.begin() + runs / 2, times.end());
    return times[runs / 2];
  };
  size_t bytes = 0;
  double getblock = median([&] { bytes = rpc::WriteResponse(1, tc.service->Dispatch("getblock", {hash, 2})).size(); });
  double serialise = median([&] { benchmark::DoNotOptimize(block.Serialize()); });
  std::printf("getblock verbosity 2 (2000 txs): %.2f ms, serialise %.3f ms, ratio %.1f (%zu bytes)\n", getblock * 1e3,
              serialise * 1e3, getblock / serialise, bytes);
}

}  // namespace

int main() {
  if (getenv("QVAN_BENCH_BALANCE_ONLY")) {
    benchBalance();
    return 0;
  }
  if (!getenv("QVAN_BENCH_GETBLOCK_ONLY")) benchThroughput();
  benchGetBlock();
  if (!getenv("QVAN_BENCH_GETBLOCK_ONLY")) benchBalance();
  return 0;
}
