/*
 * Runs mining as one Run at a time, under lifeMu_. Each run has a thread per configured count, an
 * optional GPU loop and a hash-rate loop, and all of them end through the run's stop flag and
 * background group. Each mining thread builds a template, searches nonces until it finds one, the
 * tip moves or the run stops, and submits what it finds. Blocks the chain refuses for validation
 * put their transactions in refused_, which later templates skip until recheckRefused finds them
 * valid or gone from the pool.
 */
#include "mining/cpu_miner.h"

#include <chrono>
#include <unordered_set>

#include "chain/validation.h"
#include "crypto/hash.h"
#include "crypto/keys.h"
#include "mining/keccak_lanes.h"
#include "script/script.h"
#include "util/log.h"

namespace qvan::mining {

using namespace std::chrono_literals;
using util::Hex;
using util::Logf;

// A thread count below 1 is raised to 1.
CpuMiner::CpuMiner(chain::Blockchain& bc, mempool::TxPool& pool, Bytes coinbaseKey, int threads,
                   BlockAnnouncer announce)
    : bc_(bc),
      pool_(pool),
      coinbaseKey_(std::move(coinbaseKey)),
      threads_(threads < 1 ? 1 : threads),
      announce_(std::move(announce)) {}

CpuMiner::~CpuMiner() { Stop(); }

// Read by Start, so the setting applies from the next start.
void CpuMiner::SetGPU(bool enabled) {
  util::MutexLock lock(lifeMu_);
  gpu_ = enabled;
}

void CpuMiner::SetAnnouncer(BlockAnnouncer announce) { announce_ = std::move(announce); }
void CpuMiner::SetGPULibraryPath(std::string path) { gpuLibraryPath_ = std::move(path); }
void CpuMiner::SetGPULibrary(GpuLibrary lib) { gpuLibrary_ = std::move(lib); }

Result<Bytes> CpuMiner::CoinbaseScriptFor(const Bytes& coinbaseKey) {
  auto pub = crypto::PubKeyFromPrivKey(coinbaseKey);
  if (!pub.ok()) return pub.error();
  return script::P2PKHScript(crypto::Hash160(*pub));
}

void CpuMiner::Start() {
  util::MutexLock lock(lifeMu_);
  // exchange returns the previous value, so a second Start while running does nothing.
  if (running_.exchange(true)) return;
  if (run_) {
    // A run whose threads ended on their own (the running flag dropped).
    run_->stop.store(true);
    run_->bg.Stop();
  }
  // Every start gets a fresh Run, and the hash counters start again from zero.
  run_ = std::make_unique<Run>();
  totalHashes_.store(0);
  hashRate_.store(0);
  Run* run = run_.get();
  run->bg.Start();
  Logf("[miner] starting {} mining thread(s)", threads_);
  // Threads capture the Run pointer, not run_, so each stays bound to the run that started it.
  for (int t = 0; t < threads_; ++t) run->bg.Go([this, run, t] { mineLoop(*run, t); });
  if (gpu_) run->bg.Go([this, run] { gpuLoop(*run); });
  run->bg.Go([this, run] { hashRateLoop(*run); });
}

void CpuMiner::Stop() {
  util::MutexLock lock(lifeMu_);
  running_.store(false);
  // running_ is cleared even when there is no run to stop.
  if (!run_ || run_->bg.Stopping()) return;
  run_->stop.store(true);
  run_->bg.Stop();
}

void CpuMiner::hashRateLoop(Run& run) {
  // Hashes per second over the tick's real length: a tick that wakes late
  // must not count a second and a bit as one second.
  int64_t previous = 0;
  auto last = std::chrono::steady_clock::now();
  // WaitFor returns false once the run is stopping, which ends the loop.
  while (run.bg.WaitFor(1s)) {
    const int64_t total = totalHashes_.load();
    const auto now = std::chrono::steady_clock::now();
    const double secs = std::chrono::duration<double>(now - last).count();
    // Example: 1,500,000 new hashes over a tick of 1.5 s give 1,000,000.
    if (secs > 0) hashRate_.exchange(static_cast<int64_t>(static_cast<double>(total - previous) / secs));
    previous = total;
    last = now;
  }
}

TemplateOptions CpuMiner::templateOptions(Run& run) {
  recheckRefused();
  TemplateOptions options;
  {
    util::MutexLock lock(refusedMu_);
    if (!refused_.empty()) {
      auto skip = std::make_shared<std::unordered_set<util::Hash, mempool::TxIdHasher>>();
      for (const auto& [txid, tip] : refused_) skip->insert(txid);
      options.Skip = [skip](const util::Hash& txid) { return skip->count(txid) > 0; };
    }
  }
  // Sleeping through WaitFor lets a stopping run cancel a template that is waiting on its
  // timestamp.
  options.Clock.SleepOneSecond = [&run] { return run.bg.WaitFor(1s); };
  return options;
}

void CpuMiner::mineLoop(Run& run, int t) {
  Logf("[miner] thread {} started", t);
  struct Stopped {
    int t;
    ~Stopped() { Logf("[miner] thread {} stopped", t); }
  } stopped{t};

  auto script = CoinbaseScriptFor(coinbaseKey_);
  if (!script.ok()) {
    Logf("[miner] thread {}: failed to derive public key: {}", t, script.error());
    // Clearing running_ lets a later Start replace this run.
    running_.store(false);
    return;
  }
  // Thread t uses t, t+threads, t+2·threads and so on; with 4 threads, thread 1 takes 1, 5, 9. So
  // no two threads build the same coinbase.
  uint64_t extraNonce = static_cast<uint64_t>(t);
  while (!run.stop.load()) {
    auto built = NewBlockTemplate(&bc_, pool_, *script, extraNonce, templateOptions(run));
    if (!built.ok()) {
      if (run.stop.load()) return;
      Logf("[miner] thread {}: failed to build block template: {}", t, built.error());
      if (!run.bg.WaitFor(1s)) return;
      continue;  // the same extra nonce again
    }
    templatesBuilt_.fetch_add(1);
    BlockTemplate& tmpl = **built;
    primitives::BlockHeader& header = tmpl.Header;

    uint64_t reported = 0;
    // Adds only the nonces covered since the last report.
    auto progress = [&](uint64_t nonce) {
      totalHashes_.fetch_add(static_cast<int64_t>(nonce - reported));
      reported = nonce;
    };
    // A template on an old tip can only give a stale block: drop it.
    auto stale = [&] { return bc_.BestHash() != header.PreviousHash; };
    const bool found = SearchNonces(header, run.stop, progress, stale);
    // A found nonce was hashed too: finding nonce 41 counts 42 hashes.
    const uint64_t done = found ? header.Nonce + 1 : header.Nonce;
    if (done >= reported) totalHashes_.fetch_add(static_cast<int64_t>(done - reported));

    if (found) {
      const primitives::Block block = tmpl.ToBlock();
      const util::Hash hash = block.Header.Hash();
      Logf("[miner] thread {} found block height={} hash={} nonce={}", t, header.Height, Hex(hash), header.Nonce);
      if (Error err = submitBlock(block)) {
        Logf("[miner] thread {}: ProcessBlock failed: {}", t, err);
        if (!run.bg.WaitFor(1s)) return;
      } else {
        Logf("[miner] block {} accepted at height {}", Hex(hash), header.Height);
      }
    }
    // Advanced after every template, found or not.
    extraNonce += static_cast<uint64_t>(threads_);
  }
}

Error CpuMiner::submitBlock(const primitives::Block& block) {
  if (Error err = bc_.ProcessBlock(block)) {
    noteRefusedBlock(block, err);
    return err;
  }
  // Only after the chain accepts the block are its transactions and conflicts dropped from the
  // pool, and then the block is announced.
  pool_.RemoveBlock(block);
  if (announce_) announce_(block);
  return {};
}

void CpuMiner::noteRefusedBlock(const primitives::Block& block, const Error& err) {
  // Lost races (another block took the height first) say nothing about the
  // transactions; only a block that failed validation does.
  if (err.message().find("block validation") == std::string::npos || block.Txs.size() < 2) return;
  std::vector<util::Hash> bad;
  // Each transaction is checked alone, against the current UTXO set at the block's height; a
  // non-empty Error marks it bad.
  for (size_t i = 1; i < block.Txs.size(); ++i)
    if (chain::ValidateTx(*block.Txs[i], bc_.UTXOSet(), block.Header.Height, bc_.Params()))
      bad.push_back(block.Txs[i]->TxID());
  // Valid one by one but not together: none of them can be trusted.
  if (bad.empty())
    for (size_t i = 1; i < block.Txs.size(); ++i) bad.push_back(block.Txs[i]->TxID());
  const util::Hash tip = bc_.BestHash();
  util::MutexLock lock(refusedMu_);
  // Each id is tagged with the tip it was judged against.
  for (const util::Hash& txid : bad) refused_[txid] = tip;
  Logf("[miner] leaving {} transaction(s) out of new blocks until they validate", bad.size());
}

void CpuMiner::recheckRefused() {
  util::MutexLock lock(refusedMu_);
  if (refused_.empty()) return;
  const primitives::BlockHeader tip = bc_.BestHeader();
  const util::Hash tipHash = tip.Hash();
  // An id whose transaction left the pool is dropped. Otherwise it is revalidated at the next
  // height, but only when the tip has moved since it was last judged; a transaction still failing
  // is re-tagged with the new tip, so it is not checked again on the same tip.
  for (auto it = refused_.begin(); it != refused_.end();) {
    mempool::TransactionRef tx = pool_.Get(it->first);
    if (!tx) {
      it = refused_.erase(it);
      continue;
    }
    if (it->second != tipHash) {
      if (chain::ValidateTx(*tx, bc_.UTXOSet(), tip.Height + 1, bc_.Params()).ok()) {
        it = refused_.erase(it);
        continue;
      }
      it->second = tipHash;
    }
    ++it;
  }
}

}  // namespace qvan::mining
