/*
 * Maps between 64-byte ElligatorSwift encodings and secp256k1 x coordinates and derives the BIP
 * 324 shared secret. Field arithmetic uses GMP and curve operations use libsecp256k1. Field is a
 * singleton built on first use that holds the prime and its exponents; XSwiftEC uses it for the
 * forward map and XSwiftECInv for the per-branch inverse. EllSwiftEncode retries random (u,
 * branch) pairs until an inverse exists. XOnlyEcdh decodes the peer's encoding for libsecp256k1
 * ECDH, and V2Ecdh hashes the result with both encodings in initiator order.
 */
#include "crypto/ellswift.h"

#include <gmpxx.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <secp256k1.h>
#include <secp256k1_ecdh.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "crypto/hash.h"
#include "crypto/secp_context.h"

namespace qvan::crypto {

using util::Error;
using util::Result;

namespace {

const Error errRandom = Error::New("random source failed");
const Error errPrivateKey = Error::New("invalid private key");

// Arithmetic modulo the secp256k1 field prime p. Since p % 4 == 3, a square
// root of a is a^((p+1)/4) when one exists.
class Field {
 public:
  static const Field& Get() {
    // The language initializes a function-local static once, even when first calls run
    // concurrently.
    static const Field f;
    return f;
  }

  mpz_class mod(const mpz_class& a) const {
    mpz_class r;
    mpz_mod(r.get_mpz_t(), a.get_mpz_t(), p_.get_mpz_t());
    return r;
  }
  mpz_class pow(const mpz_class& a, const mpz_class& e) const {
    mpz_class r;
    mpz_powm(r.get_mpz_t(), a.get_mpz_t(), e.get_mpz_t(), p_.get_mpz_t());
    return r;
  }
  // 1/a; 0 for a = 0 (callers never divide by zero where it matters).
  mpz_class inv(const mpz_class& a) const { return pow(a, inv_exp_); }
  // a/2
  mpz_class half(const mpz_class& a) const { return mod(a * half_); }
  bool sqrt(const mpz_class& a, mpz_class& root) const {
    mpz_class am = mod(a);
    root = pow(am, sqrt_exp_);
    // `root` is always written. Squaring it and comparing tells whether `a` is a square; for a
    // non-residue the check fails.
    return mod(root * root) == am;
  }
  bool isValidX(const mpz_class& x) const {
    mpz_class unused;
    // x lies on y² = x³ + 7 exactly when x³ + 7 is a square.
    return sqrt(x * x * x + 7, unused);
  }
  // √-3
  const mpz_class& c1() const { return c1_; }

  mpz_class fromBytes(const FieldBytes& b) const {
    mpz_class z;
    mpz_import(z.get_mpz_t(), b.size(), 1, 1, 1, 0, b.data());
    return mod(z);
  }
  static FieldBytes toBytes(const mpz_class& z) {
    std::array<uint8_t, 32> buf{};
    size_t count = 0;
    mpz_export(buf.data(), &count, 1, 1, 1, 0, z.get_mpz_t());
    FieldBytes out{};
    // Right-aligns the significant bytes into 32. The value must be below 2^256, which holds for
    // reduced field elements.
    std::memcpy(out.data() + out.size() - count, buf.data(), count);
    return out;
  }

 private:
  Field()
      : p_("fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2f", 16),
        sqrt_exp_((p_ + 1) / 4),
        inv_exp_(p_ - 2),
        half_((p_ + 1) / 2) {
    // p − 3 is −3 mod p. If no root were found, c1 would be meaningless, so construction aborts.
    if (!sqrt(p_ - 3, c1_)) std::abort();
  }

