// Coinbase construction.
#pragma once

#include <string_view>

#include "primitives/transaction.h"

namespace qvan::primitives {

// The 39 ASCII bytes carried by the genesis coinbase.
inline constexpr std::string_view kGenesisText = "QVAN Genesis - The Quorvan coin begins.";

// Length byte, then the height little-endian in the fewest bytes, plus a
// 0x00 byte when the top bit of the last byte is set. Height 0 gives 01 00.
Bytes encodeScriptHeight(uint64_t height);

// Version 1, lock time 0, one input spending (zero hash, 0xFFFFFFFF) with
// unlocking script height push || extraNonce (8 bytes LE) [|| genesis text
// at height 0] and sequence 0xFFFFFFFF, one output of `reward` to
// `scriptPubKey`. Callers append further outputs and recompute the roots.
Transaction NewCoinbaseTx(uint64_t height, int64_t reward, ByteSpan scriptPubKey, uint64_t extraNonce);

}  // namespace qvan::primitives
