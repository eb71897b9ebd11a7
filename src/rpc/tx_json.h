// The JSON forms that several methods share: a transaction, a header's
// members, amounts in coins and the difficulty figure.
#pragma once

#include <gmpxx.h>

#include <cstdint>

#include "chain/blockchain.h"
#include "primitives/block.h"
#include "rpc/reply.h"

namespace qvan::rpc {

inline constexpr double kAtomsPerCoin = 100000000.0;

// Atoms as coins, a floating-point number (5000000000 -> 50).
inline double Coins(int64_t atoms) { return static_cast<double>(atoms) / kAtomsPerCoin; }

// "txid", "version", "vin", "vout", "locktime", "size" (full encoding); a
// coinbase's first input carries "coinbase" instead of "scriptsig".
json txToJSON(const primitives::Transaction& tx);

// The double nearest to `v` (GMP's own conversion truncates).
double BigToDouble(const mpz_class& v);

// The reference target (bits 0x207fffff) over the target of `bits`; 0 for a
// zero target or one too small to show as a double.
double bitsToFloat64(uint32_t bits);

// The members blocks and headers share: "hash" (as asked for), "height",
// "version", "previousblockhash", "merkleroot", "time", "bits" (%08x),
// "nonce", "difficulty", and "nextblockhash" when the main chain has a
// block at the next height.
json headerJSON(const chain::Blockchain& bc, const util::Hash& hash, const primitives::BlockHeader& h);

}  // namespace qvan::rpc