  mpz_class p_, sqrt_exp_, inv_exp_, half_, c1_;
};

// secp256k1_ecdh hash callback that returns the shared point's x unchanged.
int copyX(unsigned char* out, const unsigned char* x32, const unsigned char* /*y32*/, void* /*data*/) {
  // Returning 1 tells secp256k1_ecdh the callback succeeded. The output is the raw x, not a hash
  // of the point.
  std::memcpy(out, x32, 32);
  return 1;
}

// A uniformly random nonzero field element.
bool randomFieldElement(mpz_class& out) {
  const Field& f = Field::Get();
  FieldBytes b;
  do {
    if (RAND_bytes(b.data(), b.size()) != 1) return false;
    out = f.fromBytes(b);
  } while (out == 0);
  return true;
}

}  // namespace

SecretBytes::SecretBytes(std::span<const uint8_t, 32> bytes) { std::memcpy(bytes_.data(), bytes.data(), 32); }

// The source is wiped so the secret exists in only one object.
SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    bytes_ = other.bytes_;
    other.wipe();
  }
  return *this;
}

void SecretBytes::wipe() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

FieldBytes XSwiftEC(const FieldBytes& u_bytes, const FieldBytes& t_bytes) {
  const Field& f = Field::Get();
  mpz_class u = f.fromBytes(u_bytes), t = f.fromBytes(t_bytes);
  // Zero u and zero t are replaced by 1, so the inverses below are taken of nonzero values.
  if (u == 0) u = 1;
  if (t == 0) t = 1;
  mpz_class g = f.mod(u * u * u + 7);  // u³ + 7
  // Doubling t keeps g + t² nonzero when it would vanish.
  if (f.mod(g + t * t) == 0) t = f.mod(2 * t);
  mpz_class X = f.mod((g - t * t) * f.inv(2 * t));
  mpz_class Y = f.mod((X + t) * f.inv(f.c1() * u));
  mpz_class x3 = f.mod(u + 4 * Y * Y);
  // The candidates are tried in a fixed order, x3 then x2 then the last one. XSwiftECInv depends
  // on that same order.
  if (f.isValidX(x3)) return Field::toBytes(x3);
  mpz_class x_over_y = f.mod(X * f.inv(Y));
  mpz_class x2 = f.half(-x_over_y - u);
  if (f.isValidX(x2)) return Field::toBytes(x2);
  // One of the three is always on the curve.
  return Field::toBytes(f.half(x_over_y - u));
}

std::optional<FieldBytes> XSwiftECInv(const FieldBytes& x_bytes, const FieldBytes& u_bytes, int c) {
  const Field& f = Field::Get();
  mpz_class x = f.fromBytes(x_bytes), u = f.fromBytes(u_bytes);
  if (!f.isValidX(x)) return std::nullopt;
  mpz_class g = f.mod(u * u * u + 7);
  mpz_class s, v;
  // Bit 1 of c chooses how s and v are derived. Bits 0 and 2 choose the form of t in the switch
  // below.
  if ((c & 2) == 0) {
    if (f.isValidX(f.mod(-x - u))) return std::nullopt;
    v = x;
    s = f.mod(-g * f.inv(u * u + u * v + v * v));
  } else {
    s = f.mod(x - u);
    if (s == 0) return std::nullopt;
    mpz_class r;
    if (!f.sqrt(-s * (4 * g + 3 * s * u * u), r)) return std::nullopt;
    // A zero root makes v the same for both signs of r. Only the branch with bit 0 clear accepts
    // it, so two branches never yield the same preimage.
    if ((c & 1) && r == 0) return std::nullopt;
    v = f.half(r * f.inv(s) - u);
  }
  mpz_class w;
  // s must be a square, and its root w scales t.
  if (!f.sqrt(s, w)) return std::nullopt;
  mpz_class t;
  // c & 5 keeps bits 0 and 2, giving 0, 1, 4 or 5; the default case handles 5.
  switch (c & 5) {
    case 0: t = -w * (f.half(u * (1 - f.c1())) + v); break;
    case 1: t = w * (f.half(u * (1 + f.c1())) + v); break;
    case 4: t = w * (f.half(u * (1 - f.c1())) + v); break;
    default: t = -w * (f.half(u * (1 + f.c1())) + v); break;
  }
  return Field::toBytes(f.mod(t));
}

FieldBytes EllSwiftDecode(const EllSwiftPubKey& encoding) {
  FieldBytes u, t;
  std::memcpy(u.data(), encoding.data(), 32);
  std::memcpy(t.data(), encoding.data() + 32, 32);
  return XSwiftEC(u, t);
}

