/*
 * Implements secp256k1 key derivation, ECDSA and BIP-340 Schnorr operations on libsecp256k1,
 * always through the shared SecpContext. Private keys pass through LoadPrivKey into a self-wiping
 * SecretScalar, and a SecretKeypair for Schnorr, so secret copies are erased when the call
 * returns. Verification parses the public key first; compressed and x-only keys go through the
 * calling thread's ParsedKeyCache so repeated keys skip the square root. ECDSA signatures go
 * through a strict DER reader that rebuilds the 64-byte compact form before the library parses it.
 * Verify failures are plain false, while signing and derivation report Result errors.
 */
#include "crypto/keys.h"

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <algorithm>

#include "crypto/parsed_key_cache.h"
#include "crypto/scalar.h"
#include "crypto/secp_context.h"

namespace qvan::crypto {

using util::Error;
using util::Result;

// Only PrivKey is wiped; each KeyPair object wipes the buffer it holds when it is destroyed.
KeyPair::~KeyPair() { Wipe(PrivKey.data(), PrivKey.size()); }

namespace {

// Derives the 33-byte compressed key from a scalar already checked by LoadPrivKey; on a library
// failure it yields an empty Bytes rather than an error.
Bytes compressedPubKey(const SecretScalar& key) {
  secp256k1_pubkey pub;
  // The key is a valid scalar (checked by LoadPrivKey), so this cannot fail.
  if (secp256k1_ec_pubkey_create(SecpContext(), &pub, key.data()) != 1) return {};
  Bytes out(kCompressedPubKeySize);
  // len is in and out: the library takes the buffer size and writes back the length used, 33 for
  // the compressed form.
  size_t len = out.size();
  secp256k1_ec_pubkey_serialize(SecpContext(), out.data(), &len, &pub, SECP256K1_EC_COMPRESSED);
  return out;
}

// SEC 1 public key in compressed, uncompressed or hybrid form. The library
// does not take the hybrid form, so it is checked and read as uncompressed.
bool parsePubKey(ByteSpan in, secp256k1_pubkey& out) {
  // Hybrid form: 65 bytes with prefix 06 for even Y or 07 for odd Y; the prefix's low bit must
  // equal the low bit of Y's last byte at index 64, so 07 with Y ending in 0x3a is rejected.
  if (in.size() == 65 && (in[0] == 0x06 || in[0] == 0x07)) {
    if ((in[64] & 1) != (in[0] & 1)) return false;
    std::array<uint8_t, 65> plain;
    std::copy(in.begin(), in.end(), plain.begin());
    // With the prefix rewritten to 04, the library checks the point as an ordinary uncompressed
    // key.
    plain[0] = 0x04;
    return secp256k1_ec_pubkey_parse(SecpContext(), &out, plain.data(), plain.size()) == 1;
  }
  // A 06 or 07 prefix at any length other than 65 is refused here, so the library never sees it.
  if (in.empty() || in[0] == 0x06 || in[0] == 0x07) return false;
  auto parse = [](ByteSpan key, secp256k1_pubkey& parsed) {
    return secp256k1_ec_pubkey_parse(SecpContext(), &parsed, key.data(), key.size()) == 1;
  };
  // Compressed keys, lifted by a square root, are the ones worth keeping.
  if (in.size() != kCompressedPubKeySize) return parse(in, out);
  using Cache = ParsedKeyCache<kCompressedPubKeySize, secp256k1_pubkey>;
  // Only keys that parse are stored; a hit copies the stored point into out without calling parse.
  return Cache::ForThisThread().Get(Cache::Key(in.data(), kCompressedPubKeySize), out, parse);
}

bool parseXOnlyPubKey(ByteSpan in, secp256k1_xonly_pubkey& out) {
  // Other sizes are rejected before the cache, whose key span has a fixed 32-byte extent.
  if (in.size() != kXOnlyPubKeySize) return false;
  using Cache = ParsedKeyCache<kXOnlyPubKeySize, secp256k1_xonly_pubkey>;
  return Cache::ForThisThread().Get(Cache::Key(in.data(), kXOnlyPubKeySize), out,
                                    [](ByteSpan key, secp256k1_xonly_pubkey& parsed) {
                                      return secp256k1_xonly_pubkey_parse(SecpContext(), &parsed, key.data()) == 1;
                                    });
}

// One DER INTEGER of a signature into 32 big-endian bytes: not empty, not
// negative, no superfluous leading zero, and in 1..n-1.
bool readSigInteger(ByteSpan v, uint8_t* out32) {
  // A set top bit would make the DER INTEGER negative.
  if (v.empty() || (v[0] & 0x80) != 0) return false;
  // A leading 00 is allowed only before a byte with its top bit set: 00 80 is minimal, 00 7f is
  // not.
  if (v.size() > 1 && v[0] == 0 && (v[1] & 0x80) == 0) return false;
  while (!v.empty() && v[0] == 0) v = v.subspan(1);
  // After stripping, empty means the value was zero and over 32 bytes cannot be a scalar; a
  // 33-byte 00-padded R becomes 32 bytes.
  if (v.empty() || v.size() > 32) return false;
  Scalar32 n{};
  // Right-aligns the big-endian value in a zeroed buffer, so a 31-byte value gets one leading
  // zero.
  std::copy(v.begin(), v.end(), n.end() - v.size());
  // std::array compares bytes lexicographically, which for equal-length big-endian values is
  // numeric order, so values at or above n fail.
  if (!(n < kCurveOrder)) return false;
  std::copy(n.begin(), n.end(), out32);
  return true;
}

// Strict DER: 30 len 02 rlen R 02 slen S, 8 to 72 bytes, lengths exact.
bool parseStrictDER(ByteSpan sig, secp256k1_ecdsa_signature& out) {
  const size_t size = sig.size();
  // The shortest is 30 06 02 01 r 02 01 s; 72 holds two 33-byte padded integers.
  if (size < 8 || size > 72) return false;
  // The SEQUENCE length must cover exactly the rest, e.g. 0x44 for a 70-byte signature.
  if (sig[0] != 0x30 || sig[1] != size - 2 || sig[2] != 0x02) return false;
  const size_t rlen = sig[3];
  // Requiring 5 + rlen < size keeps sig[4 + rlen] and sig[5 + rlen] inside the buffer before they
  // are read.
  if (5 + rlen >= size || sig[4 + rlen] != 0x02) return false;
  const size_t slen = sig[5 + rlen];
  // Example: 30 44 02 20 R 02 20 S has rlen 32 and slen 32, and 32 + 32 + 6 = 70 = size, so no
  // trailing bytes remain.
  if (rlen + slen + 6 != size) return false;
  std::array<uint8_t, 64> compact{};
  if (!readSigInteger(sig.subspan(4, rlen), compact.data())) return false;
  if (!readSigInteger(sig.subspan(6 + rlen, slen), compact.data() + 32)) return false;
  // The compact form is R then S, 32 big-endian bytes each.
  return secp256k1_ecdsa_signature_parse_compact(SecpContext(), &out, compact.data()) == 1;
}

}  // namespace

Result<KeyPair> GenerateKeyPair() {
  SecretScalar key;
  // Rejection sampling: a draw of zero or of n or more is redrawn, keeping the key uniform over
  // 1..n-1.
  do {
    if (!SecureRandom(key.bytes)) {
      return util::Wrapf(Error::New("secure random source failed"), "generate private key");
    }
  } while (secp256k1_ec_seckey_verify(SecpContext(), key.data()) != 1);
  KeyPair kp;
  kp.PrivKey.assign(key.bytes.begin(), key.bytes.end());
  kp.PubKey = compressedPubKey(key);
  return kp;
}

Result<Bytes> PubKeyFromPrivKey(ByteSpan privKey) {
  SecretScalar key;
  // LoadPrivKey reduces keys of n or more modulo n, so two different 32-byte inputs can give the
  // same public key.
  if (Error err = LoadPrivKey(privKey, key)) return err;
  return compressedPubKey(key);
}

Result<Bytes> Sign(ByteSpan privKey, ByteSpan hash) {
  // Checked here as well as in LoadPrivKey so that the size error comes before the hash error.
  if (privKey.size() != kPrivKeySize) return Error::New("private key must be 32 bytes");
  if (hash.size() != 32) return Error::New("hash must be 32 bytes");
  SecretScalar key;
  if (Error err = LoadPrivKey(privKey, key)) return err;
  // The default nonce function is RFC 6979 and moves on to the next
  // candidate by itself; the library always produces a low S.
  secp256k1_ecdsa_signature sig;
  if (secp256k1_ecdsa_sign(SecpContext(), &sig, hash.data(), key.data(), nullptr, nullptr) != 1) {
    return Error::New("invalid private key");
  }
  // 72 is the largest DER length; the library writes the real length into len and the vector is
  // cut to it.
  Bytes der(72);
  size_t len = der.size();
  secp256k1_ecdsa_signature_serialize_der(SecpContext(), der.data(), &len, &sig);
  der.resize(len);
  return der;
}

bool Verify(ByteSpan pubKey, ByteSpan hash, ByteSpan sig) {
  if (hash.size() != 32) return false;
  secp256k1_pubkey pub;
  // The key is parsed before the signature, so a bad key fails without reading the signature.
  if (!parsePubKey(pubKey, pub)) return false;
  secp256k1_ecdsa_signature s;
  if (!parseStrictDER(sig, s)) return false;
  // The library verifies low-S signatures only; high S is accepted here.
  secp256k1_ecdsa_signature_normalize(SecpContext(), &s, &s);
  return secp256k1_ecdsa_verify(SecpContext(), &s, hash.data(), &pub) == 1;
}

bool SchnorrVerifyAnyLength(ByteSpan pubKey, ByteSpan msg, ByteSpan sig) {
  // The message length is not checked here, so messages of any length reach the library.
  if (pubKey.size() != kXOnlyPubKeySize || sig.size() != kSchnorrSigSize) return false;
  secp256k1_xonly_pubkey pub;
  if (!parseXOnlyPubKey(pubKey, pub)) return false;
  return secp256k1_schnorrsig_verify(SecpContext(), sig.data(), msg.data(), msg.size(), &pub) == 1;
}

bool SchnorrVerify(ByteSpan pubKey, ByteSpan msg, ByteSpan sig) {
  // The 32-byte check comes first, so other message sizes never reach the verifier.
  return msg.size() == 32 && SchnorrVerifyAnyLength(pubKey, msg, sig);
}

Result<util::Hash> XOnlyPubKeyFromPrivKey(ByteSpan privKey) {
  SecretScalar key;
  if (Error err = LoadPrivKey(privKey, key)) return err;
  // The keypair holds the secret; SecretKeypair wipes it on every return path.
  SecretKeypair kp;
  secp256k1_xonly_pubkey xonly;
  if (secp256k1_keypair_create(SecpContext(), &kp.kp, key.data()) != 1 ||
      secp256k1_keypair_xonly_pub(SecpContext(), &xonly, nullptr, &kp.kp) != 1) {
    return Error::New("invalid private key");
  }
  util::Hash out;
  secp256k1_xonly_pubkey_serialize(SecpContext(), out.data(), &xonly);
  return out;
}

Result<std::array<uint8_t, kSchnorrSigSize>> SchnorrSign(ByteSpan privKey, ByteSpan msg,
                                                         std::optional<util::Hash> auxRand) {
  if (privKey.size() != kPrivKeySize) return Error::New("private key must be 32 bytes");
  if (msg.size() != 32) return Error::New("message must be 32 bytes");
  SecretScalar key;
  if (Error err = LoadPrivKey(privKey, key)) return err;
  // A caller-supplied auxRand makes the signature reproducible; otherwise 32 fresh bytes are
  // drawn.
  if (!auxRand) {
    auxRand.emplace();
    if (!SecureRandom(*auxRand)) {
      return util::Wrapf(Error::New("secure random source failed"), "generate aux randomness");
    }
  }
  SecretKeypair kp;
  if (secp256k1_keypair_create(SecpContext(), &kp.kp, key.data()) != 1) return Error::New("invalid private key");
  std::array<uint8_t, kSchnorrSigSize> sig;
  // sign32 takes a message of exactly 32 bytes, which the check above ensures.
  if (secp256k1_schnorrsig_sign32(SecpContext(), sig.data(), msg.data(), &kp.kp, auxRand->data()) != 1) {
    return Error::New("invalid private key");
  }
  return sig;
}

}  // namespace qvan::crypto
