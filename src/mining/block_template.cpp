/*
 * Assembles the next block to mine. It reads the tip once and derives height, bits and subsidy
 * from it. It walks the pool's candidates in fee order, keeping those whose fee the UTXO set alone
 * can work out and that fit the weight budget. It then builds the coinbase, with an optional
 * administration output and the witness commitment, fills the header, and waits while the
 * timestamp would be too far ahead of the clock.
 */
#include "mining/block_template.h"

#include <chrono>
#include <ctime>
#include <thread>

#include "chain/params.h"
#include "chain/validation.h"
#include "primitives/coinbase.h"
#include "primitives/merkle.h"

namespace qvan::mining {

using primitives::Transaction;
using primitives::TransactionRef;

// Now is std::time; SleepOneSecond always returns true, so this clock never cancels a template.
TemplateClock TemplateClock::System() {
  return {[] { return static_cast<int64_t>(std::time(nullptr)); },
          [] {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            return true;
          }};
}

// Inputs are priced from the UTXO set only, so a transaction spending a pool parent returns the
// error.
Result<int64_t> calcTxFee(const Transaction& tx, const chain::UTXOSet& utxoSet) {
  int64_t in = 0;
  for (const auto& input : tx.Inputs) {
    auto utxo = utxoSet.Get(input.PreviousOutput);
    if (!utxo)
      return util::Errorf("UTXO not found: {}:{}", util::Hex(input.PreviousOutput.TxID), input.PreviousOutput.Index);
    in += utxo->Value;
  }
  int64_t out = 0;
  for (const auto& output : tx.Outputs) out += output.Value;
  return in - out;
}

Result<std::shared_ptr<BlockTemplate>> NewBlockTemplate(const chain::Blockchain* bc, const mempool::TxPool& pool,
                                                        const Bytes& coinbaseScript, uint64_t extraNonce,
                                                        const TemplateOptions& options) {
  if (bc == nullptr) return util::Error::New("blockchain is nil");
  if (coinbaseScript.empty()) return util::Error::New("coinbase script is empty");
  const chain::ChainParams& params = bc->Params();

  // One read of the tip: its hash and height belong to this header.
  const primitives::BlockHeader tip = bc->BestHeader();
  const util::Hash tipHash = tip.Hash();
  const uint64_t height = tip.Height + 1;

  auto bits = bc->CalcNextBits();
  if (!bits.ok()) return util::Wrapf(bits.error(), "calc next bits");
  const int64_t subsidy = chain::CalcBlockSubsidy(height, params);

  // Candidates in the pool's order; a child of a pool parent has an input
  // the UTXO set lacks and fails calcTxFee.
  const std::vector<TransactionRef> candidates = pool.GetSorted(maxBlockTxs);
  // With MaxBlockWeight 4,000,000 the budget is 3,996,000; a MaxBlockWeight of 0 or less turns the
  // weight limit off through hasBudget.
  const int64_t budget = params.MaxBlockWeight - kCoinbaseWeightReserve;
  const bool hasBudget = params.MaxBlockWeight > 0;
  std::vector<TransactionRef> txs;
  txs.reserve(candidates.size() + 1);
  // Slot 0 is held for the coinbase so it comes first in the Merkle and witness roots.
  txs.push_back(nullptr);  // the coinbase, below
  int64_t fees = 0, weight = 0;
  for (const TransactionRef& tx : candidates) {
    if (options.Skip && options.Skip(tx->TxID())) continue;
    auto fee = calcTxFee(*tx, bc->UTXOSet());
    if (!fee.ok() || *fee < 0) continue;
    if (hasBudget) {
      const int64_t w = tx->Weight();
      // Skipping instead of stopping lets lighter candidates still fit: with a budget of 10000 and
      // 9000 used, a 2000-weight candidate is passed over and a 500-weight one is taken.
      if (weight + w > budget) continue;
      weight += w;
    }
    txs.push_back(tx);
    fees += *fee;
  }

  const int64_t coinbaseValue = subsidy + fees;
  Transaction coinbase = primitives::NewCoinbaseTx(height, coinbaseValue, coinbaseScript, extraNonce);
  const Bytes adminScript = params.AdminScript();
  // With a coinbase value of 5000 and a fee of 1000, the miner output drops to 4000 and the 1000
  // output is inserted before it as output 0.
  if (!adminScript.empty() && params.AdminFeeAtoms < coinbaseValue) {
    coinbase.Outputs[0].Value = coinbaseValue - params.AdminFeeAtoms;
    coinbase.Outputs.insert(coinbase.Outputs.begin(), primitives::TxOutput{params.AdminFeeAtoms, adminScript});
  }
  // The witness root counts the coinbase as zeros, so the commitment can be
  // computed before the coinbase carries it.
  txs[0] = std::make_shared<const Transaction>(coinbase);
  const util::Hash commitment = primitives::ComputeWitnessCommitment(txs);
  coinbase.Outputs.push_back(primitives::TxOutput{0, primitives::BuildWitnessCommitmentScript(commitment)});
  // Rebuilt with the commitment output, so the Merkle root below covers the final coinbase.
  txs[0] = std::make_shared<const Transaction>(std::move(coinbase));

  auto tmpl = std::make_shared<BlockTemplate>();
  primitives::BlockHeader& h = tmpl->Header;
  h.Version = 1;
  h.PreviousHash = tipHash;
  h.MerkleRoot = primitives::CalcMerkleRoot(txs);
  h.Bits = *bits;
  h.Height = height;
  h.Nonce = 0;
  h.Timestamp = options.Clock.Now();
  // The header time is kept strictly after the tip's.
  if (tip.Timestamp >= h.Timestamp) h.Timestamp = tip.Timestamp + 1;
  // Hold back until the header would no longer be too far in the future.
  while (h.Timestamp > options.Clock.Now() + chain::MaxFutureTimestamp)
    if (!options.Clock.SleepOneSecond()) return util::Error::New("template cancelled");

  tmpl->Txs = std::move(txs);
  tmpl->CoinbaseValue = coinbaseValue;
  tmpl->Height = height;
  tmpl->Bits = *bits;
  return tmpl;
}

}  // namespace qvan::mining
