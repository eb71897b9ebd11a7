// The consensus rules a block header, a block or a transaction must meet
// beyond its encoding. The checks that need the chain's history (the
// required bits and the median time past) are made by block processing
// before it calls ValidateBlock.
//
// Every function returns the first failed rule as an error with a fixed
// message; nothing is logged and nothing is written. They hold no state and
// are safe from any thread; reads of the UTXO set go to the store, so a
// block connected meanwhile may or may not be seen (ValidateBlock runs under
// the chain's write lock, where that cannot happen).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "chain/params.h"
#include "chain/utxo_set.h"
#include "primitives/block.h"

namespace qvan::chain {

// A header's timestamp may be at most this many seconds ahead of the clock.
inline constexpr int64_t MaxFutureTimestamp = 7200;
// A coinbase output is spendable this many blocks after its block, or later.
inline constexpr uint64_t CoinbaseMaturity = 100;
// Sequence bits of the relative lock: bit 31 disables it, bit 22 marks a
// time-based lock (not enforced), the low 16 bits count blocks.
inline constexpr uint32_t SequenceLockDisableFlag = 1u << 31;
inline constexpr uint32_t SequenceLockTypeFlag = 1u << 22;
inline constexpr uint32_t SequenceLockMask = 0xffff;

// True when some output pays at least `minValue` to exactly `script`.
bool hasOutputToScript(const std::vector<primitives::TxOutput>& outputs, util::ByteSpan script, int64_t minValue);

// Proof of work against the header's own bits, then (above height 0) the
// link to `prevHeader`, the height, and the timestamp: at most `now` +
// MaxFutureTimestamp and strictly after the previous header's. `prevHeader`
// may be null only for height 0. Errors: "block hash %x does not meet
// difficulty target (bits: %08x)", "genesis block must have zero previous
// hash", "previous header required for non-genesis block", "invalid block
// height: expected %d, got %d", "block previous hash mismatch: expected %x,
// got %x", "block timestamp %d is too far in the future (now: %d)", "block
// timestamp %d is not greater than previous block timestamp %d".
Error ValidateBlockHeader(const primitives::BlockHeader& header, const primitives::BlockHeader* prevHeader,
                          const ChainParams& params, int64_t now);
// The same against the local clock.
Error ValidateBlockHeader(const primitives::BlockHeader& header, const primitives::BlockHeader* prevHeader,
                          const ChainParams& params);

// The rules that tie a block's body to its header and need neither the
// chain nor the UTXO set: "block has no transactions", "block weight %d
// exceeds maximum %d", "first transaction is not a coinbase", "transaction
// %d is a coinbase but is not the first transaction", "merkle root
// mismatch: header has %x, computed %x", "merkle tree is mutated (a
// repeated transaction leaves the root unchanged)", and above height 0
// "coinbase missing required witness commitment output", "witness
// commitment mismatch: got %x, want %x". A body that fails them may be a
// damaged or forged copy of a valid block with the same header, so such a
// failure says nothing about the header. On success `txids` (when given)
// receives the transaction ids in block order.
Error CheckBlockBody(const primitives::Block& block, const ChainParams& params,
                     std::vector<util::Hash>* txids = nullptr);

// Every rule of a block against the UTXO set as it stands before the block:
// header ("invalid block header: %w"), "block has no transactions", "block
// weight %d exceeds maximum %d", "first transaction is not a coinbase",
// "transaction %d is a coinbase but is not the first transaction", "merkle
// root mismatch: header has %x, computed %x", "merkle tree is mutated
// (...)", "coinbase missing required witness commitment output", "witness
// commitment mismatch: got %x, want %x", "coinbase missing required admin
// fee output of %d atoms to %s",
// "transaction %x double-spends output within block", "invalid transaction
// %x: %w" (ValidateTx at the block's height), "coinbase output %d has
// negative value %d", "coinbase output value overflow", "coinbase output %d
// exceeds maximum reward %d at height %d".
//
// When `spent` is given and the block is valid, it receives every output
// the block spends, in spending order (transactions in block order, inputs
// in order, the coinbase skipped), exactly as read from the set: the undo
// record and the filter's spent scripts are built from it without reading
// the set again. Each spent output is read once.
//
// The script checks run on every core while the other rules are checked.
// When every other rule has passed, `whileScriptsRun` (when given) is
// called on the calling thread before the scripts' verdict is awaited, with
// *spent already filled: the caller may prepare its writes there and use
// them only if no error is returned.
Error ValidateBlock(const primitives::Block& block, const primitives::BlockHeader* prevHeader, const UTXOSet& utxo,
                    const ChainParams& params, std::vector<spentUTXO>* spent = nullptr,
                    const std::function<void()>& whileScriptsRun = {});
// The same with the header's clock test made against `now`.
Error ValidateBlockAt(const primitives::Block& block, const primitives::BlockHeader* prevHeader, const UTXOSet& utxo,
                      const ChainParams& params, int64_t now, std::vector<spentUTXO>* spent = nullptr,
                      const std::function<void()>& whileScriptsRun = {});

// The rules ValidateBlock checks after the header and CheckBlockBody, for a
// block that passed both: the coinbase's administration fee output and
// every transaction against the UTXO set, with the reward. `txids` are the
// block's transaction ids in order (from CheckBlockBody). `spent` and
// `whileScriptsRun` as for ValidateBlock.
Error ValidateBlockContents(const primitives::Block& block, const std::vector<util::Hash>& txids, const UTXOSet& utxo,
                            const ChainParams& params, std::vector<spentUTXO>* spent = nullptr,
                            const std::function<void()>& whileScriptsRun = {});

// Every rule of a non-coinbase transaction that would sit in a block at
// `height`: "transaction has no inputs", "transaction has no outputs",
// "output %d has non-positive value %d", "output value overflow",
// "transaction missing required admin fee output of %d atoms to %s",
// "input %d spends output %x:%d already spent by input %d", "input %d
// references non-existent UTXO %x:%d", "input %d spends immature coinbase
// output (height %d, current %d)", "input %d: BIP-68 relative timelock not
// satisfied: prevout confirmed at height %d, needs %d confirmations, current
// height %d", "input value overflow", "input %d script failure: %w", "input
// value %d less than output value %d". A fee of zero passes.
Error ValidateTx(const primitives::Transaction& tx, const UTXOSet& utxo, uint64_t height, const ChainParams& params);

}  // namespace qvan::chain
