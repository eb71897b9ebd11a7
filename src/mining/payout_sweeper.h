// The payout sweeper: moves the mature rewards held by the miner key's
// pay-to-public-key-hash script to the operator's payout address, in one
// signed transaction per sweep, once their total reaches a threshold.
//
// Every `interval` (the first check one interval after Start) the sweeper
// lists the outputs of the miner's script in the UTXO set, keeps those that
// a transaction in the next block may spend (coinbase outputs need
// chain::CoinbaseMaturity confirmations at that height), and, when their
// total is at or above the threshold, builds the sweep, validates it as a
// transaction of the next block, adds it to the pool with a fee of
// `feeAtoms` and hands it to the announcer. Nothing is remembered between
// checks: until the sweep is mined, each check builds the same transaction
// again (signatures are deterministic) and the pool refuses it as already
// held. One sweep spends at most kMaxSweepInputs outputs, so it always fits
// a block; the rest are swept once it is mined.
//
// Thread safety: Start and Stop may be called from any thread. The check
// runs on the sweeper's one thread (or on the caller's, for the test entry
// points); the chain and the pool lock for themselves.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "chain/blockchain.h"
#include "chain/utxo.h"
#include "mempool/txpool.h"
#include "primitives/transaction.h"
#include "util/background.h"
#include "util/bytes.h"
#include "util/result.h"
#include "util/thread_annotations.h"

namespace qvan::mining {

// Announces a transaction that entered the pool to the node's peers. The
// driver wires it to the peer server; it may be empty (no peers).
using TxAnnouncer = std::function<void(const primitives::TransactionRef&)>;

// Outputs spent by one sweep at most: about 75 kB, a small part of a block.
inline constexpr size_t kMaxSweepInputs = 500;
// The check interval used when none (or a non-positive one) is given.
inline constexpr std::chrono::seconds kDefaultSweepInterval{30};

// The 20-byte hash of a Base58Check pay-to-public-key-hash address. The
// version byte is not compared with any network's. Errors: "base58 decode:
// %w" around the decoder's error, "expected 20-byte hash160, got %d bytes".
util::Result<util::Hash160> decodeP2PKHAddress(const std::string& addr);

class PayoutSweeper {
 public:
  PayoutSweeper(const PayoutSweeper&) = delete;
  PayoutSweeper& operator=(const PayoutSweeper&) = delete;
  ~PayoutSweeper();

  // Starts the check task and logs "[payout] sweeper started: ...". Does
  // nothing while running. A stopped sweeper may be started again.
  void Start();
  // Ends the check task, waiting for a check in progress to finish, and
  // logs "[payout] sweeper stopped". Does nothing while not running.
  void Stop();
  bool Running() const;

  // One check, and a sweep when due. No error when the spendable total is
  // below the threshold (nothing is done) or after a sweep (logged as
  // "[payout] swept ..."). Errors: "derive pubkey: %w", "get utxos: %w",
  // "balance %d <= fee %d, cannot sweep", "build tx: %w", "validate tx: %w",
  // "mempool reject: %w".
  util::Error checkAndSweep();

  // The signed sweep of `utxos` (in the order given) to the payout address:
  // version 1, lock time 0, one input per output with sequence 0xffffffff,
  // output 0 = total - feeAtoms - administration fee to the payout address,
  // output 1 = the administration fee when the network has one. Errors:
  // decodeP2PKHAddress's unchanged, "balance %d insufficient to cover
  // network fee %d + admin fee %d", "sign input %d: %w".
  util::Result<primitives::Transaction> buildSweepTx(const std::vector<chain::UTXO>& utxos,
                                                     util::ByteSpan pubKey) const;

  int64_t threshold() const { return threshold_; }
  int64_t feeAtoms() const { return feeAtoms_; }
  std::chrono::nanoseconds interval() const { return interval_; }

 private:
  friend util::Result<std::unique_ptr<PayoutSweeper>> NewPayoutSweeper(
      chain::Blockchain& bc, mempool::TxPool& pool, TxAnnouncer announce, util::Bytes minerKey, std::string destAddr,
      int64_t threshold, int64_t feeAtoms, std::chrono::nanoseconds interval);
  PayoutSweeper(chain::Blockchain& bc, mempool::TxPool& pool, TxAnnouncer announce, util::Bytes minerKey,
                std::string destAddr, int64_t threshold, int64_t feeAtoms, std::chrono::nanoseconds interval);

  chain::Blockchain& bc_;
  mempool::TxPool& pool_;
  const TxAnnouncer announce_;
  util::Bytes minerKey_;  // 32 bytes; wiped on destruction
  const std::string destAddr_;
  const int64_t threshold_;
  const int64_t feeAtoms_;
  const std::chrono::nanoseconds interval_;

  // A fresh Background per Start; the previous one is stopped.
  mutable util::Mutex mu_;
  std::unique_ptr<util::Background> bg_ GUARDED_BY(mu_);
};

// Checks, in this order: "payout: minerKey must be 32 bytes", "payout:
// destAddr must be set", "payout: threshold must be positive", "payout:
// invalid destAddr: %w" (decodeP2PKHAddress). A negative fee becomes 0, an
// interval of 0 or less kDefaultSweepInterval. `bc` and `pool` must outlive
// the sweeper.
util::Result<std::unique_ptr<PayoutSweeper>> NewPayoutSweeper(chain::Blockchain& bc, mempool::TxPool& pool,
                                                               TxAnnouncer announce, util::Bytes minerKey,
                                                               std::string destAddr, int64_t threshold,
                                                               int64_t feeAtoms, std::chrono::nanoseconds interval);

}  // namespace qvan::mining
