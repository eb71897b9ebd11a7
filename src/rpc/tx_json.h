// The JSON forms that several methods share: a transaction, a block or a
// header, amounts in coins and the difficulty figure. Transactions and blocks
// are written straight into the response text (util::JSONStream), in the
// same bytes a built tree would give, members sorted by name.
#pragma once

#include <gmpxx.h>

#include <cstdint>

#include "chain/blockchain.h"
#include "primitives/block.h"
#include "primitives/block_view.h"
#include "rpc/reply.h"
#include "util/json_writer.h"

namespace qvan::rpc {

inline constexpr double kAtomsPerCoin = 100000000.0;

// Atoms as coins, a floating-point number (5000000000 -> 50).
inline double Coins(int64_t atoms) { return static_cast<double>(atoms) / kAtomsPerCoin; }

// The transaction object: "txid", "version", "vin", "vout", "locktime",
// "size" (full encoding), and "blockhash" when `blockHash` is given. Each
// input has "txid", "vout", "scriptsig", "sequence", except that a
// coinbase's first input carries "coinbase" instead of "scriptsig"; each
// output has "value" (coins), "n", "scriptpubkey". Witness data is not shown.
void writeTxJSON(util::JSONStream& w, const primitives::Transaction& tx, const util::Hash* blockHash = nullptr);
// The same object for a transaction read in place.
void writeTxJSON(util::JSONStream& w, const primitives::TxView& tx);

// What a block object lists under "tx".
enum class TxDetail { ids, objects };

// The header object: "hash" (as asked for), "height", "version",
// "previousblockhash", "merkleroot", "time", "bits" (%08x), "nonce",
// "difficulty", and "nextblockhash" when the main chain has a block at the
// next height. With `block`, the block object: those members plus "ntx",
// "size" (full encoding) and "tx" (ids or transaction objects, in block
// order).
void writeHeaderJSON(util::JSONStream& w, const chain::Blockchain& bc, const util::Hash& hash,
                     const primitives::BlockHeader& h, const primitives::BlockView* block = nullptr,
                     TxDetail detail = TxDetail::ids);

// The double nearest to `v` (GMP's own conversion truncates).
double BigToDouble(const mpz_class& v);

// The reference target (bits 0x207fffff) over the target of `bits`; 0 for a
// zero target or one too small to show as a double.
double bitsToFloat64(uint32_t bits);

}  // namespace qvan::rpc
