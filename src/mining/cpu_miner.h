// The node's own miner: a fixed number of CPU mining threads, a task that
// turns the running hash count into a hash rate once a second, and, when
// switched on, the GPU worker (mining/gpu_worker.cpp), which shares this
// object.
//
// Work is divided by the coinbase's extra nonce: thread t builds its
// templates with the extra nonces t, t + threads, t + 2 * threads, ... and
// the GPU worker from 2^32 upwards, so no two of them hash the same header;
// each scans nonces from 0 upwards. A thread drops its template as soon as
// the tip moves (a block from a peer, or one of its siblings), and builds
// the next on the new tip.
//
// Found blocks go to ProcessBlock; on success their transactions leave the
// pool and the block is handed to the announcer (the peer server's
// broadcast, wired by the driver). When block processing refuses a block,
// the transactions that make it invalid are left out of later templates
// until a new tip makes them valid again, so one bad pool transaction never
// stops the miner.
//
// Start and Stop may be called from any thread; Stop joins the tasks, which
// end within one batch of hashes (one library call for the GPU worker).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "chain/blockchain.h"
#include "mempool/txpool.h"
#include "mining/block_template.h"
#include "mining/gpu_library.h"
#include "util/background.h"
#include "util/thread_annotations.h"

namespace qvan::mining {

// Receives every block the miner found and the chain accepted.
using BlockAnnouncer = std::function<void(const primitives::Block&)>;

class CpuMiner {
 public:
  // A stopped miner; `threads` below 1 becomes 1. `bc` and `pool` must
  // outlive it. Rewards go to the pay-to-public-key-hash script of the
  // public key of `coinbaseKey` (32 bytes).
  CpuMiner(chain::Blockchain& bc, mempool::TxPool& pool, Bytes coinbaseKey, int threads,
           BlockAnnouncer announce = {});
  ~CpuMiner();
  CpuMiner(const CpuMiner&) = delete;
  CpuMiner& operator=(const CpuMiner&) = delete;

  // Take effect at the next Start.
  void SetGPU(bool enabled);
  void SetAnnouncer(BlockAnnouncer announce);
  // The library file the GPU worker loads (see GpuLibraryPath).
  void SetGPULibraryPath(std::string path);
  // Functions to use instead of loading a library (tests).
  void SetGPULibrary(GpuLibrary lib);

  // Starts the threads, the hash-rate task and, with GPU on, the GPU
  // worker, with zeroed counters. Does nothing when already running.
  void Start() EXCLUDES(lifeMu_);
  // Signals every task to end and waits for them. Does nothing when not
  // running.
  void Stop() EXCLUDES(lifeMu_);
  bool IsRunning() const { return running_.load(); }

  // Hashes counted during the last one-second tick.
  int64_t HashRate() const { return hashRate_.load(); }
  // Hashes since Start, by every thread and the GPU worker.
  int64_t TotalHashes() const { return totalHashes_.load(); }
  int Threads() const { return threads_; }
  // Templates built since construction, by the threads and the GPU worker.
  int64_t TemplatesBuilt() const { return templatesBuilt_.load(); }

  // The coinbase script of every template: P2PKH of the key's public key.
  // Error: the key derivation's.
  static Result<Bytes> CoinbaseScriptFor(const Bytes& coinbaseKey);

 private:
  // The tasks of one Start .. Stop.
  struct Run {
    util::Background bg;
    std::atomic<bool> stop{false};
  };

  void mineLoop(Run& run, int t);
  void hashRateLoop(Run& run);
  void gpuLoop(Run& run);
  // True when a block was found and accepted.
  bool gpuMineTemplate(Run& run, const GpuLibrary& lib, BlockTemplate& tmpl);

  // Options for this miner's templates: refused transactions left out, and
  // the one-second sleeps cut short by Stop.
  TemplateOptions templateOptions(Run& run);
  // ProcessBlock, then RemoveBlock and the announcer on success; on
  // refusal, notes the transactions that made the block invalid.
  Error submitBlock(const primitives::Block& block);

  // Drops entries that left the pool, and readmits those that validate on
  // a tip other than the one they were last checked on.
  void recheckRefused() EXCLUDES(refusedMu_);
  void noteRefusedBlock(const primitives::Block& block, const Error& err) EXCLUDES(refusedMu_);

  chain::Blockchain& bc_;
  mempool::TxPool& pool_;
  const Bytes coinbaseKey_;
  const int threads_;

  mutable util::Mutex lifeMu_;
  std::unique_ptr<Run> run_ GUARDED_BY(lifeMu_);
  bool gpu_ GUARDED_BY(lifeMu_) = false;
  BlockAnnouncer announce_;  // set before Start; read by the tasks
  std::string gpuLibraryPath_;
  GpuLibrary gpuLibrary_;  // injected; Init null means "load gpuLibraryPath_"

  std::atomic<bool> running_{false};
  std::atomic<int64_t> totalHashes_{0};
  std::atomic<int64_t> hashRate_{0};
  std::atomic<int64_t> templatesBuilt_{0};

  util::Mutex refusedMu_;
  // Refused transaction id -> the tip on which it was last found invalid.
  std::unordered_map<util::Hash, util::Hash, mempool::TxIdHasher> refused_ GUARDED_BY(refusedMu_);
};

}  // namespace qvan::mining
