/*
 * Builds taproot outputs that commit to script trees, then checks spends of them through the
 * script path: the witness layout, the control block, the commitment to the output key and the
 * tapscript run. TreeSpend is the shared fixture. It builds a four-leaf tree, tweaks an internal
 * key with the tree's root, and gives each of four inputs a valid witness for one leaf. Each test
 * starts from a fresh TreeSpend and changes one thing, so exactly one message is expected. Other
 * tests build one-leaf trees or chains of random path hashes, and the last test checks the control
 * blocks in the public BIP 341 wallet vectors against verifyTaprootCommitment.
 */
#include "script/tapscript_path.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "script/script.h"
#include "script/script_test_util.h"
#include "script/tapscript.h"
#include "crypto/hash.h"
#include "crypto/taproot.h"
#include "testutil/testutil.h"

namespace qvan::script {
namespace {

using namespace testing;
using ::testing::AnyOf;

// Copies a hash into a byte string so it can be pushed in a script or appended to a control block.
Bytes HashBytes(const Hash& h) { return Bytes(h.begin(), h.end()); }
// Returns a followed by b; a is taken by value, so the caller's vector is not changed.
std::vector<Bytes> Cat2(std::vector<Bytes> a, const std::vector<Bytes>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A script tree of four leaves at depths 1, 2, 3 and 3:
//   root = Branch(A, Branch(B, Branch(C, D)))
// A: <alice> OP_CHECKSIG
// B: OP_SHA256 <SHA-256 of the preimage> OP_EQUAL
// C: <100> OP_CHECKLOCKTIMEVERIFY OP_DROP <bob> OP_CHECKSIG
// D: <template hash of the spending transaction> OP_CHECKTEMPLATEVERIFY
// Input i of the spend spends leaf i of an output to this tree.
struct TreeSpend {
  // alice signs leaf A, bob signs leaf C, and internal is the key that the tree root tweaks into
  // the output key.
  TestKey alice = MakeKey(1), bob = MakeKey(2), internal = MakeKey(5);
  Bytes preimage = util::ToBytes("open sesame");
  // Index i is leaf i: its script, its tagged leaf hash, and its sibling hashes from the leaf up
  // to the root, in control-block order.
  Bytes leaves[4];
  Hash leafHash[4];
  std::vector<Hash> paths[4];
  // The tweaked key together with its y parity; every control block built by ControlBlock repeats
  // that parity in its first byte.
  crypto::TweakedKey output;
  Spend s;

  TreeSpend() {
    // Adds four inputs worth 1000, 2000, 3000 and 4000; their empty scripts are replaced with the
    // P2TR script once the output key is known.
    for (int i = 0; i < 4; ++i) s.Add({}, 1000 * (i + 1));
    // Set before leaf D is built, because the template hash commits to the lock time; 100 also
    // meets leaf C's lock time exactly.
    s.tx.LockTime = 100;
    leaves[0] = Cat({Push(HashBytes(alice.xonly)), {0xac}});
    leaves[1] = Cat({{0xa8}, Push(HashBytes(crypto::Sha256(preimage))), {0x87}});
    leaves[2] = Cat({Push(Bytes{100}), {0xb1, 0x75}, Push(HashBytes(bob.xonly)), {0xac}});
    // Leaf D commits to the template of this transaction at input 3. The witnesses can be filled
    // in later because the template covers version, lock time, scriptSigs, sequences and outputs,
    // but no witness data.
    leaves[3] = Cat({Push(HashBytes(standardTemplateHash(s.tx, 3))), {0xb3}});
    for (int i = 0; i < 4; ++i) leafHash[i] = crypto::TapLeafHash(TapLeafVersion, leaves[i]);
    // The hashing runs bottom-up to mirror Branch(A, Branch(B, Branch(C, D))): C with D first,
    // then B with that result, then A at the root.
    const Hash cd = crypto::TapBranchHash(leafHash[2], leafHash[3]);
    const Hash bcd = crypto::TapBranchHash(leafHash[1], cd);
    const Hash root = crypto::TapBranchHash(leafHash[0], bcd);
    // Each path lists siblings from the leaf upward. For C this is D, then B, then A, so folding
    // leafHash[2] with them rebuilds cd, bcd and root in turn.
    paths[0] = {bcd};
    paths[1] = {cd, leafHash[0]};
    paths[2] = {leafHash[3], leafHash[1], leafHash[0]};
    paths[3] = {leafHash[2], leafHash[1], leafHash[0]};
    output = *crypto::TapTweakPubKey(internal.xonly, util::ByteSpan(root));
    for (auto& script : s.scripts) script = P2TRScript(output.Key);

    // Each witness is the stack items, then the leaf script, then the control block. Input 2 signs
    // with type 0x01 to get a 65-byte signature, and input 3 needs no stack item.
    s.tx.Inputs[0].Witness = {s.TapSig(0, alice, leafHash[0], kMainNet), leaves[0], ControlBlock(0)};
    s.tx.Inputs[1].Witness = {preimage, leaves[1], ControlBlock(1)};
    s.tx.Inputs[2].Witness = {s.TapSig(2, bob, leafHash[2], kMainNet, 0x01), leaves[2], ControlBlock(2)};
    s.tx.Inputs[3].Witness = {leaves[3], ControlBlock(3)};
  }

  // The layout is one byte of leaf version OR'd with the output key's parity, then the 32-byte
  // internal key, then 32 bytes per path hash. That gives 33 + 32·m bytes, for example 129 bytes
  // for leaf C's three hashes.
  Bytes ControlBlock(int leaf) const {
    Bytes cb = Cat({{static_cast<uint8_t>(TapLeafVersion | output.OddY)}, HashBytes(internal.xonly)});
    for (const Hash& h : paths[leaf]) cb = Cat({cb, HashBytes(h)});
    return cb;
  }
};

TEST(TapScriptPath, EveryLeafOfTheTreeSpends) {
  TreeSpend t;
  // Each input is verified on its own, and an empty message means the spend passed.
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(t.s.Verify(i, kMainNet).message(), "") << "leaf " << i;
  // And none of them on the other network (leaves B and D hold no signature).
  EXPECT_EQ(t.s.Verify(0, kTestNet).message(), "tapscript: final stack top not truthy");
  // TapSig takes the network, so a mainnet signature checked on testnet makes OP_CHECKSIG push
  // false instead of raising an error.
  EXPECT_EQ(t.s.Verify(2, kTestNet).message(), "tapscript: final stack top not truthy");
}

TEST(TapScriptPath, NegativeCases) {
  const std::string kNotTruthy = "tapscript: final stack top not truthy";
  struct Case {
    std::string name;
    size_t input;
    std::function<void(TreeSpend&, std::vector<Bytes>& witness)> mutate;
    std::string want;
  };
  // Each case changes one witness item, or the transaction, of a fresh TreeSpend; w.back() is the
  // control block. Resizing it to 34 bytes leaves 1 byte after the 33-byte header, and 33 + 129·32
  // bytes gives a depth of 129, one more than allowed.
  const Case cases[] = {
      {"control block of the wrong parity", 0, [](TreeSpend&, auto& w) { w.back()[0] ^= 1; },
       "tapscript: output-key parity mismatch"},
      {"leaf version 0xc2", 0, [](TreeSpend&, auto& w) { w.back()[0] = 0xc2 | (w.back()[0] & 1); },
       "P2TR: unsupported leaf version 0xc2"},
      {"leaf version 0xc4", 1, [](TreeSpend&, auto& w) { w.back()[0] = 0xc4; }, "P2TR: unsupported leaf version 0xc4"},
      {"annex", 0, [](TreeSpend&, auto& w) { w.push_back({0x50, 0x01}); }, "P2TR: annex is not supported"},
      {"annex of one byte", 3, [](TreeSpend&, auto& w) { w.push_back({0x50}); }, "P2TR: annex is not supported"},
      {"control block of 32 bytes", 0, [](TreeSpend&, auto& w) { w.back().resize(32); },
       "tapscript: control block length 32 < min 33"},
      {"control block of 34 bytes", 0, [](TreeSpend&, auto& w) { w.back().resize(34); },
       "tapscript: control block path 1 not a multiple of 32"},
      {"control block of 129 hashes", 0, [](TreeSpend&, auto& w) { w.back().resize(33 + 129 * 32); },
       "tapscript: merkle path depth 129 exceeds max 128"},
      {"wrong signer", 0, [](TreeSpend& t, auto& w) { w[0] = t.s.TapSig(0, t.bob, t.leafHash[0], kMainNet); },
       kNotTruthy},
      {"signature for another leaf", 2,
       [](TreeSpend& t, auto& w) { w[0] = t.s.TapSig(2, t.bob, t.leafHash[0], kMainNet); }, kNotTruthy},
      {"altered output", 0, [](TreeSpend& t, auto&) { t.s.tx.Outputs[1].Value += 1; }, kNotTruthy},
      {"wrong preimage", 1, [](TreeSpend&, auto& w) { w[0][0] ^= 1; }, kNotTruthy},
      {"lock time not reached", 2, [](TreeSpend& t, auto&) { t.s.tx.LockTime = 99; },
       "tapscript: OP_CLTV not satisfied: require 100, have 99"},
      {"final sequence", 2, [](TreeSpend& t, auto&) { t.s.tx.Inputs[2].Sequence = 0xffffffff; },
       "tapscript: OP_CLTV requires non-final sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TreeSpend t;
    // Only the input the case changed is verified, so other inputs cannot produce the message.
    EditWitness(t.s.tx.Inputs[c.input].Witness, [&](std::vector<Bytes>& w) { c.mutate(t, w); });
    EXPECT_EQ(t.s.Verify(c.input, kMainNet).message(), c.want);
  }

  // The template of leaf D fixes the outputs.
  TreeSpend t;
  // Removing an output changes input 3's template hash. Only the prefix is compared because the
  // message goes on to print both hashes in hex.
  t.s.tx.Outputs.pop_back();
  EXPECT_THAT(t.s.Verify(3, kMainNet).message(), ::testing::StartsWith("tapscript: OP_CTV template mismatch: got "));

  TreeSpend offCurve;
  // Bytes 1 to 32 of the control block hold the internal key. All 0xff bytes lie above the
  // secp256k1 field prime, so lift_x fails before any commitment is compared.
  EditWitness(offCurve.s.tx.Inputs[0].Witness,
              [](std::vector<Bytes>& w) { std::fill(w.back().begin() + 1, w.back().begin() + 33, 0xff); });
  EXPECT_THAT(offCurve.s.Verify(0, kMainNet).message(),
              ::testing::StartsWith("tapscript: tweak failed: TapTweakPubKey: lift_x failed: "));
}

TEST(TapScriptPath, CommitmentBindsLeafAndPath) {
  // A wrong leaf, path or internal key yields a wrong tweaked key. Depending on how that key
  // differs, it fails either the parity check or the key comparison, and either message counts as
  // a rejected commitment.
  const auto wrongCommitment = AnyOf("tapscript: output-key parity mismatch",
                                     "tapscript: tweaked internal key does not match output key");
  {
    SCOPED_TRACE("path of another leaf");
    TreeSpend t;
    // Leaf A's script with leaf B's path (cd, then A) folds to a root the output key does not
    // commit to.
    t.s.tx.Inputs[0].Witness.Replace(2, t.ControlBlock(1));
    EXPECT_THAT(t.s.Verify(0, kMainNet).message(), wrongCommitment);
  }
  {
    SCOPED_TRACE("path hashes swapped");
    TreeSpend t;
    // The same hashes in another order: the order decides which sibling joins at which level, so
    // the root changes.
    std::swap(t.paths[2][1], t.paths[2][2]);
    t.s.tx.Inputs[2].Witness.Replace(2, t.ControlBlock(2));
    EXPECT_THAT(t.s.Verify(2, kMainNet).message(), wrongCommitment);
  }
  {
    SCOPED_TRACE("script not in the tree");
    TreeSpend t;
    // A script that is not in the tree, with a valid bob signature over its own leaf hash, so only
    // the commitment check can reject it.
    t.s.tx.Inputs[0].Witness.Replace(1, Cat({Push(HashBytes(t.bob.xonly)), {0xac}}));
    t.s.tx.Inputs[0].Witness.Replace(
        0, t.s.TapSig(0, t.bob, crypto::TapLeafHash(0xc0, t.s.tx.Inputs[0].Witness[1]), kMainNet));
    EXPECT_THAT(t.s.Verify(0, kMainNet).message(), wrongCommitment);
  }
  {
    SCOPED_TRACE("other internal key");
    TreeSpend t;
    EditWitness(t.s.tx.Inputs[0].Witness, [&](std::vector<Bytes>& w) {
      // Writes alice's key over the internal key and leaves the leaf and path unchanged.
      std::copy(t.alice.xonly.begin(), t.alice.xonly.end(), w.back().begin() + 1);
    });
    EXPECT_THAT(t.s.Verify(0, kMainNet).message(), wrongCommitment);
  }
}

// The deepest tree a control block can prove: a leaf with 128 path hashes.
TEST(TapScriptPath, DepthLimit) {
  std::mt19937_64 rng(5);
  const TestKey internal = MakeKey(9);
  const Bytes leaf{0x51};
  // With this seed, both parities must appear across the three depths, so that control blocks
  // starting with either first byte get parsed.
  bool seenParity[2] = {false, false};  // control blocks starting 0xc0 and 0xc1
  // The depths are 0, 1 and tapCtrlBlockMaxPathLen; the 129-hash negative case above shows the
  // limit is 128.
  for (size_t depth : {size_t{0}, size_t{1}, tapCtrlBlockMaxPathLen}) {
    SCOPED_TRACE(depth);
    Hash k = crypto::TapLeafHash(TapLeafVersion, leaf);
    Bytes path;
    for (size_t i = 0; i < depth; ++i) {
      Bytes h = RandomBytes(rng, 32);
      Hash e;
      std::copy(h.begin(), h.end(), e.begin());
      // Each random hash is folded in as the next sibling up and appended to the path in the same
      // order, so verifying the control block replays this loop.
      k = crypto::TapBranchHash(k, e);
      path = Cat({path, h});
    }
    auto out = *crypto::TapTweakPubKey(internal.xonly, util::ByteSpan(k));
    Spend s;
    s.Add(P2TRScript(out.Key), 1000);
    // The leaf is the single byte 0x51 (OP_1), so the witness needs only the leaf and the control
    // block.
    s.tx.Inputs[0].Witness = {leaf, Cat({{static_cast<uint8_t>(0xc0 | out.OddY)}, HashBytes(internal.xonly), path})};
    EXPECT_EQ(s.Verify(0, kMainNet).message(), "");
    // Parsing the control block back must return the path length, parity and internal key it was
    // built from.
    auto cb = parseControlBlock(s.tx.Inputs[0].Witness.back());
    ASSERT_TRUE(cb.ok());
    EXPECT_EQ(cb->MerklePath.size(), depth);
    EXPECT_EQ(cb->OutputParity, out.OddY);
    seenParity[out.OddY] = true;
    EXPECT_EQ(cb->InternalKey, internal.xonly);
  }
  EXPECT_TRUE(seenParity[0] && seenParity[1]);
}

// Spends of a one-leaf tree with large items and stacks, through the whole
// script path.
TEST(TapScriptPath, LargeItemsAndStacks) {
  const TestKey internal = MakeKey(7);
  const Bytes preimage(600, 0x33);
  struct Case {
    std::string name;
    Bytes leaf;
    std::vector<Bytes> stack;
    std::string want = "";
  };
  // Counts include the leaf and control block: 999 stack items plus 2 gives 1001 witness items,
  // and 998 OP_VERIFYs leave one. In the last case the final item, 0, is on top, so the first
  // OP_VERIFY fails.
  const Case cases[] = {
      {"600-byte preimage", Cat({{0xa8}, Push(HashBytes(crypto::Sha256(preimage))), {0x87}}), {preimage}},
      {"witness of 1001 items", Bytes(998, 0x69), std::vector<Bytes>(999, Bytes{1})},
      {"initial stack of 1001 items", Bytes(1000, 0x69), std::vector<Bytes>(1001, Bytes{1})},
      {"initial stack of 1001 items, one false", Bytes(1000, 0x69),
       Cat2(std::vector<Bytes>(1000, Bytes{1}), {Bytes{0}}), "tapscript: OP_VERIFY failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Hash leafHash = crypto::TapLeafHash(TapLeafVersion, c.leaf);
    // With a single leaf, the root is the leaf hash itself, and the control block is the 33-byte
    // header with no path hashes.
    const auto out = *crypto::TapTweakPubKey(internal.xonly, util::ByteSpan(leafHash));
    Spend s;
    s.Add(P2TRScript(out.Key), 1000);
    auto& w = s.tx.Inputs[0].Witness;
    w = primitives::Witness(c.stack);
    w.push_back(c.leaf);
    w.push_back(Cat({{static_cast<uint8_t>(0xc0 | out.OddY)}, HashBytes(internal.xonly)}));
    EXPECT_EQ(s.Verify(0, kMainNet).message(), c.want);
  }
}

TEST(TapScriptPath, MalformedScriptPubKey) {
  TreeSpend t;
  Bytes spk = t.s.scripts[0];
  // A P2TR script is OP_1 followed by a 32-byte push; dropping the last byte leaves the push one
  // byte short.
  spk.pop_back();
  EXPECT_EQ(executeP2TRScriptPath(spk, t.s.tx, 0, t.s.Data(), kMainNet).message(), "P2TR: malformed scriptPubKey");
}

// The control blocks of the public BIP 341 vectors prove their leaves.
TEST(TapScriptPath, Bip341ControlBlocks) {
  QVAN_REQUIRE_VECTORS(dir, "bip-0341");
  auto doc = nlohmann::json::parse(testutil::ReadFile(dir / "wallet-test-vectors.json"));
  int checked = 0;
  for (const auto& v : doc["scriptPubKey"]) {
    if (!v["expected"].contains("scriptPathControlBlocks")) continue;
    Bytes spk = testutil::H(v["expected"]["scriptPubKey"].get<std::string>());
    std::map<int, std::pair<int, Bytes>> leaves;  // id -> (version, script)
    // A tree node is either an array of subtrees or a leaf object with id, leafVersion and script;
    // the recursion collects every leaf by id.
    std::function<void(const nlohmann::json&)> walk = [&](const nlohmann::json& n) {
      if (n.is_array()) {
        for (const auto& c : n) walk(c);
      } else {
        leaves[n["id"].get<int>()] = {n["leafVersion"].get<int>(), testutil::H(n["script"].get<std::string>())};
      }
    };
    walk(v["given"]["scriptTree"]);
    const auto& cbs = v["expected"]["scriptPathControlBlocks"];
    // i indexes both the leaves and the control blocks, so this relies on leaf ids running from 0
    // in the same order as the listed blocks.
    for (size_t i = 0; i < leaves.size(); ++i) {
      auto cb = parseControlBlock(testutil::H(cbs[i].get<std::string>()));
      ASSERT_TRUE(cb.ok());
      Hash leafHash = crypto::TapLeafHash(static_cast<uint8_t>(leaves[i].first), leaves[i].second);
      EXPECT_EQ(cb->LeafVersion, leaves[i].first);
      // subspan(2) skips OP_1 and the push length, which leaves the 32-byte output key.
      EXPECT_TRUE(verifyTaprootCommitment(*cb, leafHash, util::ByteSpan(spk).subspan(2)).ok());
      // Flipping one bit of the leaf hash must make the same control block fail.
      leafHash[0] ^= 1;
      EXPECT_FALSE(verifyTaprootCommitment(*cb, leafHash, util::ByteSpan(spk).subspan(2)).ok());
      ++checked;
    }
  }
  // Makes sure the loop checked real vectors and did not pass by skipping every entry.
  EXPECT_GT(checked, 5);
}

}  // namespace
}  // namespace qvan::script
