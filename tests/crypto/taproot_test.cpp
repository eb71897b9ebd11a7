/*
 * Checks the taproot helpers against the BIP-341 wallet vectors and against chosen edge cases. It
 * covers script-tree leaf and branch hashes, the tweak scalar, tweaked public and private keys,
 * the output script and the control-block parity bit. The vector tests read the JSON file from the
 * directory that QVAN_REQUIRE_VECTORS provides, rebuild the intermediate values and compare their
 * hex. The other tests pin the byte layout hashed for branches and leaves, the compact-size length
 * encoding and each error message of the tweak functions.
 */
#include "crypto/taproot.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "crypto/hash.h"
#include "crypto/keys.h"
#include "testutil/testutil.h"

namespace qvan::crypto {
namespace {

using nlohmann::json;
using testutil::H;
using util::Bytes;
using util::Hash;
using util::Hex;

// The parse result is dereferenced unchecked, so only 64-digit hex literals are passed in.
Hash hashOf(std::string_view hex) { return *util::ParseHexArray<32>(hex); }

// Leaf hashes of a BIP-341 script tree (a leaf object or a two-element
// array), indexed by leaf id, and the tree's Merkle root.
Hash treeRoot(const json& node, std::map<int, Hash>& leaves) {
  // A two-element array is a branch: both subtrees are hashed first, left then right, and then
  // combined; leaves are recorded as the recursion reaches them.
  if (node.is_array()) return TapBranchHash(treeRoot(node[0], leaves), treeRoot(node[1], leaves));
  Hash leaf = TapLeafHash(node["leafVersion"].get<uint8_t>(), H(node["script"].get<std::string>()));
  // Indexed by the leaf's id, so the vector's leafHashes array can be compared entry by entry.
  leaves[node["id"].get<int>()] = leaf;
  return leaf;
}

TEST(Taproot, Bip341ScriptPubKeyVectors) {
  QVAN_REQUIRE_VECTORS(dir, "bip-0341");
  auto vectors = json::parse(testutil::ReadFile(dir / "wallet-test-vectors.json"));
  int n = 0;
  for (const auto& v : vectors["scriptPubKey"]) {
    const std::string internal = v["given"]["internalPubkey"];
    const auto& tree = v["given"]["scriptTree"];
    const auto& want = v["intermediary"];
    std::optional<Hash> root;
    if (!tree.is_null()) {
      std::map<int, Hash> leaves;
      root = treeRoot(tree, leaves);
      ASSERT_EQ(leaves.size(), want["leafHashes"].size()) << internal;
      for (const auto& [id, h] : leaves) EXPECT_EQ(Hex(h), want["leafHashes"][id]) << internal << " leaf " << id;
      EXPECT_EQ(Hex(*root), want["merkleRoot"]) << internal;
    } else {
      EXPECT_TRUE(want["merkleRoot"].is_null());
    }
    const Bytes key = H(internal);
    // With no tree the tweak is computed over an empty root, which is the key-path-only case.
    const util::ByteSpan rootBytes = root ? util::ByteSpan(*root) : util::ByteSpan();
    EXPECT_EQ(Hex(*tapTweakScalar(key, rootBytes)), want["tweak"]) << internal;
    auto out = root ? TapTweakPubKey(key, util::ByteSpan(*root)) : TapTweakPubKey(key);
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(Hex(out->Key), want["tweakedPubkey"]) << internal;
    // 0x51 0x20 is OP_1 followed by a 32-byte push, the segwit version 1 output script.
    EXPECT_EQ("5120" + Hex(out->Key), v["expected"]["scriptPubKey"]) << internal;
    // The first byte of a control block is leaf version | parity of Q.
    if (v["expected"].contains("scriptPathControlBlocks")) {
      const Bytes cb = H(v["expected"]["scriptPathControlBlocks"][0].get<std::string>());
      EXPECT_EQ(out->OddY, (cb[0] & 1) == 1) << internal;
    }
    ++n;
  }
  // Fails if the loop saw a different number of vectors than the seven expected.
  EXPECT_EQ(n, 7);
}

// The key-path part: internal and tweaked private keys, and the published
// witness signature over the published digest. Computing sigMsg/sigHash from
// the transaction is not done: those digests are Bitcoin's, while ours start
// with a network identifier, so they are tested with our digest code instead.
TEST(Taproot, Bip341KeyPathKeys) {
  QVAN_REQUIRE_VECTORS(dir, "bip-0341");
  auto vectors = json::parse(testutil::ReadFile(dir / "wallet-test-vectors.json"));
  int n = 0;
  for (const auto& in : vectors["keyPathSpending"][0]["inputSpending"]) {
    const Bytes priv = H(in["given"]["internalPrivkey"].get<std::string>());
    const auto& want = in["intermediary"];
    const auto& rootJson = in["given"]["merkleRoot"];
    std::optional<Bytes> root;
    if (!rootJson.is_null()) root = H(rootJson.get<std::string>());
    EXPECT_EQ(Hex(*XOnlyPubKeyFromPrivKey(priv)), want["internalPubkey"]);
    const Bytes internal = H(want["internalPubkey"].get<std::string>());
    // An empty Bytes takes the place of an absent merkle root, just as the empty span does in the
    // scriptPubKey test.
    EXPECT_EQ(Hex(*tapTweakScalar(internal, root ? *root : Bytes{})), want["tweak"]);
    auto tweaked = root ? TapTweakPrivKey(priv, util::ByteSpan(*root)) : TapTweakPrivKey(priv);
    ASSERT_TRUE(tweaked.ok()) << tweaked.error().message();
    EXPECT_EQ(Hex(*tweaked), want["tweakedPrivkey"]);
    // The tweaked private key belongs to the tweaked output key.
    auto out = root ? TapTweakPubKey(internal, util::ByteSpan(*root)) : TapTweakPubKey(internal);
    EXPECT_EQ(*XOnlyPubKeyFromPrivKey(*tweaked), out->Key);
    const Bytes sig = H(in["expected"]["witness"][0].get<std::string>());
    // The witness's first 64 bytes are the Schnorr signature. Verifying it against the tweaked key
    // and the published sigHash confirms the key pair without recomputing the digest.
    EXPECT_TRUE(SchnorrVerify(out->Key, H(want["sigHash"].get<std::string>()), Bytes(sig.begin(), sig.begin() + 64)));
    ++n;
  }
  EXPECT_GT(n, 0);
}

TEST(Taproot, BranchHashIsSymmetric) {
  const Hash a = Sha256(util::ToBytes("a")), b = Sha256(util::ToBytes("b"));
  // Children are sorted before hashing, so argument order does not matter, but a different sibling
  // must change the result.
  EXPECT_EQ(TapBranchHash(a, b), TapBranchHash(b, a));
  EXPECT_NE(TapBranchHash(a, b), TapBranchHash(a, a));
  Hash lo{}, hi{};
  lo[0] = 0x01;
  hi[0] = 0x80;  // compared as unsigned bytes
  Bytes both(lo.begin(), lo.end());
  both.insert(both.end(), hi.begin(), hi.end());
  // Passed as (hi, lo), the hashed input is lo then hi, because 0x01 sorts before 0x80.
  EXPECT_EQ(TapBranchHash(hi, lo), TaggedHash("TapBranch", both));
}

TEST(Taproot, TweakErrors) {
  // A key that lifts, so the root cases fail only because of the root.
  const Bytes g = H("79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
  struct Case {
    const char* name;
    Bytes key;
    std::optional<Bytes> root;
    std::string want;
  } cases[] = {
      {"31-byte key", Bytes(31, 1), std::nullopt, "TapTweakPubKey: internalKey must be 32 bytes"},
      {"31-byte root", g, Bytes(31, 0), "TapTweakPubKey: merkleRoot must be 32 bytes, got 31"},
      {"empty root given", g, Bytes{}, "TapTweakPubKey: merkleRoot must be 32 bytes, got 0"},
      {"x not on the curve", H("0000000000000000000000000000000000000000000000000000000000000005"), std::nullopt,
       "TapTweakPubKey: lift_x failed: invalid public key: x coordinate is not on the secp256k1 curve"},
      {"x at the field prime", H("fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2f"), std::nullopt,
       "TapTweakPubKey: lift_x failed: invalid public key: x >= field prime"},
  };
  for (const auto& c : cases) {
    // got.error() is read directly, so every case must produce an error.
    auto got = c.root ? TapTweakPubKey(c.key, util::ByteSpan(*c.root)) : TapTweakPubKey(c.key);
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }
  // A hash-derived tweak is out of range with negligible probability, so
  // the range check is tested on chosen values.
  Hash order = hashOf("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
  Hash below = order;
  // One below the order, the largest tweak accepted, which comes back unchanged.
  below[31] -= 1;
  EXPECT_EQ(tapTweakFromHash(order).error().message(),
            "taptweak: hash \xe2\x89\xa5 curve order (retry with different merkle root)");
  EXPECT_EQ(tapTweakFromHash(Hash{}).error().message(), "taptweak: hash is zero");
  EXPECT_EQ(*tapTweakFromHash(below), below);
}

TEST(Taproot, CompactSize) {
  struct Case {
    uint64_t v;
    std::string hex;
  } cases[] = {
      {0, "00"},           {252, "fc"},
      {253, "fdfd00"},     {65535, "fdffff"},
      {65536, "fe00000100"}, {4294967295, "feffffffff"},
      {4294967296, "ff0000000001000000"},
  };
  // Values up to 252 take one byte. 253 becomes fd then two little-endian bytes (fd00), 65536
  // becomes fe then four (00000100), and 2^32 becomes ff then eight.
  for (const auto& c : cases) EXPECT_EQ(Hex(encodeCompactSize(c.v)), c.hex) << c.v;
}

TEST(Taproot, LeafHashCoversVersionAndLength) {
  const Bytes script(300, 0x51);  // a three-byte length prefix
  // 0xc0 is the version byte; fd 2c 01 encodes the length 300 = 0x012c as a prefix plus two
  // little-endian bytes.
  Bytes msg{0xc0, 0xfd, 0x2c, 0x01};
  msg.insert(msg.end(), script.begin(), script.end());
  EXPECT_EQ(TapLeafHash(kTapLeafVersion, script), TaggedHash("TapLeaf", msg));
  // Changing only the version byte changes the hash.
  EXPECT_NE(TapLeafHash(0xc2, script), TapLeafHash(kTapLeafVersion, script));
}

}  // namespace
}  // namespace qvan::crypto
