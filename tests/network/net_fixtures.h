// Shared pieces of the peer-layer tests: a captured log, a node (chain,
// pool, peer server) over an in-memory store on testnet parameters, and
// generated chains.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chain/blockchain.h"
#include "chaingen/chaingen.h"
#include "mempool/txpool.h"
#include "network/peer_server.h"
#include "testutil/memdb.h"
#include "util/log.h"

namespace qvan::network::testing {

using namespace std::chrono_literals;

// Every log line written while it lives (and echoed to standard error).
class LogCapture {
 public:
  LogCapture() {
    std::lock_guard lock(mu());
    lines().clear();
    util::SetLogSink(&sink);
  }
  ~LogCapture() { util::SetLogSink(nullptr); }

  size_t Count(const std::string& part) const {
    std::lock_guard lock(mu());
    return std::count_if(lines().begin(), lines().end(),
                         [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  bool Has(const std::string& part) const { return Count(part) > 0; }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu());
    return lines();
  }
  void Clear() {
    std::lock_guard lock(mu());
    lines().clear();
  }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
  static void sink(std::string_view line) {
    std::lock_guard lock(mu());
    lines().emplace_back(line);
  }
};

// Polls `done` every 10 ms until it holds or `timeout` passes.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Timings short enough for tests.
inline ServerTiming FastTiming() {
  ServerTiming t;
  t.dialTimeout = 2000ms;
  t.syncInterval = 500ms;
  t.seedFirstRetry = 100ms;
  t.seedMaxRetry = 400ms;
  t.seedRecheck = 100ms;
  return t;
}

// A node: chain over an in-memory store, pool and peer server.
struct Node {
  explicit Node(ServerTiming timing = FastTiming())
      : params(std::make_shared<chain::ChainParams>(chain::TestNetParams())) {
    auto r = chain::NewBlockchain(params, db);
    if (!r.ok()) std::abort();
    bc = std::move(*r);
    pool = mempool::NewTxPool();
    srv = std::make_unique<PeerServer>(*bc, *pool, *params, timing);
  }
  ~Node() {
    srv->Stop();
    srv.reset();
  }
  void Start() { ASSERT_TRUE(srv->Start("127.0.0.1:0").ok()); }
  std::string Addr() const { return srv->ListenAddr(); }
  void Connect(const std::vector<primitives::Block>& blocks) {
    for (const auto& b : blocks) ASSERT_TRUE(bc->ProcessBlock(b).ok()) << b.Header.Height;
  }
  // Feeds blocks that may sit on a side branch until it wins.
  void Feed(const std::vector<primitives::Block>& blocks) {
    for (const auto& b : blocks) (void)bc->ProcessBlock(b);
  }

  testutil::MemDB db;
  std::shared_ptr<chain::ChainParams> params;
  std::unique_ptr<chain::Blockchain> bc;
  std::shared_ptr<mempool::TxPool> pool;
  std::unique_ptr<PeerServer> srv;
};

inline bool Synced(const Node& a, const Node& b) { return a.bc->BestHash() == b.bc->BestHash(); }

// A generator on testnet parameters.
inline std::unique_ptr<chaingen::ChainGen> Gen(uint64_t seed = 1, size_t txs = 2) {
  return std::make_unique<chaingen::ChainGen>(chain::TestNetParams(),
                                              chaingen::Options{.seed = seed, .keys = 8, .txs = txs, .coinbaseOutputs = 4});
}

}  // namespace qvan::network::testing
