/*
 * Tests the ElligatorSwift functions against BIP-324 vectors read from CSV files. These cover
 * decoding a 64-byte encoding to an x coordinate, the inverse map XSwiftECInv in all eight cases,
 * and the x-only and V2 ECDH key exchanges. Further tests check that freshly created keys agree on
 * the secret and that encoding one key twice gives different bytes that decode alike. They also
 * check that invalid private keys are refused and that a moved-from SecretBytes reads back as
 * zeros.
 */
#include "crypto/ellswift.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "testutil/testutil.h"

namespace qvan::crypto {
namespace {

using testutil::H;

// Rows of a CSV file with a header line, as column name → text.
std::vector<std::map<std::string, std::string>> readCsv(const std::filesystem::path& path) {
  std::istringstream in(testutil::ReadFile(path));
  // Strips a trailing CR so that CRLF files parse. getline yields no token after a final comma, so
  // one empty cell is added; for example, "a,b," gives {"a","b",""}.
  auto split = [](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> cells;
    std::string cell;
    std::istringstream ls(line);
    while (std::getline(ls, cell, ',')) cells.push_back(cell);
    if (!line.empty() && line.back() == ',') cells.emplace_back();
    return cells;
  };
  std::string line;
  // The first line holds the column names.
  std::getline(in, line);
  auto names = split(line);
  std::vector<std::map<std::string, std::string>> rows;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto cells = split(line);
    std::map<std::string, std::string> row;
    // Cells beyond the header's count are dropped. Columns missing from a short row are absent, so
    // row.at on them throws.
    for (size_t i = 0; i < names.size() && i < cells.size(); ++i) row[names[i]] = cells[i];
    rows.push_back(std::move(row));
  }
  return rows;
}

// Parses the text into exactly N bytes, aborting the whole test binary if ParseHexArray rejects
// it.
template <size_t N>
std::array<uint8_t, N> A(const std::string& hex) {
  auto a = util::ParseHexArray<N>(hex);
  if (!a) std::abort();
  return *a;
}

TEST(EllSwiftTest, DecodesEveryVector) {
  QVAN_REQUIRE_VECTORS(dir, "bip-0324");
  auto rows = readCsv(dir / "ellswift_decode_test_vectors.csv");
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.at("ellswift") + " " + row.at("comment"));
    EXPECT_EQ(util::Hex(EllSwiftDecode(A<64>(row.at("ellswift")))), row.at("x"));
  }
}

TEST(EllSwiftTest, InvertsEveryVectorInEveryBranch) {
  QVAN_REQUIRE_VECTORS(dir, "bip-0324");
  auto rows = readCsv(dir / "xswiftec_inv_test_vectors.csv");
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    auto u = A<32>(row.at("u"));
    auto x = A<32>(row.at("x"));
    for (int c = 0; c < 8; ++c) {
      SCOPED_TRACE(row.at("u") + " case " + std::to_string(c));
      // An empty expected cell means that case has no preimage, which matches the "" used when
      // XSwiftECInv returns nothing.
      const std::string& want = row.at("case" + std::to_string(c) + "_t");
      auto t = XSwiftECInv(x, u, c);
      EXPECT_EQ(t ? util::Hex(*t) : "", want);
      if (t) {
        // Any t that is returned must map back to the same x through the forward map XSwiftEC.
        EXPECT_EQ(XSwiftEC(u, *t), x);
      }
    }
  }
}

// Only the key exchange of these rows applies to our transport: its key
// schedule and packet layout differ from the rest of those vectors.
TEST(EllSwiftTest, SharedSecretOfEveryPacketVector) {
  QVAN_REQUIRE_VECTORS(dir, "bip-0324");
  auto rows = readCsv(dir / "packet_encoding_test_vectors.csv");
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    SCOPED_TRACE("row " + row.at("in_idx"));
    SecretBytes priv(A<32>(row.at("in_priv_ours")));
    auto ours = A<64>(row.at("in_ellswift_ours"));
    auto theirs = A<64>(row.at("in_ellswift_theirs"));
    EXPECT_EQ(util::Hex(EllSwiftDecode(ours)), row.at("mid_x_ours"));
    EXPECT_EQ(util::Hex(EllSwiftDecode(theirs)), row.at("mid_x_theirs"));
    // First the bare shared x coordinate, then V2Ecdh, which also takes both encodings and whether
    // this side initiates.
    auto x = XOnlyEcdh(priv, theirs);
    ASSERT_TRUE(x.ok()) << x.error().message();
    EXPECT_EQ(util::Hex(x->span()), row.at("mid_x_shared"));
    auto secret = V2Ecdh(priv, theirs, ours, row.at("in_initiating") == "1");
    ASSERT_TRUE(secret.ok()) << secret.error().message();
    EXPECT_EQ(util::Hex(secret->span()), row.at("mid_shared_secret"));
  }
}

TEST(EllSwiftTest, CreatedKeysAgreeOnTheSecret) {
  for (int i = 0; i < 4; ++i) {
    auto a = EllSwiftCreate();
    auto b = EllSwiftCreate();
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(a->pub, b->pub);
    // Each side passes its own private key, the peer's encoding and then its own, with opposite
    // initiator flags.
    auto sa = V2Ecdh(a->priv, b->pub, a->pub, true);
    auto sb = V2Ecdh(b->priv, a->pub, b->pub, false);
    ASSERT_TRUE(sa.ok() && sb.ok());
    EXPECT_EQ(util::Hex(sa->span()), util::Hex(sb->span()));
    // The roles are part of the hash.
    EXPECT_NE(util::Hex(sa->span()), util::Hex(V2Ecdh(a->priv, b->pub, a->pub, false)->span()));
  }
}

TEST(EllSwiftTest, EncodingsOfOneKeyDifferButDecodeAlike) {
  // Private key 1, so both encodings must decode to the generator's x.
  SecretBytes priv(A<32>("0000000000000000000000000000000000000000000000000000000000000001"));
  auto e1 = EllSwiftEncode(priv);
  auto e2 = EllSwiftEncode(priv);
  ASSERT_TRUE(e1.ok() && e2.ok());
  EXPECT_NE(*e1, *e2);
  // x of the generator point.
  const std::string gx = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
  EXPECT_EQ(util::Hex(EllSwiftDecode(*e1)), gx);
  EXPECT_EQ(util::Hex(EllSwiftDecode(*e2)), gx);
}

TEST(EllSwiftTest, RefusesInvalidPrivateKeys) {
  auto enc = EllSwiftCreate();
  ASSERT_TRUE(enc.ok());
  const std::string order = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
  // Both the all-zero key and a key equal to the order are refused, by encoding and by V2Ecdh,
  // with the same message.
  for (const std::string& hex : {std::string(64, '0'), order}) {
    SecretBytes bad(A<32>(hex));
    EXPECT_EQ(EllSwiftEncode(bad).error().message(), "invalid private key");
    EXPECT_EQ(V2Ecdh(bad, enc->pub, enc->pub, true).error().message(), "invalid private key");
  }
}

TEST(EllSwiftTest, MovedFromSecretIsWiped) {
  SecretBytes a(A<32>(std::string(64, 'a')));
  SecretBytes b(std::move(a));
  // Moving out of a SecretBytes leaves the source all zeros, while the target keeps the bytes.
  EXPECT_EQ(util::Hex(a.span()), std::string(64, '0'));  // NOLINT: inspecting the moved-from value on purpose
  EXPECT_EQ(util::Hex(b.span()), std::string(64, 'a'));
}

}  // namespace
}  // namespace qvan::crypto
