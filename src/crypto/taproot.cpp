/*
 * Computes the BIP-341 commitment hashes and applies the tap tweak to public and private keys.
 * Leaf and branch hashes build a Merkle root. tapTweakScalar hashes the internal key together with
 * that root and range-checks the result as a scalar. TapTweakPubKey and TapTweakPrivKey both
 * derive their tweak through it, so the tweaked private key matches the tweaked public key. Curve
 * work goes through the shared SecpContext, and secrets sit in self-wiping holders.
 */
#include "crypto/taproot.h"

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>

#include <algorithm>

#include "crypto/hash.h"
#include "crypto/keys.h"
#include "crypto/scalar.h"
#include "crypto/secp_context.h"
#include "util/codec.h"

namespace qvan::crypto {

using util::Error;
using util::Hash;
using util::Result;

// 9 is the longest compact-size form: one marker byte and eight value bytes.
util::Bytes encodeCompactSize(uint64_t v) {
  util::ByteWriter w(9);
  w.VarInt(v);
  return w.Take();
}

Hash TapLeafHash(uint8_t leafVersion, util::ByteSpan script) {
  // Sized for the version byte, the longest length prefix and the script.
  util::ByteWriter w(1 + 9 + script.size());
  w.U8(leafVersion);
  w.VarBytes(script);
  return TaggedHash("TapLeaf", w.bytes());
}

Hash TapBranchHash(const Hash& a, const Hash& b) {
  // Byte-wise lexicographic order; equal hashes are not swapped, which gives the same bytes either
  // way.
  const bool swap = b < a;
  const Hash& first = swap ? b : a;
  const Hash& second = swap ? a : b;
  util::ByteWriter w(64);
  w.Raw(first);
  w.Raw(second);
  return TaggedHash("TapBranch", w.bytes());
}

Result<Hash> tapTweakScalar(util::ByteSpan internalKey, util::ByteSpan merkleRoot) {
  util::ByteWriter w(internalKey.size() + merkleRoot.size());
  w.Raw(internalKey);
  w.Raw(merkleRoot);
  // With no Merkle root the hashed message is only the 32-byte internal key.
  return tapTweakFromHash(TaggedHash("TapTweak", w.bytes()));
}

Result<Hash> tapTweakFromHash(const Hash& t) {
  // A hash at or above n is reported as an error, not reduced modulo n.
  if (!(t < kCurveOrder)) return Error::New("taptweak: hash \u2265 curve order (retry with different merkle root)");
  if (t == Hash{}) return Error::New("taptweak: hash is zero");
  return t;
}

namespace {

// lift_x of BIP 340, with the reason for a failure.
Error liftX(util::ByteSpan x, secp256k1_xonly_pubkey& out) {
  // Precondition: x is exactly 32 bytes, which TapTweakPubKey checks before calling.
  Scalar32 xs;
  std::copy(x.begin(), x.end(), xs.begin());
  // Checked first so that an x of p or more gets its own message instead of the not-on-curve one.
  if (!(xs < kFieldPrime)) return Error::New("invalid public key: x >= field prime");
  if (secp256k1_xonly_pubkey_parse(SecpContext(), &out, xs.data()) != 1) {
    return Error::New("invalid public key: x coordinate is not on the secp256k1 curve");
  }
  return {};
}

}  // namespace

Result<TweakedKey> TapTweakPubKey(util::ByteSpan internalKey, std::optional<util::ByteSpan> merkleRoot) {
  if (internalKey.size() != kXOnlyPubKeySize) return Error::New("TapTweakPubKey: internalKey must be 32 bytes");
  if (merkleRoot && merkleRoot->size() != 32) {
    return util::Errorf("TapTweakPubKey: merkleRoot must be 32 bytes, got {}", merkleRoot->size());
  }
  secp256k1_xonly_pubkey p;
  if (Error err = liftX(internalKey, p)) return util::Wrapf(err, "TapTweakPubKey: lift_x failed");
  // An absent root becomes an empty span, so the tweak commits to the internal key alone.
  Result<Hash> t = tapTweakScalar(internalKey, merkleRoot.value_or(util::ByteSpan()));
  if (!t) return t.error();
  secp256k1_pubkey q;
  secp256k1_xonly_pubkey qx;
  int parity = 0;
  // tweak_add uses P with even Y and returns Q = P + t·G as a full point; from_pubkey then drops Y
  // and reports its parity.
  if (secp256k1_xonly_pubkey_tweak_add(SecpContext(), &q, &p, t->data()) != 1 ||
      secp256k1_xonly_pubkey_from_pubkey(SecpContext(), &qx, &parity, &q) != 1) {
    return Error::New("TapTweakPubKey: tweaked key is the point at infinity");
  }
  TweakedKey out;
  secp256k1_xonly_pubkey_serialize(SecpContext(), out.Key.data(), &qx);
  out.OddY = parity != 0;
  return out;
}

Result<util::Bytes> TapTweakPrivKey(util::ByteSpan privKey, std::optional<util::ByteSpan> merkleRoot) {
  // Deriving the x-only key first also validates the private key, so key errors come before
  // merkleRoot errors.
  Result<Hash> internal = XOnlyPubKeyFromPrivKey(privKey);
  if (!internal) return internal.error();
  if (merkleRoot && merkleRoot->size() != 32) {
    return util::Errorf("TapTweakPubKey: merkleRoot must be 32 bytes, got {}", merkleRoot->size());
  }
  Result<Hash> t = tapTweakScalar(*internal, merkleRoot.value_or(util::ByteSpan()));
  if (!t) return t.error();
  SecretScalar key;
  // Loaded again, into a wiping holder, to build the keypair that gets tweaked.
  if (Error err = LoadPrivKey(privKey, key)) return err;
  SecretKeypair kp;
  // keypair_xonly_tweak_add negates the secret for an odd Y before adding.
  SecretScalar tweaked;
  if (secp256k1_keypair_create(SecpContext(), &kp.kp, key.data()) != 1 ||
      secp256k1_keypair_xonly_tweak_add(SecpContext(), &kp.kp, t->data()) != 1 ||
      secp256k1_keypair_sec(SecpContext(), tweaked.data(), &kp.kp) != 1) {
    return Error::New("invalid tweaked private key");
  }
  return util::Bytes(tweaked.bytes.begin(), tweaked.bytes.end());
}

}  // namespace qvan::crypto
