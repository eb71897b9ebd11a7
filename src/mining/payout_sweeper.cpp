/*
 * Builds, checks and submits a transaction that moves the miner key's spendable outputs to one
 * payout address once their total reaches a threshold. NewPayoutSweeper validates the key, address
 * and threshold, and the sweeper then owns the key and wipes it on destruction. Start launches a
 * background loop that calls checkAndSweep every interval. checkAndSweep gathers spendable outputs
 * from the chain's UTXO set, calls buildSweepTx to make the signed transaction, validates it for
 * the next height, and adds it to the pool and the announcer. mu_ guards only the background task;
 * the key and settings stay unchanged after construction.
 */
#include "mining/payout_sweeper.h"

#include <utility>

#include "chain/validation.h"
#include "config/duration.h"
#include "crypto/base58.h"
#include "crypto/hash.h"
#include "crypto/keys.h"
#include "crypto/scalar.h"
#include "script/script.h"
#include "script/sighash.h"
#include "util/log.h"

namespace qvan::mining {

using primitives::Transaction;
using primitives::TxInput;
using primitives::TxOutput;
using util::Error;
using util::Errorf;
using util::Result;
using util::Wrapf;

namespace {

// Used only to print atom amounts as coins in log lines.
constexpr double kAtomsPerCoin = 100'000'000.0;

// True when a transaction in a block at `height` may spend `u`.
bool spendableAt(const chain::UTXO& u, uint64_t height) {
  if (!u.IsCoinbase) return true;
  // The `height >= u.Height` test prevents unsigned wrap in the subtraction. For example, an
  // output at height 100 becomes spendable at height 100 + CoinbaseMaturity.
  return height >= u.Height && height - u.Height >= chain::CoinbaseMaturity;
}

}  // namespace

Result<util::Hash160> decodeP2PKHAddress(const std::string& addr) {
  auto decoded = crypto::Base58CheckDecode(addr);
  if (!decoded.ok()) return Wrapf(decoded.error(), "base58 decode");
  // Only the payload length is checked, so any 20-byte Base58Check payload is accepted.
  if (decoded->Payload.size() != 20) return Errorf("expected 20-byte hash160, got {} bytes", decoded->Payload.size());
  util::Hash160 h{};
  std::copy(decoded->Payload.begin(), decoded->Payload.end(), h.begin());
  return h;
}

PayoutSweeper::PayoutSweeper(chain::Blockchain& bc, mempool::TxPool& pool, TxAnnouncer announce, util::Bytes minerKey,
                             std::string destAddr, int64_t threshold, int64_t feeAtoms,
                             std::chrono::nanoseconds interval)
    : bc_(bc),
      pool_(pool),
      announce_(std::move(announce)),
      minerKey_(std::move(minerKey)),
      destAddr_(std::move(destAddr)),
      threshold_(threshold),
      feeAtoms_(feeAtoms < 0 ? 0 : feeAtoms),
      interval_(interval <= std::chrono::nanoseconds::zero() ? kDefaultSweepInterval : interval) {}

PayoutSweeper::~PayoutSweeper() {
  // Stops the check thread before wiping, so a running check never signs with a key being cleared.
  Stop();
  crypto::Wipe(minerKey_.data(), minerKey_.size());
}

Result<std::unique_ptr<PayoutSweeper>> NewPayoutSweeper(chain::Blockchain& bc, mempool::TxPool& pool,
                                                        TxAnnouncer announce, util::Bytes minerKey,
                                                        std::string destAddr, int64_t threshold, int64_t feeAtoms,
                                                        std::chrono::nanoseconds interval) {
  // A key of the wrong size is wiped here, because no sweeper exists yet whose destructor would
  // wipe it.
  if (minerKey.size() != crypto::kPrivKeySize) {
    crypto::Wipe(minerKey.data(), minerKey.size());
    return Error::New("payout: minerKey must be 32 bytes");
  }
  // From here on the sweeper owns the key and wipes it; a refused one is
  // wiped by this guard.
  auto sweeper = std::unique_ptr<PayoutSweeper>(new PayoutSweeper(bc, pool, std::move(announce), std::move(minerKey),
                                                                  std::move(destAddr), threshold, feeAtoms, interval));
  // Each early return below destroys `sweeper`, whose destructor wipes the key.
  if (sweeper->destAddr_.empty()) return Error::New("payout: destAddr must be set");
  if (threshold <= 0) return Error::New("payout: threshold must be positive");
  if (auto h = decodeP2PKHAddress(sweeper->destAddr_); !h.ok()) return Wrapf(h.error(), "payout: invalid destAddr");
  return sweeper;
}

void PayoutSweeper::Start() {
  util::MutexLock lock(mu_);
  // Returns while a task runs. Otherwise a fresh Background replaces the previous, already stopped
  // one, so restarting after Stop works.
  if (bg_ && bg_->Running()) return;
  bg_ = std::make_unique<util::Background>();
  bg_->Start();
  util::Logf("[payout] sweeper started: dest={} threshold={} atoms ({:.2f} QVAN) interval={}", destAddr_, threshold_,
             static_cast<double>(threshold_) / kAtomsPerCoin, config::FormatDuration(interval_));
  util::Background* bg = bg_.get();
  // The thread uses the raw `bg` it was given rather than bg_, which may only be read under mu_.
  bg->Go([this, bg] {
    // Waits before the first check, and ends the loop when WaitFor returns false.
    while (bg->WaitFor(interval_)) {
      if (Error e = checkAndSweep()) util::Logf("[payout] error: {}", e);
    }
    util::LogLine("[payout] sweeper stopped");
  });
}

void PayoutSweeper::Stop() {
  util::MutexLock lock(mu_);
  if (bg_) bg_->Stop();
}

bool PayoutSweeper::Running() const {
  util::MutexLock lock(mu_);
  return bg_ && bg_->Running();
}

Error PayoutSweeper::checkAndSweep() {
  // Recomputed on every check; the key never changes, so the result is the same each time.
  auto pub = crypto::PubKeyFromPrivKey(minerKey_);
  if (!pub.ok()) return Wrapf(pub.error(), "derive pubkey");
  // The height first: a block connected after it can only make outputs
  // disappear, which validation below then refuses.
  const uint64_t nextHeight = bc_.BestHeight() + 1;
  auto all = bc_.UTXOSet().GetUTXOsByAddress(crypto::Hash160(*pub));
  if (!all.ok()) return Wrapf(all.error(), "get utxos");

  std::vector<chain::UTXO> utxos;
  int64_t total = 0;
  for (chain::UTXO& u : *all) {
    // Stops at kMaxSweepInputs so one sweep stays small. Outputs left out are swept once this
    // sweep is mined and they remain.
    if (utxos.size() == kMaxSweepInputs) break;
    if (!spendableAt(u, nextHeight)) continue;
    int64_t sum = 0;
    // Non-positive values and additions that would overflow are skipped rather than failing the
    // whole sweep.
    if (u.Value <= 0 || __builtin_add_overflow(total, u.Value, &sum)) continue;  // never in a valid chain
    total = sum;
    utxos.push_back(std::move(u));
  }
  // Below threshold is not an error; the next interval checks again.
  if (total < threshold_) return {};
  // This compares against the network fee only; buildSweepTx also subtracts the administration fee
  // and fails if too little is left.
  if (feeAtoms_ >= total) return Errorf("balance {} <= fee {}, cannot sweep", total, feeAtoms_);

  auto tx = buildSweepTx(utxos, *pub);
  if (!tx.ok()) return Wrapf(tx.error(), "build tx");
  // Validated against the same height that was used to select mature outputs, so it is checked
  // against the chain's own rules.
  if (Error e = chain::ValidateTx(*tx, bc_.UTXOSet(), nextHeight, bc_.Params())) return Wrapf(e, "validate tx");
  auto ref = std::make_shared<const Transaction>(std::move(*tx));
  // Until the sweep is mined, each later check rebuilds the same transaction and fails here, which
  // the loop logs as an error.
  if (Error e = pool_.Add(ref, feeAtoms_)) return Wrapf(e, "mempool reject");
  if (announce_) announce_(ref);
  util::Logf("[payout] swept {:.8f} QVAN (fee {:.8f}) → {}  tx={}", static_cast<double>(total - feeAtoms_) / kAtomsPerCoin,
             static_cast<double>(feeAtoms_) / kAtomsPerCoin, destAddr_, util::Hex(ref->TxID()));
  return {};
}

Result<Transaction> PayoutSweeper::buildSweepTx(const std::vector<chain::UTXO>& utxos, util::ByteSpan pubKey) const {
  auto dest = decodeP2PKHAddress(destAddr_);
  if (!dest.ok()) return dest.error();

  Transaction tx;
  tx.Version = 1;
  tx.LockTime = 0;
  int64_t total = 0;
  for (const chain::UTXO& u : utxos) {
    // Each input starts with an empty script signature, which the signing loop fills in below.
    tx.Inputs.push_back(TxInput{{u.TxID, u.Index}, {}, 0xffffffff, {}});
    if (__builtin_add_overflow(total, u.Value, &total)) return Error::New("input total overflows");
  }

  const chain::ChainParams& params = bc_.Params();
  const util::Bytes adminScript = params.AdminScript();
  // A network without an administration script pays no administration fee and gets no second
  // output.
  const int64_t adminFee = adminScript.empty() ? 0 : params.AdminFeeAtoms;
  // Example: a total of 1,000,000 atoms, a fee of 10,000 and an administration fee of 5,000 pay
  // 985,000 to the destination. Any destination value below 1 atom is refused.
  const int64_t destValue = total - feeAtoms_ - adminFee;
  if (destValue < 1)
    return Errorf("balance {} insufficient to cover network fee {} + admin fee {}", total, feeAtoms_, adminFee);
  tx.Outputs.push_back(TxOutput{destValue, script::P2PKHScript(*dest)});
  if (!adminScript.empty()) tx.Outputs.push_back(TxOutput{adminFee, adminScript});

  // The digest of each input covers the spent script in that input's place
  // and no other input's script, so each input is signed on its own.
  const util::Bytes spent = script::P2PKHScript(crypto::Hash160(pubKey));
  for (size_t i = 0; i < tx.Inputs.size(); ++i) {
    const util::Hash digest = script::CalcSigHash(tx, i, spent, params.Net);
    auto sig = crypto::Sign(minerKey_, digest);
    if (!sig.ok()) return Wrapf(sig.error(), "sign input {}", i);
    sig->push_back(0x01);  // hash type: all
    tx.Inputs[i].ScriptSig = script::BuildP2PKHScriptSig(*sig, pubKey);
  }
  return tx;
}

}  // namespace qvan::mining
