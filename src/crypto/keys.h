// ECDSA and BIP-340 Schnorr keys and signatures over secp256k1.
//
// Private keys are 32-byte big-endian scalars, public keys are produced in
// the 33-byte SEC 1 compressed form, ECDSA signatures are DER without a
// hash-type byte and Schnorr signatures are the 64 bytes of BIP 340. Every
// function is stateless apart from the shared library context and each
// thread's cache of the public keys it parsed (crypto/parsed_key_cache.h),
// and may be called from any number of threads at once. Nothing here logs;
// copies of private keys made here are wiped before they are released.
#pragma once

#include <array>
#include <optional>

#include "util/bytes.h"
#include "util/result.h"

namespace qvan::crypto {

using util::Bytes;
using util::ByteSpan;

inline constexpr size_t kPrivKeySize = 32;
inline constexpr size_t kCompressedPubKeySize = 33;
inline constexpr size_t kXOnlyPubKeySize = 32;
inline constexpr size_t kSchnorrSigSize = 64;

// A fresh key pair. The private key bytes are wiped when the pair is
// destroyed (every copy wipes its own).
struct KeyPair {
  Bytes PrivKey;  // 32 bytes
  Bytes PubKey;   // 33 bytes, compressed

  KeyPair() = default;
  KeyPair(const KeyPair&) = default;
  KeyPair(KeyPair&&) = default;
  KeyPair& operator=(const KeyPair&) = default;
  KeyPair& operator=(KeyPair&&) = default;
  ~KeyPair();
};

// Draws a uniformly random non-zero scalar below the curve order from the
// operating system's secure random source. Fails with "generate private
// key: <cause>" when the random source fails.
util::Result<KeyPair> GenerateKeyPair();

// The compressed public key of `privKey` read as a big-endian integer
// reduced modulo the curve order. Fails with "private key must be 32 bytes",
// or "invalid private key" when the key is zero modulo the order.
util::Result<Bytes> PubKeyFromPrivKey(ByteSpan privKey);

// ECDSA signature of the 32-byte `hash`: RFC 6979 nonce without extra
// entropy, S normalised to the lower half of the order, DER encoded.
// Deterministic. Errors, in this order: "private key must be 32 bytes",
// "hash must be 32 bytes", "invalid private key" (zero modulo the order).
util::Result<Bytes> Sign(ByteSpan privKey, ByteSpan hash);

// True when `sig` is a valid ECDSA signature of the 32-byte `hash` by
// `pubKey`. The key may be compressed (02/03), uncompressed (04) or hybrid
// (06/07 with the prefix's parity matching Y). The signature must be strict
// DER (8 to 72 bytes, a SEQUENCE of exactly two minimal non-negative
// INTEGERs, each in 1..n-1); an S in the upper half is accepted. Every
// failure, of parsing or of verification, is false.
bool Verify(ByteSpan pubKey, ByteSpan hash, ByteSpan sig);

// BIP-340 verification: false unless the x-only key is 32 bytes, the
// message 32 bytes and the signature 64 bytes, the key lifts to a point and
// the signature verifies.
bool SchnorrVerify(ByteSpan pubKey, ByteSpan msg, ByteSpan sig);

// BIP-340 verification over a message of any length (the variable-length
// form of the standard). SchnorrVerify is this with 32-byte messages only.
bool SchnorrVerifyAnyLength(ByteSpan pubKey, ByteSpan msg, ByteSpan sig);

// --- Signing helpers for taproot spends. The node itself never signs with
// --- Schnorr; these serve tools and the tests of the script verifiers.

// The 32-byte x-only public key of `privKey` (the X of privKey·G).
// Errors as PubKeyFromPrivKey.
util::Result<util::Hash> XOnlyPubKeyFromPrivKey(ByteSpan privKey);

// BIP-340 signature of the 32-byte `msg` with the key negated as needed for
// an even Y. `auxRand` is the 32 bytes of auxiliary randomness of BIP 340;
// when absent, fresh bytes are drawn from the secure random source. Errors:
// "private key must be 32 bytes", "message must be 32 bytes", "invalid
// private key", "generate aux randomness: <cause>".
util::Result<std::array<uint8_t, kSchnorrSigSize>> SchnorrSign(ByteSpan privKey, ByteSpan msg,
                                                               std::optional<util::Hash> auxRand = std::nullopt);

}  // namespace qvan::crypto
