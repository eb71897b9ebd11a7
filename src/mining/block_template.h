// Block templates: the next block the node's own miners work on, built from
// the chain's tip and the transaction pool. A template lacks only its nonce.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "chain/blockchain.h"
#include "chain/utxo_set.h"
#include "mempool/txpool.h"
#include "primitives/block.h"
#include "util/result.h"

namespace qvan::mining {

using util::Bytes;
using util::Error;
using util::Result;

// Most pool transactions examined per template.
inline constexpr size_t maxBlockTxs = 2000;
// Weight units kept free for the coinbase.
inline constexpr int64_t kCoinbaseWeightReserve = 4000;

struct BlockTemplate {
  primitives::BlockHeader Header;              // complete; Nonce 0
  std::vector<primitives::TransactionRef> Txs;  // coinbase first; the others are the pool's own objects
  int64_t CoinbaseValue = 0;                    // subsidy + fees, before the administration fee is split off
  uint64_t Height = 0;                          // tip height + 1
  uint32_t Bits = 0;                            // == Header.Bits

  primitives::Block ToBlock() const { return primitives::Block{Header, Txs}; }
};

// The clock a template reads; tests replace it.
struct TemplateClock {
  std::function<int64_t()> Now;  // Unix seconds
  // Sleeps a second; false when the caller gives up instead (the miner
  // stopping), which ends NewBlockTemplate with "template cancelled".
  std::function<bool()> SleepOneSecond;
  static TemplateClock System();
};

struct TemplateOptions {
  // Pool transactions for which this returns true are left out (the miner's
  // list of transactions that made a block fail). May be empty.
  std::function<bool(const util::Hash& txid)> Skip;
  TemplateClock Clock = TemplateClock::System();
};

// Builds the block on top of the tip (read once; a tip that moves meanwhile
// does not affect the template): the pool's best transactions (at most
// maxBlockTxs) whose fee the UTXO set alone can work out and is not
// negative, within MaxBlockWeight - 4000 weight units (a candidate that does
// not fit is skipped and lighter ones after it may still be taken); a
// coinbase paying subsidy + fees to `coinbaseScript` with `extraNonce` in its
// unlocking script, preceded by the administration fee output when the
// network has one and the fee is below the coinbase value, and followed by
// the witness commitment. The header time is the clock's, or the tip's + 1
// when that is not earlier; while it is more than MaxFutureTimestamp ahead
// of the clock the call sleeps a second at a time. Does not validate the
// block. Errors: "blockchain is nil", "coinbase script is empty", "calc next
// bits: %w", "template cancelled". Safe from any thread; the chain and the pool lock for
// themselves.
Result<std::shared_ptr<BlockTemplate>> NewBlockTemplate(const chain::Blockchain* bc, const mempool::TxPool& pool,
                                                        const Bytes& coinbaseScript, uint64_t extraNonce,
                                                        const TemplateOptions& options = {});

// Sum of the values `tx` spends (from the UTXO set only) minus the sum of
// its outputs; may be negative. Error: "UTXO not found: %x:%d" for the first
// input whose output is not in the set.
Result<int64_t> calcTxFee(const primitives::Transaction& tx, const chain::UTXOSet& utxoSet);

}  // namespace qvan::mining
