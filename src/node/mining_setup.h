// The driver's mining set-up: the miner key and reward address, the wait
// for the initial sync, the miner itself, and their place in the shutdown.
//
// The driver creates one MiningSetup when mining is on, after the RPC
// server, and calls Start; on shutdown it calls StopMiner first (before the
// RPC and peer servers) and StopAll among its clean-up steps.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "chain/blockchain.h"
#include "chain/params.h"
#include "config/config.h"
#include "mempool/txpool.h"
#include "mining/cpu_miner.h"
#include "mining/heartbeat.h"
#include "mining/payout_sweeper.h"
#include "util/result.h"

namespace qvan::node {

// The 32-byte miner key from `hexKey`; when it is empty, a new key whose
// private and public halves are printed to `out` (the only copy the
// operator gets). Errors: "decode miner key hex: %w", "miner key must be 32
// bytes, got %d", "generate miner key: %w".
util::Result<util::Bytes> resolveMinerKey(const std::string& hexKey, std::FILE* out = stdout);

// "stop requested": a signal or the RPC stop method ended the sync wait.
extern const util::Error ErrStopRequested;

// What mining needs from components other than the chain and the pool.
// Each may be empty while the component does not exist.
struct MiningHooks {
  // Blocks until the chain has caught up with the best announced peer
  // height or `deadline` passes. Success, or an error (a wait that ends
  // at or after the deadline counts as the deadline passing);
  // ErrStopRequested when the operator asked the node to stop meanwhile.
  std::function<util::Error(std::chrono::steady_clock::time_point deadline)> waitForInitialSync;
  // Hands each found and accepted block to the peers.
  mining::BlockAnnouncer announceBlock;
  // Gives the RPC server the miner (its hash rate and running flag).
  std::function<void(mining::CpuMiner*)> setRPCMiner;
  // Hands a payout sweep to the peers.
  mining::TxAnnouncer announceTx;
  // The best height a peer announced, for the heartbeat reports.
  std::function<int32_t()> bestPeerHeight;
};

class MiningSetup {
 public:
  MiningSetup(const config::Config& cfg, const chain::ChainParams& params, chain::Blockchain& bc,
              mempool::TxPool& pool, MiningHooks hooks = {});
  ~MiningSetup();
  MiningSetup(const MiningSetup&) = delete;
  MiningSetup& operator=(const MiningSetup&) = delete;

  // Key, address, sync wait, miner. 0 when mining runs; kStopped when a
  // stop request ended the sync wait (no miner was started; the caller goes
  // on with its shutdown); otherwise the exit status of a fatal start-up
  // error, whose line is already logged.
  int Start();
  static constexpr int kStopped = -1;

  // Shutdown step 1: "Stopping miner..." and the miner's Stop (when one
  // exists).
  void StopMiner();
  // The clean-up steps of mining, last started first: the payout sweeper,
  // the miner, the heartbeat reporter. A second call does nothing more.
  void StopAll();

  // Read by the heartbeat reporter from its own thread.
  mining::CpuMiner* CurrentMiner() const { return currentMiner_.load(); }
  bool Mining() const { return mining_.load(); }

 private:
  const config::Config& cfg_;
  const chain::ChainParams& params_;
  chain::Blockchain& bc_;
  mempool::TxPool& pool_;
  MiningHooks hooks_;

  std::unique_ptr<mining::CpuMiner> miner_;
  std::atomic<mining::CpuMiner*> currentMiner_{nullptr};  // empty until the miner has started
  std::atomic<bool> mining_{false};                       // false until the miner has started
  std::unique_ptr<mining::HeartbeatSender> heartbeat_;
  std::unique_ptr<mining::PayoutSweeper> sweeper_;
};

}  // namespace qvan::node
