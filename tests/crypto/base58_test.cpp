/*
 * Tests plain base58 against shared vectors and edge cases, and the versioned, checksummed
 * Base58Check form built on it. It also tests PubKeyToAddress, whose result decodes with
 * Base58Check to the given version and a 20-byte payload. Plain decoding reports bad input as an
 * empty result. Base58CheckDecode instead returns a status whose error message names the failure.
 */
#include "crypto/base58.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "crypto/address.h"
#include "testutil/testutil.h"

namespace qvan::crypto {
namespace {

using testutil::H;
using util::Bytes;
using util::Hex;

TEST(Base58, PublicVectors) {
  QVAN_REQUIRE_VECTORS(dir, "base58");
  auto cases = nlohmann::json::parse(testutil::ReadFile(dir / "base58_encode_decode.json"));
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    // Each vector is a [hex, text] pair, and both directions are checked.
    const std::string hex = c[0], text = c[1];
    EXPECT_EQ(base58Encode(H(hex)), text) << hex;
    EXPECT_EQ(Hex(base58Decode(text)), hex) << text;
  }
}

TEST(Base58, EdgeCases) {
  EXPECT_EQ(base58Encode(Bytes{}), "");
  // Each leading zero byte becomes one '1', and each '1' decodes back to a zero byte.
  EXPECT_EQ(base58Encode(Bytes{0, 0}), "11");
  EXPECT_EQ(base58Decode("11"), (Bytes{0, 0}));
  EXPECT_TRUE(base58Decode("").empty());
  EXPECT_EQ(base58Decode("1z"), (Bytes{0, 57}));
  // '2' has value 1 and '1' has value 0, so "21" is 1×58 + 0 = 58.
  EXPECT_EQ(base58Decode("21"), (Bytes{58}));
  // Characters outside the alphabet, a space, and non-ASCII bytes anywhere all give an empty
  // result, the same as decoding "".
  for (const char* bad : {"0", "O", "I", "l", "2g0", "a b", "\xc3\xa9", "2g\xff"})
    EXPECT_TRUE(base58Decode(bad).empty()) << bad;
}

TEST(Base58Check, RoundTripsAnyVersion) {
  const std::string zeros = Base58CheckEncode(0, Bytes(20, 0));
  // The version byte 0 and the 20 zero payload bytes each become a leading '1', giving 21 of them.
  EXPECT_EQ(zeros.substr(0, 21), std::string(21, '1'));
  auto d = Base58CheckDecode(zeros);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->Version, 0);
  EXPECT_EQ(d->Payload, Bytes(20, 0));

  for (uint8_t version : {0, 50, 111, 255}) {
    const Bytes payload = H("000102030405060708090a0b0c0d0e0f10111213");
    auto got = Base58CheckDecode(Base58CheckEncode(version, payload));
    ASSERT_TRUE(got.ok()) << int{version};
    EXPECT_EQ(got->Version, version);
    EXPECT_EQ(got->Payload, payload);
  }
  auto empty = Base58CheckDecode(Base58CheckEncode(7, Bytes{}));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->Version, 7);
  EXPECT_TRUE(empty->Payload.empty());
}

TEST(Base58Check, Errors) {
  const std::string good = Base58CheckEncode(50, Bytes(20, 0xab));
  for (const char bad : {'0', 'O', 'I', 'l'}) {
    std::string s = good;
    // A character outside the alphabet empties the base58 decode, so the error is "too short"
    // rather than a checksum failure.
    s[5] = bad;
    EXPECT_EQ(Base58CheckDecode(s).error().message(), "base58check: too short") << bad;
  }
  EXPECT_EQ(Base58CheckDecode("").error().message(), "base58check: too short");
  EXPECT_EQ(Base58CheckDecode("1111").error().message(), "base58check: too short");
  EXPECT_EQ(Base58CheckDecode(good + "\xc3\xa9").error().message(), "base58check: too short");
  // Every one-character change is caught by the checksum (or shortens the data).
  for (size_t i = 0; i < good.size(); ++i) {
    std::string s = good;
    // Swapping in 'z', or 'y' where the character already is 'z', keeps every character inside the
    // alphabet, so decoding reaches the length or checksum check.
    s[i] = s[i] == 'z' ? 'y' : 'z';
    const std::string msg = Base58CheckDecode(s).error().message();
    EXPECT_TRUE(msg == "base58check: invalid checksum" || msg == "base58check: too short") << i << ": " << msg;
  }
}

TEST(Address, PubKeyToAddress) {
  const Bytes g = H("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
  const Bytes gFull = H(
      "0479be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
      "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8");
  EXPECT_EQ(*PubKeyToAddress(g, 0), "1BgGZ9tcN4rm9KBzDn7KprQz87SZ26SAMH");
  EXPECT_EQ(*PubKeyToAddress(gFull, 0), "1EHNa6Q4Jz2uvNExL497mE43ikXhwF6kZm");
  auto addr = PubKeyToAddress(g, 50);
  ASSERT_TRUE(addr.ok());
  EXPECT_EQ(addr->size(), 34u);
  auto d = Base58CheckDecode(*addr);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->Version, 50);
  EXPECT_EQ(Hex(d->Payload), "751e76e8199196d454941c45d1b3a323f1433bd6");
  EXPECT_TRUE(PubKeyToAddress(Bytes{0x01}, 111).ok()) << "the key is not checked";
  // An empty key is refused with an error, while a one-byte key is accepted.
  EXPECT_EQ(PubKeyToAddress(Bytes{}, 50).error().message(), "public key bytes cannot be empty");
}

}  // namespace
}  // namespace qvan::crypto
