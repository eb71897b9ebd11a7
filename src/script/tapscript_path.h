// The taproot script path: a spender reveals one leaf script of the
// output's script tree, proves with a control block that the output key
// commits to that leaf, and supplies the initial stack on which the leaf
// script must succeed (tapscript.h).
//
// Witness of n >= 2 items: items 0..n-3 the initial stack (item 0 at the
// bottom), item n-2 the leaf script, item n-1 the control block. An annex
// (a last item starting with 0x50) is refused, and only leaf version 0xC0
// exists.
//
// Pure functions of their arguments; safe from any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "script/sighash.h"
#include "util/error.h"
#include "util/result.h"

namespace qvan::script {

inline constexpr uint8_t TapLeafVersion = 0xc0;
inline constexpr size_t tapCtrlBlockMinLen = 33;
inline constexpr size_t tapCtrlBlockMaxPathLen = 128;

// A parsed control block: 33 + 32·m bytes.
struct controlBlock {
  uint8_t LeafVersion = 0;   // first byte AND 0xFE
  bool OutputParity = false;  // bit 0 of the first byte: the output key's Y is odd
  Hash InternalKey{};         // x-only internal key
  std::vector<Hash> MerklePath;  // from the leaf's sibling upwards
};

// Verifies input inputIdx of tx, which spends the taproot output
// `scriptPubKey`, by its script path. txdata must be built from tx.
// Errors: "P2TR: annex is not supported", the errors of parseControlBlock
// unchanged, "P2TR: unsupported leaf version 0x%02x", "P2TR: malformed
// scriptPubKey", the errors of verifyTaprootCommitment unchanged, and those
// of the leaf script's execution.
util::Error executeP2TRScriptPath(ByteSpan scriptPubKey, const Transaction& tx, size_t inputIdx,
                                  const PrecomputedTxData& txdata, uint32_t chainID);

// Splits a control block. Errors: "tapscript: control block length %d < min
// 33", "tapscript: control block path %d not a multiple of 32", "tapscript:
// merkle path depth %d exceeds max 128".
util::Result<controlBlock> parseControlBlock(ByteSpan cb);

// Checks that the output key commits to the leaf: folds the Merkle path
// into a root with TapBranchHash and tweaks the internal key with it.
// Errors: "tapscript: tweak failed: %w", "tapscript: output-key parity
// mismatch", "tapscript: tweaked internal key does not match output key".
util::Error verifyTaprootCommitment(const controlBlock& cb, const Hash& leafHash, ByteSpan outputKey);

}  // namespace qvan::script
