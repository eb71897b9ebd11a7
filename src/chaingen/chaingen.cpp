/*
 * Generates chains of signed, mined blocks from a seeded random generator, keeping a wallet of
 * spendable coins paid to its key ring. Each generated block is recorded with its header and a
 * diff of the coins it created and spent. This lets the wallet move to any recorded block by
 * undoing diffs back to the common ancestor and replaying diffs forward. Next moves the wallet to
 * the parent, picks coins, builds and signs the transactions and coinbase, seals and mines the
 * block, then records its diff and moves the wallet onto it. Extend chains Next calls, each built
 * on the block just made.
 */
#include "chaingen/chaingen.h"

#include <cstdlib>
#include <set>

#include "consensus/pow.h"
#include "primitives/coinbase.h"
#include "primitives/merkle.h"

namespace qvan::chaingen {

using primitives::Transaction;
using primitives::TxInput;
using primitives::TxOutput;

namespace {

// Same value as chain::CoinbaseMaturity; younger coinbase coins are not picked.
constexpr uint64_t kCoinbaseMaturity = 100;
// Outputs above this value are split in two, so the number of coins grows.
constexpr int64_t kSplitAbove = 2'000'000;

// Recognizes the output Seal appends, so sealing a block again replaces its commitment instead of
// adding a second one.
bool isCommitmentScript(const Bytes& s) {
  return s.size() >= 38 && s[0] == 0x6a && s[1] == 0x24 &&
         std::equal(primitives::kWitnessCommitmentMagic.begin(), primitives::kWitnessCommitmentMagic.end(),
                    s.begin() + 2);
}

}  // namespace

ChainGen::ChainGen(chain::ChainParams params, Options opts)
    : params_(std::move(params)),
      opts_(opts),
      keys_(opts.seed, opts.keys),
      adminScript_(params_.AdminScript()),
      rng_(opts.seed),
      genesis_(chain::GenesisBlock(params_)) {
  // The wallet starts at genesis, whose diff is empty, so the genesis coinbase never becomes one
  // of the wallet's coins.
  walletAt_ = genesis_.Header.Hash();
  blocks_[walletAt_] = Entry{genesis_.Header, {}};
}

const ChainGen::Entry& ChainGen::entry(const util::Hash& h) const {
  auto it = blocks_.find(h);
  if (it == blocks_.end()) std::abort();  // building on a block the generator never made
  return it->second;
}

void ChainGen::moveWallet(const util::Hash& to) {
  std::vector<util::Hash> undo, redo;
  util::Hash a = walletAt_, b = to;
  // Steps back whichever side is higher, and `a` when the heights are equal, until both meet at
  // the common ancestor. Example: `a` at height 5 and `b` at 4 on a branch forking at 3: undo 5
  // and 4, redo 4.
  while (a != b) {
    const BlockHeader& ha = entry(a).header;
    const BlockHeader& hb = entry(b).header;
    if (ha.Height >= hb.Height) {
      undo.push_back(a);
      a = ha.PreviousHash;
    } else {
      redo.push_back(b);
      b = hb.PreviousHash;
    }
  }
  // Undo goes newest first; each block's created coins are removed, then its spent coins are
  // restored.
  for (const util::Hash& h : undo) {
    const Diff& d = entry(h).diff;
    for (const auto& c : d.created) wallet_.erase(c.first);
    for (const auto& c : d.spent) wallet_.insert(c);
  }
  // Redo goes oldest first; each block's spent coins are removed, then its created coins are
  // added.
  for (auto it = redo.rbegin(); it != redo.rend(); ++it) {
    const Diff& d = entry(*it).diff;
    for (const auto& c : d.spent) wallet_.erase(c.first);
    for (const auto& c : d.created) wallet_.insert(c);
  }
  walletAt_ = to;
}

Prevout ChainGen::randomPayee() {
  Prevout p;
  p.key = static_cast<uint32_t>(rng_() % keys_.size());
  p.kind = static_cast<SpendKind>(rng_() % kSpendKinds);
  return p;
}

uint32_t ChainGen::RequiredBits(const BlockHeader& parent, int64_t timestamp) const {
  const uint64_t height = parent.Height + 1;
  // Heights up to 60 always use the limit bits.
  if (params_.PowNoRetargeting || height <= 60) return params_.PowLimitBits;
  if (params_.AllowMinDifficultyBlocks && timestamp > parent.Timestamp + 2 * params_.BlockTime)
    return params_.PowLimitBits;
  // Here the height is above 60, so the parent is at 60 or more and the window always fills to 61
  // headers. They are put oldest first for the LWMA.
  std::vector<BlockHeader> window{parent};
  while (window.size() < 61 && window.back().Height > 0) window.push_back(entry(window.back().PreviousHash).header);
  std::reverse(window.begin(), window.end());
  return consensus::NextRequiredBitsLWMA(window, params_.BlockTime, params_.PowLimitBits);
}

void ChainGen::Mine(BlockHeader& header) {
  const std::atomic<bool> never{false};
  if (!consensus::MineBlock(never, header)) std::abort();  // no nonce meets the bits
}

void ChainGen::Seal(Block& block) {
  // Works on a copy because block transactions are shared and const.
  Transaction coinbase = *block.Txs[0];
  if (coinbase.Outputs.empty() || !isCommitmentScript(coinbase.Outputs.back().ScriptPubKey))
    coinbase.Outputs.push_back(TxOutput{0, {}});
  block.Txs[0] = std::make_shared<const Transaction>(coinbase);  // commitment does not cover the coinbase
  // Only the last output's script changes, so the coinbase keeps the shape the commitment was
  // computed against.
  coinbase.Outputs.back().ScriptPubKey =
      primitives::BuildWitnessCommitmentScript(primitives::ComputeWitnessCommitment(block.Txs));
  block.Txs[0] = std::make_shared<const Transaction>(std::move(coinbase));
  // The Merkle root is taken after the commitment is written, because the coinbase's id changes
  // with it. Mining comes last, as it needs the final root.
  block.Header.MerkleRoot = primitives::CalcMerkleRoot(block.Txs);
  Mine(block.Header);
}

Block ChainGen::Next(const util::Hash& parentHash, const BlockSpec& spec) {
  const BlockHeader parent = entry(parentHash).header;
  // The wallet must hold the parent chain's coins before any are picked.
  moveWallet(parentHash);
  const uint64_t height = parent.Height + 1;
  const int64_t fee = opts_.fee;
  const int64_t adminFee = adminScript_.empty() ? 0 : params_.AdminFeeAtoms;

  // Coins to spend, oldest first (or at random): one per transaction, two
  // for every fourth.
  const size_t want = spec.txs.value_or(opts_.txs);
  std::vector<std::pair<uint64_t, Coin>> coins;
  auto spendable = [&](const Coin& c) {
    // A coin must exceed the fee plus the admin fee, so every transaction pays out at least one
    // atom.
    return !(c.coinbase && height - c.height < kCoinbaseMaturity) && c.prevout.value > fee + adminFee;
  };
  if (opts_.randomSpends) {
    std::set<uint64_t> taken;
    // Allows up to 64 draws per wanted coin. Each draw takes the first wallet entry at or after a
    // random order number. The `nextOrder_ > 0` test keeps the modulo off zero.
    for (size_t tries = 0; coins.size() < want + want / 4 && tries < 64 * (want + want / 4) && nextOrder_ > 0; ++tries) {
      auto it = wallet_.lower_bound(rng_() % nextOrder_);
      if (it != wallet_.end() && spendable(it->second) && taken.insert(it->first).second) coins.push_back(*it);
    }
  } else {
    // Wallet keys are order numbers, so this takes the oldest spendable coins first.
    for (const auto& kv : wallet_) {
      if (coins.size() == want + want / 4) break;
      if (spendable(kv.second)) coins.push_back(kv);
    }
  }

  // Outputs that pay the key ring, to become coins once the block is final.
  struct Payout {
    size_t tx;
    uint32_t index;
    Prevout prevout;
  };
  std::vector<Payout> payouts;
  auto pay = [&](Transaction& tx, size_t txIndex, int64_t value) {
    Prevout p = randomPayee();
    p.value = value;
    payouts.push_back({txIndex, static_cast<uint32_t>(tx.Outputs.size()), p});
    tx.Outputs.push_back(TxOutput{value, keys_.at(p.key).Script(p.kind)});
  };

  Diff diff;
  Block block;
  block.Txs.push_back(nullptr);  // the coinbase, below
  for (size_t next = 0; next < coins.size();) {
    // The transactions at block index 4, 8 and so on take two coins whenever at least two remain.
    const size_t take = block.Txs.size() % 4 == 0 && next + 1 < coins.size() ? 2 : 1;
    Transaction tx;
    tx.Version = 2;
    int64_t in = 0;
    std::vector<Prevout> spent;
    for (size_t k = 0; k < take; ++k, ++next) {
      const auto& [order, coin] = coins[next];
      // A sequence of all ones has the disable bit set, so no relative lock applies.
      tx.Inputs.push_back(TxInput{coin.op, {}, 0xffffffff, {}});
      spent.push_back(coin.prevout);
      in += coin.prevout.value;
      diff.spent.push_back(coins[next]);
    }
    // Example: two coins of 3,000,000 with a fee of 1,000 and no admin fee give 5,999,000. That is
    // above kSplitAbove, so it is paid as two outputs of 2,999,500.
    const int64_t out = in - fee - adminFee;
    if (out > kSplitAbove) {
      pay(tx, block.Txs.size(), out / 2);
      pay(tx, block.Txs.size(), out - out / 2);
    } else {
      pay(tx, block.Txs.size(), out);
    }
    if (adminFee > 0) tx.Outputs.push_back(TxOutput{adminFee, adminScript_});
    if (util::Error e = SignInputs(tx, spent, keys_, params_.Net, rng_)) std::abort();
    block.Txs.push_back(std::make_shared<const Transaction>(std::move(tx)));
  }

  // The coinbase: the admin fee, subsidy and fees split over its payees,
  // then the witness commitment (added by Seal).
  int64_t reward = chain::CalcBlockSubsidy(height, params_) + fee * static_cast<int64_t>(block.Txs.size() - 1);
  Transaction coinbase = primitives::NewCoinbaseTx(height, 0, {}, extraNonce_++);
  coinbase.Outputs.clear();
  if (adminFee > 0) {
    coinbase.Outputs.push_back(TxOutput{adminFee, adminScript_});
    reward -= adminFee;
  }
  const int64_t n =
      static_cast<int64_t>(std::max<size_t>(1, spec.coinbaseOutputs ? spec.coinbaseOutputs : opts_.coinbaseOutputs));
  for (int64_t i = 0; i < n && reward > 0; ++i) {
    // Example: a reward of 100 over n = 3 pays 33, then 33, then the remaining 34.
    const int64_t v = i + 1 == n ? reward : std::max<int64_t>(1, reward / (n - i));
    pay(coinbase, 0, v);
    reward -= v;
  }
  block.Txs[0] = std::make_shared<const Transaction>(std::move(coinbase));

  block.Header.Version = 1;
  block.Header.PreviousHash = parentHash;
  block.Header.Height = height;
  // With a positive spacing, each timestamp exceeds the parent's, as ValidateBlockHeader requires.
  block.Header.Timestamp = parent.Timestamp + (spec.spacing ? spec.spacing : params_.BlockTime);
  block.Header.Bits = spec.bits.value_or(RequiredBits(parent, block.Header.Timestamp));
  Seal(block);

  // The new coins, known only now that the coinbase is final.
  std::vector<util::Hash> txids;
  // Ids are taken after Seal, because writing the commitment changed the coinbase's id.
  for (const auto& tx : block.Txs) txids.push_back(tx->TxID());
  for (const Payout& p : payouts)
    diff.created.push_back({nextOrder_++, Coin{{txids[p.tx], p.index}, p.prevout, height, p.tx == 0}});

  const util::Hash hash = block.Header.Hash();
  // Recorded before moveWallet, which looks up this entry's diff.
  blocks_[hash] = Entry{block.Header, std::move(diff)};
  moveWallet(hash);
  return block;
}

std::vector<Block> ChainGen::Extend(const util::Hash& parent, size_t count, const BlockSpec& spec) {
  std::vector<Block> out;
  util::Hash at = parent;
  for (size_t i = 0; i < count; ++i) {
    out.push_back(Next(at, spec));
    at = out.back().Header.Hash();
  }
  return out;
}

}  // namespace qvan::chaingen