Result<EllSwiftPubKey> EllSwiftEncode(const SecretBytes& priv) {
  const secp256k1_context* ctx = SecpContext();
  secp256k1_pubkey pub;
  // Fails when priv is not a valid secret key, e.g. zero.
  if (!secp256k1_ec_pubkey_create(ctx, &pub, priv.data())) return errPrivateKey;
  unsigned char compressed[33];
  size_t len = sizeof compressed;
  secp256k1_ec_pubkey_serialize(ctx, compressed, &len, &pub, SECP256K1_EC_COMPRESSED);
  FieldBytes x;
  // The compressed prefix byte carries only the parity of y, so only the x coordinate is kept.
  std::memcpy(x.data(), compressed + 1, 32);

  // Pick a random u and branch until the branch has a preimage t for x.
  for (;;) {
    mpz_class u;
    unsigned char branch = 0;
    // Three random bits choose the branch. A failure of the random source returns an error rather
    // than looping.
    if (!randomFieldElement(u) || RAND_bytes(&branch, 1) != 1) return errRandom;
    FieldBytes u_bytes = Field::toBytes(u);
    if (auto t = XSwiftECInv(x, u_bytes, branch & 7)) {
      EllSwiftPubKey out;
      std::memcpy(out.data(), u_bytes.data(), 32);
      std::memcpy(out.data() + 32, t->data(), 32);
      return out;
    }
  }
}

Result<EllSwiftKey> EllSwiftCreate() {
  const secp256k1_context* ctx = SecpContext();
  EllSwiftKey key;
  do {
    // secp256k1_ec_seckey_verify rejects zero and values at or above the group order, so invalid
    // draws are redrawn.
    if (RAND_priv_bytes(key.priv.data(), static_cast<int>(key.priv.size())) != 1) return errRandom;
  } while (!secp256k1_ec_seckey_verify(ctx, key.priv.data()));
  auto pub = EllSwiftEncode(key.priv);
  if (!pub.ok()) return pub.error();
  key.pub = *pub;
  return key;
}

Result<SecretBytes> XOnlyEcdh(const SecretBytes& priv, const EllSwiftPubKey& theirs) {
  const secp256k1_context* ctx = SecpContext();
  FieldBytes x = EllSwiftDecode(theirs);
  unsigned char compressed[33];
  // XSwiftEC only yields valid x coordinates, so this prefix always parses.
  compressed[0] = 0x02;  // either y gives the same x-only result
  std::memcpy(compressed + 1, x.data(), 32);
  secp256k1_pubkey pub;
  if (!secp256k1_ec_pubkey_parse(ctx, &pub, compressed, sizeof compressed)) std::abort();  // x is on the curve
  SecretBytes shared;
  // copyX always reports success, so this fails only when libsecp256k1 rejects priv.
  if (!secp256k1_ecdh(ctx, shared.data(), &pub, priv.data(), copyX, nullptr)) return errPrivateKey;
  return shared;
}

Result<SecretBytes> V2Ecdh(const SecretBytes& priv, const EllSwiftPubKey& theirs, const EllSwiftPubKey& ours,
                           bool initiating) {
  auto x = XOnlyEcdh(priv, theirs);
  if (!x.ok()) return x.error();
  std::array<uint8_t, 64 + 64 + 32> msg;
  // The initiator's encoding always comes first, so both peers hash identical bytes.
  const EllSwiftPubKey& a = initiating ? ours : theirs;
  const EllSwiftPubKey& b = initiating ? theirs : ours;
  std::memcpy(msg.data(), a.data(), 64);
  std::memcpy(msg.data() + 64, b.data(), 64);
  std::memcpy(msg.data() + 128, x->data(), 32);
  util::Hash secret = TaggedHash("bip324_ellswift_xonly_ecdh", msg);
  SecretBytes out(secret);
  // The temporary copies of the ECDH result and of the secret are wiped before returning.
  OPENSSL_cleanse(msg.data(), msg.size());
  OPENSSL_cleanse(secret.data(), secret.size());
  return out;
}

}  // namespace qvan::crypto
