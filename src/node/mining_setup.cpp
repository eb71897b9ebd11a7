/*
 * Turns the configuration into a running miner. Start runs these steps in order: the key, then its
 * public key and reward address, an optional heartbeat reporter, an optional wait for the initial
 * sync, the miner, then an optional payout sweeper. It stops at the first fatal step with status
 * 1. The hooks reach the peer and RPC servers without this code holding them, and the atomics let
 * the heartbeat thread see when the miner exists.
 */
#include "node/mining_setup.h"

#include <fmt/format.h>

#include "config/duration.h"
#include "crypto/address.h"
#include "crypto/keys.h"
#include "util/bytes.h"
#include "util/log.h"

namespace qvan::node {

using util::Logf;

const util::Error ErrStopRequested = util::Error::New("stop requested");

util::Result<util::Bytes> resolveMinerKey(const std::string& hexKey, std::FILE* out) {
  // A given key is checked only for its length after hex decoding; whether it works as a private
  // key shows only when Start derives the public key.
  if (!hexKey.empty()) {
    auto key = util::ParseHex(hexKey);
    if (!key.ok()) return util::Wrapf(key.error(), "decode miner key hex");
    if (key->size() != 32) return util::Errorf("miner key must be 32 bytes, got {}", key->size());
    return *key;
  }
  auto pair = crypto::GenerateKeyPair();
  if (!pair.ok()) return util::Wrapf(pair.error(), "generate miner key");
  const std::string text = fmt::format(
      "Generated miner private key: {}\n"
      "Miner public key:            {}\n"
      "IMPORTANT: Save the private key above \u2014 it receives all mining rewards!\n\n",
      util::Hex(pair->PrivKey), util::Hex(pair->PubKey));
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
  return pair->PrivKey;
}

MiningSetup::MiningSetup(const config::Config& cfg, const chain::ChainParams& params, chain::Blockchain& bc,
                         mempool::TxPool& pool, MiningHooks hooks)
    : cfg_(cfg), params_(params), bc_(bc), pool_(pool), hooks_(std::move(hooks)) {}

// Runs StopAll. If Start fails after the heartbeat has started, the driver returns before
// registering the clean-up step, so destroying this object is what stops the heartbeat.
MiningSetup::~MiningSetup() { StopAll(); }

int MiningSetup::Start() {
  auto key = resolveMinerKey(cfg_.MinerKey);
  if (!key.ok()) {
    Logf("Resolve miner key: {}", key.error());
    return 1;
  }
  auto pubKey = crypto::PubKeyFromPrivKey(*key);
  if (!pubKey.ok()) {
    Logf("Derive miner public key: {}", pubKey.error());
    return 1;
  }
  auto address = crypto::PubKeyToAddress(*pubKey, params_.AddressVersion);
  if (!address.ok()) {
    Logf("Derive miner address: {}", address.error());
    return 1;
  }
  Logf("Mining reward address: {}", *address);

  // Started before the sync wait, so that it reports "syncing" there.
  if (!cfg_.HeartbeatURL.empty()) {
    heartbeat_ = std::make_unique<mining::HeartbeatSender>(
        cfg_.HeartbeatURL, util::Hex(*pubKey), *address, cfg_.HeartbeatWorker, [this]() -> int64_t {
          // Null until the miner has started, so the reported rate is 0 during the sync wait.
          mining::CpuMiner* m = CurrentMiner();
          return m ? m->HashRate() : 0;
        });
    heartbeat_->WithChainStatus([this] { return std::string(Mining() ? "mining" : "syncing"); },
                                [this] { return bc_.BestHeight(); }, hooks_.bestPeerHeight);
    heartbeat_->SetInterval(std::chrono::seconds(15));
    heartbeat_->Start();
  }

  if (cfg_.SyncBeforeMine && cfg_.SyncWaitTimeout.count() > 0 && hooks_.waitForInitialSync) {
    const std::string timeout = config::FormatDuration(cfg_.SyncWaitTimeout);
    Logf("Waiting up to {} for initial chain sync before mining (tip={})...", timeout, bc_.BestHeight());
    const auto deadline = std::chrono::steady_clock::now() + cfg_.SyncWaitTimeout;
    if (util::Error err = hooks_.waitForInitialSync(deadline)) {
      if (err.Is(ErrStopRequested)) return kStopped;
      // An error before the deadline is fatal; one at or after it counts as a timeout. Example: a
      // 10-minute wait that fails after 3 minutes returns 1, while one that ends at 10 minutes
      // logs the warning and mining starts.
      if (std::chrono::steady_clock::now() < deadline) {
        Logf("Wait for initial sync: {}", err);
        return 1;
      }
      Logf("WARNING: initial sync did not complete within {}; starting miner anyway at tip={} \u2014 blocks may be "
           "orphaned if the network advances past us",
           timeout, bc_.BestHeight());
    }
  }

  miner_ = std::make_unique<mining::CpuMiner>(bc_, pool_, *key, cfg_.MineThreads, hooks_.announceBlock);
  miner_->SetGPU(cfg_.GPU);
  // The RPC server gets the miner before it starts. CurrentMiner and Mining are set only after
  // Start, so the heartbeat reports "syncing" until then.
  if (hooks_.setRPCMiner) hooks_.setRPCMiner(miner_.get());
  miner_->Start();
  currentMiner_.store(miner_.get());
  mining_.store(true);
  if (cfg_.GPU)
    Logf("Miner started: {} CPU thread(s) + GPU (if OpenCL device available)", cfg_.MineThreads);
  else
    Logf("CPU miner started with {} thread(s)", cfg_.MineThreads);

  if (!cfg_.PayoutAddr.empty()) {
    auto sweeper = mining::NewPayoutSweeper(bc_, pool_, hooks_.announceTx, *key, cfg_.PayoutAddr,
                                            cfg_.PayoutThresholdAtoms, 1000, std::chrono::seconds(30));
    if (!sweeper.ok()) {
      // A sweeper error is only logged; mining goes on without a sweeper.
      Logf("Payout sweeper disabled: {}", sweeper.error());
    } else {
      sweeper_ = std::move(*sweeper);
      sweeper_->Start();
    }
  }
  return 0;
}

void MiningSetup::StopMiner() {
  // The miner object stays in place and is only stopped, so StopAll may later call Stop on it
  // again.
  if (!miner_) return;
  Logf("Stopping miner...");
  miner_->Stop();
}

void MiningSetup::StopAll() {
  if (sweeper_) sweeper_->Stop();
  if (miner_) miner_->Stop();
  if (heartbeat_) heartbeat_->Stop();
}

}  // namespace qvan::node
