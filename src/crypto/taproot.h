// BIP-341 taproot commitments: leaf and branch hashes and the output-key
// tweak. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "util/bytes.h"
#include "util/result.h"

namespace qvan::crypto {

// The leaf version of tapscript leaves.
inline constexpr uint8_t kTapLeafVersion = 0xc0;

// The shortest compact-size form of v: 1, 3, 5 or 9 bytes, little-endian.
util::Bytes encodeCompactSize(uint64_t v);

// TaggedHash("TapLeaf", leafVersion || CompactSize(len(script)) || script).
util::Hash TapLeafHash(uint8_t leafVersion, util::ByteSpan script);

// TaggedHash("TapBranch", min(a, b) || max(a, b)), bytes compared unsigned
// from the first; symmetric in its arguments.
util::Hash TapBranchHash(const util::Hash& a, const util::Hash& b);

// t = TaggedHash("TapTweak", internalKey || merkleRoot) as a big-endian
// scalar (merkleRoot may be empty). Errors: "taptweak: hash ≥ curve order
// (retry with different merkle root)"; "taptweak: hash is zero".
util::Result<util::Hash> tapTweakScalar(util::ByteSpan internalKey, util::ByteSpan merkleRoot);
// The range check of tapTweakScalar on an already computed hash, with the
// same errors.
util::Result<util::Hash> tapTweakFromHash(const util::Hash& h);

struct TweakedKey {
  util::Hash Key{};      // X of Q = P + t·G
  bool OddY = false;     // parity of Q's Y
};

// The BIP-341 output key of an x-only internal key and an optional Merkle
// root (absent for a key-path-only output). Errors: "TapTweakPubKey:
// internalKey must be 32 bytes"; "TapTweakPubKey: merkleRoot must be 32
// bytes, got <n>"; "TapTweakPubKey: lift_x failed: <cause>"; the errors of
// tapTweakScalar unchanged; "TapTweakPubKey: tweaked key is the point at
// infinity" (not reachable with a hash-derived tweak).
util::Result<TweakedKey> TapTweakPubKey(util::ByteSpan internalKey,
                                        std::optional<util::ByteSpan> merkleRoot = std::nullopt);

// Signing helper for key-path taproot spends (tools and tests; the node
// never signs with Schnorr): the private key whose x-only public key is
// TapTweakPubKey(XOnly(privKey), merkleRoot).Key, negated first when
// privKey·G has an odd Y, as BIP 341 prescribes. Errors: those of
// XOnlyPubKeyFromPrivKey, TapTweakPubKey and "invalid tweaked private key".
util::Result<util::Bytes> TapTweakPrivKey(util::ByteSpan privKey,
                                          std::optional<util::ByteSpan> merkleRoot = std::nullopt);

}  // namespace qvan::crypto
