/*
 * Checks Merkle roots of transaction lists, the witness commitment and its output script, and the
 * coinbase builder against values worked out in the tests themselves. Pair rebuilds one tree node
 * by hand, so the expected roots are written out level by level. Tx makes small one-input
 * transactions that differ by their version. The subtree test hashes runs of leaves apart and
 * joins their roots, and expects both the root and the mutation flag of the full list.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "crypto/hash.h"
#include "primitives/coinbase.h"
#include "primitives/merkle.h"
#include "testutil/testutil.h"

namespace qvan::primitives {
namespace {

using testutil::H;

// The previous output id is filled with the version byte, so Tx(1), Tx(2) and Tx(3) differ in both
// TxID and WTxID.
TransactionRef Tx(uint32_t version) {
  auto tx = std::make_shared<Transaction>();
  tx->Version = version;
  tx->Inputs.resize(1);
  tx->Inputs[0].PreviousOutput.TxID.fill(static_cast<uint8_t>(version));
  tx->Outputs.push_back(TxOutput{1, {0x51}});
  return tx;
}

// One tree node: the two 32-byte hashes are concatenated into 64 bytes and double SHA3-256 hashed.
Hash Pair(const Hash& a, const Hash& b) {
  Bytes buf(a.begin(), a.end());
  buf.insert(buf.end(), b.begin(), b.end());
  return crypto::DoubleSHA3256(buf);
}

TEST(Merkle, Roots) {
  EXPECT_EQ(CalcMerkleRoot({}), Hash{});

  auto cb = std::make_shared<Transaction>(NewCoinbaseTx(5, 50, Bytes{0x51}, 0));
  // A one-leaf tree has that leaf as its root, with no hashing step.
  EXPECT_EQ(CalcMerkleRoot({cb}), cb->TxID());
  // In the witness tree the coinbase leaf is the zero hash, so a list holding only the coinbase
  // has the zero hash as its root.
  EXPECT_EQ(CalcWitnessMerkleRoot({cb}), Hash{});

  auto a = Tx(1), b = Tx(2), c = Tx(3);
  // Three leaves: the odd last leaf is paired with itself, so the root is Pair(Pair(a, b), Pair(c,
  // c)).
  Hash want = Pair(Pair(a->TxID(), b->TxID()), Pair(c->TxID(), c->TxID()));
  EXPECT_EQ(CalcMerkleRoot({a, b, c}), want);
  // The coinbase's WTxID leaf is replaced by the zero hash, while b and c keep theirs.
  Hash wwant = Pair(Pair(Hash{}, b->WTxID()), Pair(c->WTxID(), c->WTxID()));
  EXPECT_EQ(CalcWitnessMerkleRoot({cb, b, c}), wwant);

  // The commitment is the double hash of the witness root followed by 32 zero bytes, 64 bytes in
  // all.
  Bytes buf(wwant.begin(), wwant.end());
  buf.resize(64, 0);
  EXPECT_EQ(ComputeWitnessCommitment({cb, b, c}), crypto::DoubleSHA3256(buf));
}

// A root computed from the nodes of runs of 2^levels leaves, each hashed
// apart, is the root of the whole list, and finds the same mutations.
TEST(Merkle, RootFromSubtrees) {
  struct Case {
    size_t leaves;
    int levels;
    // Each pair (a, b) copies leaf a over leaf b before hashing, making two leaves equal.
    std::vector<std::pair<size_t, size_t>> equal;  // leaf b becomes a copy of leaf a
  };
  const std::vector<Case> cases = {
      {2, 1, {}},          {3, 1, {}},         {5, 2, {}},          {33, 5, {}},         {63, 5, {}},
      {64, 5, {}},         {65, 5, {}},        {97, 5, {}},         {201, 5, {}},        {201, 5, {{199, 200}}},
      {200, 5, {{198, 199}}}, {70, 5, {{64, 65}}}, {70, 5, {{68, 69}}}, {96, 5, {{94, 95}}}, {40, 3, {{2, 3}, {32, 33}}},
      {66, 5, {{62, 63}}},
  };
  for (const Case& c : cases) {
    std::vector<Hash> leaves(c.leaves);
    for (size_t i = 0; i < c.leaves; ++i) {
      leaves[i][0] = static_cast<uint8_t>(i);
      leaves[i][1] = static_cast<uint8_t>(i >> 8);
    }
    for (auto [a, b] : c.equal) leaves[b] = leaves[a];
    bool wantMutated = false;
    const Hash want = MerkleRootOf(leaves, &wantMutated);
    // Leaves per subtree: levels 5 gives runs of 32, so 33 leaves split into a run of 32 and a run
    // of 1.
    const size_t run = size_t{1} << c.levels;
    std::vector<Hash> nodes;
    bool mutated = false;
    for (size_t from = 0; from < leaves.size(); from += run) {
      bool m = false;
      // The last run can be shorter than `run`; subspan takes only what is left, for example 201
      // leaves leave a run of 9.
      nodes.push_back(MerkleSubtreeRoot(std::span(leaves).subspan(from, std::min(run, leaves.size() - from)), c.levels, &m));
      mutated = mutated || m;
    }
    bool top = false;
    EXPECT_EQ(MerkleRootOf(nodes, &top), want) << c.leaves << " leaves";
    // A mutation found in any subtree, or in the top tree over the subtree roots, has to match the
    // flag of the full computation.
    EXPECT_EQ(mutated || top, wantMutated) << c.leaves << " leaves";
    // Only equal sibling leaves count as a mutation, so an even first index is required: {198,
    // 199} is flagged, {199, 200} is not, and only the last pair of a case decides.
    EXPECT_EQ(wantMutated, !c.equal.empty() && c.equal.back().first % 2 == 0) << c.leaves << " leaves";
  }
}

TEST(Merkle, WitnessCommitmentScriptAndExtraction) {
  Hash c1{}, c2{};
  c1.fill(1);
  c2.fill(2);
  Bytes s1 = BuildWitnessCommitmentScript(c1);
  // 38 bytes: a 6-byte prefix followed by the 32-byte commitment.
  ASSERT_EQ(s1.size(), 38u);
  EXPECT_EQ(Bytes(s1.begin(), s1.begin() + 6), H("6a24aa21a9ed"));

  Transaction cb = NewCoinbaseTx(1, 50, Bytes{0x51}, 0);
  // A coinbase without a commitment output, and a null transaction, both give no value.
  EXPECT_FALSE(ExtractWitnessCommitment(&cb).has_value());
  EXPECT_FALSE(ExtractWitnessCommitment(nullptr).has_value());

  // A script one byte short of 38 is not recognized as a commitment.
  Bytes short37(s1.begin(), s1.begin() + 37);
  cb.Outputs.push_back(TxOutput{0, short37});
  EXPECT_FALSE(ExtractWitnessCommitment(&cb).has_value());

  cb.Outputs.push_back(TxOutput{0, s1});
  Bytes s2_long = BuildWitnessCommitmentScript(c2);
  s2_long.push_back(0x99);  // 39 bytes: the last byte is ignored
  cb.Outputs.push_back(TxOutput{0, s2_long});
  auto got = ExtractWitnessCommitment(&cb);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, c2);  // the last match wins
}

TEST(Coinbase, HeightPushes) {
  struct Case {
    uint64_t height;
    const char* want;
  } cases[] = {{0, "0100"},     {1, "0101"},     {127, "017f"},         {128, "028000"},
               {255, "02ff00"}, {256, "020001"}, {65536, "03000001"}, {0x800000, "0400008000"}};
  // A length byte then little-endian bytes; 128 needs a second byte, 0x00, since a single 0x80 has
  // its top bit set, and 0x800000 likewise takes four bytes.
  for (const auto& c : cases) EXPECT_EQ(util::Hex(encodeScriptHeight(c.height)), c.want) << c.height;
}

TEST(Coinbase, Builder) {
  Transaction tx = NewCoinbaseTx(128, 5000, Bytes{0xac}, 0x0102030405060708ULL);
  ASSERT_TRUE(tx.IsCoinbase());
  EXPECT_EQ(tx.Version, 1u);
  EXPECT_EQ(tx.LockTime, 0u);
  EXPECT_EQ(tx.Inputs[0].Sequence, 0xffffffffu);
  // The height push 02 80 00 followed directly by the 8-byte extra nonce in little-endian order,
  // 08 down to 01, with no push byte before it.
  EXPECT_EQ(util::Hex(tx.Inputs[0].ScriptSig), "0280000807060504030201");
  ASSERT_EQ(tx.Outputs.size(), 1u);
  EXPECT_EQ(tx.Outputs[0].Value, 5000);
  EXPECT_EQ(tx.Outputs[0].ScriptPubKey, Bytes{0xac});

  Transaction genesis = NewCoinbaseTx(0, 1, {}, 0);
  const Bytes& s = genesis.Inputs[0].ScriptSig;
  // Height 0 takes the 2-byte push 01 00 and the nonce 8 bytes, so the 39 bytes of kGenesisText
  // start at offset 10.
  ASSERT_EQ(s.size(), 2u + 8 + 39);
  EXPECT_EQ(std::string(s.begin() + 10, s.end()), kGenesisText);
}

}  // namespace
}  // namespace qvan::primitives
