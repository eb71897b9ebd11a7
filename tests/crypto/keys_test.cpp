/*
 * Tests the elliptic-curve key functions: deriving public keys, ECDSA signing and verifying with
 * DER signatures, and BIP-340 Schnorr signing and verifying. Helpers build DER signatures by hand
 * from raw INTEGER contents and convert between big-endian bytes and GMP integers. With them,
 * cases change one field of a known-good signature and check exactly which forms Verify accepts.
 * These include high-S signatures and hybrid public keys.
 */
#include "crypto/keys.h"

#include <gmpxx.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "crypto/hash.h"
#include "testutil/testutil.h"

namespace qvan::crypto {
namespace {

using testutil::H;
using util::Bytes;
using util::Hex;

// kOne and kOrder bracket the private keys: zero and the order itself are refused, while order + 1
// reduces to 1.
const Bytes kOne = H("0000000000000000000000000000000000000000000000000000000000000001");
const Bytes kOrder = H("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
// The public key of private key 1, compressed (02 prefix) and uncompressed (04 prefix, then X and
// Y).
const Bytes kGCompressed = H("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
const Bytes kGUncompressed = H(
    "0479be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
    "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8");

// A fixed 32-byte message hash used by the signing tests.
util::Hash satoshiHash() { return Sha256(util::ToBytes("Satoshi Nakamoto")); }

// Returns a copy of a with b appended, so byte strings can be built inline.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A DER signature from raw INTEGER contents, with the lengths computed.
Bytes der(const Bytes& r, const Bytes& s) {
  // The layout is 30 len, then 02 len R and 02 len S. Lengths are single bytes, so the body must
  // stay under 128 bytes; for example, a 33-byte R and a 32-byte S give 69 + 2 = 71 bytes,
  // starting 30 45.
  Bytes body = Bytes{0x02, static_cast<uint8_t>(r.size())} + r + Bytes{0x02, static_cast<uint8_t>(s.size())} + s;
  return Bytes{0x30, static_cast<uint8_t>(body.size())} + body;
}

mpz_class num(const Bytes& b) {
  mpz_class v;
  // Word size 1 and most-significant-first order read b as an unsigned big-endian number.
  mpz_import(v.get_mpz_t(), b.size(), 1, 1, 1, 0, b.data());
  return v;
}

// Minimal DER INTEGER contents of a non-negative value.
Bytes derInt(const mpz_class& v) {
  // For zero, mpz_export writes nothing and n stays 0, so out ends empty and the pad step turns it
  // into the single byte 00.
  Bytes out((mpz_sizeinbase(v.get_mpz_t(), 2) + 7) / 8);
  size_t n = 0;
  mpz_export(out.data(), &n, 1, 1, 1, 0, v.get_mpz_t());
  out.resize(n);
  // A leading byte with its top bit set would read as negative, so 00 is prepended; for example,
  // 0x80 becomes 00 80.
  if (out.empty() || (out[0] & 0x80)) out.insert(out.begin(), 0);
  return out;
}

TEST(Keys, PubKeyFromPrivKeyReducesModuloOrder) {
  EXPECT_EQ(Hex(*PubKeyFromPrivKey(kOne)), Hex(kGCompressed));
  Bytes orderPlusOne = kOrder;
  // kOrder ends in 0x41, so adding one to the last byte needs no carry.
  orderPlusOne.back() += 1;
  EXPECT_EQ(Hex(*PubKeyFromPrivKey(orderPlusOne)), Hex(kGCompressed));
}

TEST(Keys, PrivateKeyErrors) {
  const Bytes hash(32, 7);
  struct Case {
    const char* name;
    Bytes key;
    Bytes hash;
    std::string want;
  } cases[] = {
      {"31-byte key", Bytes(31, 1), hash, "private key must be 32 bytes"},
      {"33-byte key", Bytes(33, 1), hash, "private key must be 32 bytes"},
      {"key checked before hash", Bytes(31, 1), Bytes(31, 1), "private key must be 32 bytes"},
      {"zero key", Bytes(32, 0), hash, "invalid private key"},
      {"key equal to the order", kOrder, hash, "invalid private key"},
  };
  for (const auto& c : cases) {
    // Sign and PubKeyFromPrivKey report the same message, and key length comes before key range.
    EXPECT_EQ(Sign(c.key, c.hash).error().message(), c.want) << c.name;
    EXPECT_EQ(PubKeyFromPrivKey(c.key).error().message(), c.want) << c.name;
  }
  // The hash length is checked only once the key is valid.
  EXPECT_EQ(Sign(kOne, Bytes(31, 1)).error().message(), "hash must be 32 bytes");
  EXPECT_EQ(Sign(kOne, Bytes(33, 1)).error().message(), "hash must be 32 bytes");
}

TEST(Keys, GenerateKeyPairSignsAndVerifies) {
  auto a = GenerateKeyPair();
  auto b = GenerateKeyPair();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->PrivKey.size(), 32u);
  EXPECT_EQ(a->PubKey.size(), 33u);
  EXPECT_NE(a->PrivKey, b->PrivKey);
  EXPECT_EQ(*PubKeyFromPrivKey(a->PrivKey), a->PubKey);
  const util::Hash h = satoshiHash();
  auto sig = Sign(a->PrivKey, h);
  ASSERT_TRUE(sig.ok());
  EXPECT_TRUE(Verify(a->PubKey, h, *sig));
  EXPECT_FALSE(Verify(b->PubKey, h, *sig));
}

// RFC 6979 with key 1 over SHA-256("Satoshi Nakamoto"), a widely published vector.
TEST(Keys, SignIsDeterministicRfc6979AndLowS) {
  const util::Hash h = satoshiHash();
  auto sig = Sign(kOne, h);
  ASSERT_TRUE(sig.ok());
  EXPECT_EQ(Hex(*sig),
            "3045022100934b1ea10a4b3c1757e2b0c017d0b6143ce3c9a7e6a4a49860d7a6ab210ee3d8"
            "02202442ce9d2b916064108014783e923ec36b49743e2ffa1c4496f01a512aafd9e5");
  // Signing is deterministic: the same key and hash give the same bytes again.
  EXPECT_EQ(*Sign(kOne, h), *sig);
  const mpz_class halfOrder = num(kOrder) / 2;
  const Bytes key = H("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");
  // Thirty-two messages differing in the first byte must all have S no greater than order/2 (low
  // S).
  for (uint8_t i = 0; i < 32; ++i) {
    util::Hash m = h;
    m[0] = i;
    auto d = Sign(key, m);
    ASSERT_TRUE(d.ok());
    // S starts after 30 len, 02 lenR, R and 02 lenS, at offset 4 + lenR + 2 = 6 + (*d)[3].
    const Bytes sBytes(d->begin() + 6 + (*d)[3], d->end());
    EXPECT_LE(num(sBytes), halfOrder) << "message " << int{i};
  }
}

TEST(Keys, VerifyAcceptsEveryPublicKeyForm) {
  const util::Hash h = satoshiHash();
  const Bytes sig = *Sign(kOne, h);
  Bytes hybridEven = kGUncompressed;  // Y of G is even
  // A hybrid key is 06 or 07 followed by full X and Y, and the prefix must match Y's parity.
  hybridEven[0] = 0x06;
  Bytes hybridOdd = kGUncompressed;
  hybridOdd[0] = 0x07;
  Bytes offCurve = kGUncompressed;
  // Flipping Y's lowest bit moves the point off the curve.
  offCurve.back() ^= 1;
  Bytes shortUncompressed = kGUncompressed;
  shortUncompressed.resize(33);
  struct Case {
    const char* name;
    Bytes key;
    bool want;
  } cases[] = {
      {"compressed", kGCompressed, true},
      {"uncompressed", kGUncompressed, true},
      {"hybrid with matching parity", hybridEven, true},
      {"hybrid with wrong parity", hybridOdd, false},
      {"point off the curve", offCurve, false},
      {"04 prefix with 33 bytes", shortUncompressed, false},
      {"compressed with 65 bytes", Bytes{0x02} + Bytes(kGUncompressed.begin() + 1, kGUncompressed.end()), false},
      {"empty", Bytes{}, false},
      {"x at the field prime",
       H("02fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2f"), false},
      {"compressed with the other parity", Bytes{0x03} + Bytes(kGCompressed.begin() + 1, kGCompressed.end()), false},
  };
  // The second round finds the keys that parsed in the thread's key cache.
  for (int round = 0; round < 2; ++round)
    for (const auto& c : cases) EXPECT_EQ(Verify(c.key, h, sig), c.want) << c.name << ", round " << round;
  // An all-zero hash must not verify against a signature over another hash.
  EXPECT_FALSE(Verify(kGCompressed, util::Hash{}, sig)) << "other hash";
  EXPECT_FALSE(Verify(kGCompressed, Bytes(31, 0), sig)) << "31-byte hash";
}

TEST(Keys, VerifyDerEdgeCases) {
  const util::Hash h = satoshiHash();
  const Bytes sig = *Sign(kOne, h);
  // R's contents start at offset 4, with the length byte at offset 3.
  const Bytes r(sig.begin() + 4, sig.begin() + 4 + sig[3]);  // 33 bytes, 00-padded
  const Bytes s(sig.begin() + 6 + sig[3], sig.end());
  ASSERT_EQ(der(r, s), sig);
  const Bytes rBare(r.begin() + 1, r.end());  // top bit set: negative without the pad
  // order − S is the other valid S for the same R. Verify accepts it, so low S is enforced only by
  // Sign.
  const Bytes highS = derInt(num(kOrder) - num(s));
  const Bytes n = derInt(num(kOrder));
  const Bytes nPlusR = derInt(num(kOrder) + num(r));

  Bytes wrongSeqLen = sig;
  // The outer length claims one byte more than the data holds.
  wrongSeqLen[1] += 1;
  Bytes wrongSeqTag = sig;
  wrongSeqTag[0] = 0x31;
  Bytes wrongIntTag = sig;
  wrongIntTag[2] = 0x03;
  Bytes rLenTooLong = sig;
  // R's length is set to the whole signature's size, running past the end.
  rLenTooLong[3] = static_cast<uint8_t>(sig.size());

  struct Case {
    const char* name;
    Bytes sig;
    bool want;
  } cases[] = {
      {"valid", sig, true},
      {"high S", der(r, highS), true},
      {"superfluous zero in R", der(Bytes{0} + r, s), false},
      {"superfluous zero in S", der(r, Bytes{0} + s), false},
      {"negative R", der(rBare, s), false},
      {"negative S", der(r, Bytes{static_cast<uint8_t>(s[0] | 0x80)} + Bytes(s.begin() + 1, s.end())), false},
      {"empty R", der(Bytes{}, s), false},
      {"empty S", der(r, Bytes{}), false},
      {"R zero", der(Bytes{0}, s), false},
      {"S zero", der(r, Bytes{0}), false},
      {"R equal to n", der(n, s), false},
      {"S equal to n", der(r, n), false},
      {"R above 2^256 (n plus R)", der(nPlusR, s), false},
      {"wrong SEQUENCE length", wrongSeqLen, false},
      {"SET instead of SEQUENCE", wrongSeqTag, false},
      {"R not an INTEGER", wrongIntTag, false},
      {"R length past the end", rLenTooLong, false},
      {"trailing byte", sig + Bytes{0x01}, false},
      {"trailing byte counted in SEQUENCE", [&] {
         // The extra byte is even counted in the SEQUENCE length, yet it is still refused.
         Bytes b = sig + Bytes{0x01};
         b[1] += 1;
         return b;
       }(), false},
      {"shorter than 8 bytes", Bytes{0x30, 0x04, 0x02, 0x01, 0x01, 0x02, 0x01}, false},
      {"empty", Bytes{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(Verify(kGCompressed, h, c.sig), c.want) << c.name;

  // The 8-byte minimum and 72-byte maximum are inclusive.
  const Bytes smallest = der(Bytes{0x01}, Bytes{0x01});
  // Two one-byte INTEGERs take 2 + 3 + 3 = 8 bytes.
  ASSERT_EQ(smallest.size(), 8u);
  EXPECT_FALSE(Verify(kGCompressed, h, smallest));  // well-formed, does not verify
  // order − 1 starts with 0xff, so derInt pads it to 33 bytes; with the 33-byte R the total is 2 +
  // 35 + 35 = 72.
  const Bytes biggest = der(r, derInt(num(kOrder) - 1));
  ASSERT_EQ(biggest.size(), 72u);
  EXPECT_FALSE(Verify(kGCompressed, h, biggest));
}

// getline gives no token after a final comma, so one empty field is added; callers strip the CR
// first.
std::vector<std::string> splitCsv(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream ss(line);
  std::string f;
  while (std::getline(ss, f, ',')) out.push_back(f);
  if (!line.empty() && line.back() == ',') out.emplace_back();
  return out;
}

// Every row of the BIP-340 vectors. Messages of 32 bytes go through
// SchnorrVerify; the others through the any-length form (and SchnorrVerify
// must refuse them). Rows with a secret key also check SchnorrSign.
TEST(Schnorr, Bip340Vectors) {
  QVAN_REQUIRE_VECTORS(dir, "bip-0340");
  std::ifstream in(dir / "test-vectors.csv");
  std::string line;
  // The header line is skipped without checking it.
  std::getline(in, line);  // header
  int rows = 0;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    auto f = splitCsv(line);
    // The columns used are index, secret key, public key, aux randomness, message, signature and
    // expected result.
    ASSERT_GE(f.size(), 7u) << line;
    const std::string& idx = f[0];
    const Bytes pub = H(f[2]), msg = H(f[4]), sig = H(f[5]);
    // Any result text other than "TRUE" counts as an expected failure.
    const bool want = f[6] == "TRUE";
    if (msg.size() == 32) {
      EXPECT_EQ(SchnorrVerify(pub, msg, sig), want) << "row " << idx;
    } else {
      EXPECT_FALSE(SchnorrVerify(pub, msg, sig)) << "row " << idx;
    }
    EXPECT_EQ(SchnorrVerifyAnyLength(pub, msg, sig), want) << "row " << idx;
    // Only rows with a secret key and a 32-byte message check signing, with the row's aux bytes
    // making the signature reproducible.
    if (!f[1].empty() && msg.size() == 32) {
      const Bytes key = H(f[1]);
      EXPECT_EQ(Hex(*XOnlyPubKeyFromPrivKey(key)), Hex(pub)) << "row " << idx;
      auto aux = util::ParseHexArray<32>(f[3]);
      ASSERT_TRUE(aux) << "row " << idx;
      auto got = SchnorrSign(key, msg, *aux);
      ASSERT_TRUE(got.ok()) << "row " << idx;
      EXPECT_EQ(Hex(*got), Hex(sig)) << "row " << idx;
    }
    ++rows;
  }
  // The row count is pinned, so a truncated or changed file fails.
  EXPECT_EQ(rows, 19);
}

TEST(Schnorr, LengthChecksAndSigning) {
  auto kp = GenerateKeyPair();
  ASSERT_TRUE(kp.ok());
  const util::Hash msg = satoshiHash();
  auto sig = SchnorrSign(kp->PrivKey, msg);  // fresh aux randomness
  ASSERT_TRUE(sig.ok());
  const util::Hash pub = *XOnlyPubKeyFromPrivKey(kp->PrivKey);
  EXPECT_TRUE(SchnorrVerify(pub, msg, *sig));
  // SchnorrVerify needs a 32-byte x-only key, a 64-byte signature and a 32-byte message, and
  // refuses any other length.
  EXPECT_FALSE(SchnorrVerify(kp->PubKey, msg, *sig)) << "33-byte key";
  EXPECT_FALSE(SchnorrVerify(pub, msg, Bytes(sig->begin(), sig->end()) + Bytes{0})) << "65-byte signature";
  EXPECT_FALSE(SchnorrVerify(pub, Bytes(msg.begin(), msg.end() - 1), *sig)) << "31-byte message";
  util::Hash other = msg;
  other[5] ^= 1;
  EXPECT_FALSE(SchnorrVerify(pub, other, *sig));
  // Message and key lengths fail with separate messages.
  EXPECT_EQ(SchnorrSign(kp->PrivKey, Bytes(31, 0)).error().message(), "message must be 32 bytes");
  EXPECT_EQ(SchnorrSign(Bytes(31, 0), msg).error().message(), "private key must be 32 bytes");
}

}  // namespace
}  // namespace qvan::crypto
