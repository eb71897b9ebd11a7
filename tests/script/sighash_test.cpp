/*
 * Checks the legacy, witness-v0, taproot key-path and tapscript digests against preimages
 * assembled here byte by byte, one input at a time. It also checks that the PrecomputedTxData
 * overloads give the same digests as the per-call vectors. Seeded random transactions cover many
 * shapes. Small two-input transactions pin down the legacy layout, the chain identifier in every
 * digest, the committed fields and the taproot error messages. The final test feeds the public BIP
 * 341 key-path vectors through the precomputed data and expects each digest to hash the standard
 * message behind a 4-byte chain identifier.
 */
#include "script/sighash.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "script/script_test_util.h"
#include "crypto/hash.h"
#include "testutil/testutil.h"

namespace qvan::script {
namespace {

using namespace testing;
using testutil::H;

// --- A direct computation of every digest from its preimage table, one
// --- input at a time, without any shared state.

void Put(Bytes& b, util::ByteSpan s) { b.insert(b.end(), s.begin(), s.end()); }
// Writes the low n bytes of v, least significant first.
void PutLE(Bytes& b, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// A CompactSize length prefix, then the bytes.
void PutVar(Bytes& b, util::ByteSpan s) {
  Put(b, primitives::EncodeVarIntPub(s.size()));
  Put(b, s);
}
// Writes each output as an 8-byte value and a length-prefixed script, with no count; callers add
// the count where the layout needs it.
void PutOutputs(Bytes& b, const Transaction& tx) {
  for (const auto& o : tx.Outputs) {
    PutLE(b, static_cast<uint64_t>(o.Value), 8);
    PutVar(b, o.ScriptPubKey);
  }
}

// Puts the chain identifier first, then a serialization in which only input idx carries the
// subscript, then the lock time and a constant 4-byte 1.
Bytes LegacyPreimage(const Transaction& tx, size_t idx, util::ByteSpan subscript, uint32_t chainID) {
  Bytes b;
  PutLE(b, chainID, 4);
  PutLE(b, tx.Version, 4);
  Put(b, primitives::EncodeVarIntPub(tx.Inputs.size()));
  for (size_t i = 0; i < tx.Inputs.size(); ++i) {
    Put(b, tx.Inputs[i].PreviousOutput.TxID);
    PutLE(b, tx.Inputs[i].PreviousOutput.Index, 4);
    // Other inputs carry a zero-length script. An idx past the end therefore empties every script,
    // which LegacyPreimageLayout relies on.
    if (i == idx) PutVar(b, subscript); else b.push_back(0x00);
    PutLE(b, tx.Inputs[i].Sequence, 4);
  }
  Put(b, primitives::EncodeVarIntPub(tx.Outputs.size()));
  PutOutputs(b, tx);
  PutLE(b, tx.LockTime, 4);
  PutLE(b, 1, 4);
  return b;
}

// Double-SHA-256 digests of all outpoints, all sequences and all outputs enclose the signed
// input's outpoint, code, amount and sequence.
Hash RefWitnessV0(const Transaction& tx, size_t idx, util::ByteSpan code, int64_t amount, uint32_t chainID) {
  Bytes prevouts, seqs, outs;
  for (const auto& in : tx.Inputs) {
    Put(prevouts, in.PreviousOutput.TxID);
    PutLE(prevouts, in.PreviousOutput.Index, 4);
    PutLE(seqs, in.Sequence, 4);
  }
  PutOutputs(outs, tx);
  Bytes b;
  PutLE(b, chainID, 4);
  PutLE(b, tx.Version, 4);
  Put(b, crypto::Hash256(prevouts));
  Put(b, crypto::Hash256(seqs));
  Put(b, tx.Inputs[idx].PreviousOutput.TxID);
  PutLE(b, tx.Inputs[idx].PreviousOutput.Index, 4);
  PutVar(b, code);
  PutLE(b, static_cast<uint64_t>(amount), 8);
  PutLE(b, tx.Inputs[idx].Sequence, 4);
  Put(b, crypto::Hash256(outs));
  PutLE(b, tx.LockTime, 4);
  PutLE(b, 1, 4);
  return crypto::Hash256(b);
}

// The key-path message, or the tapscript message when leaf is given.
Bytes RefTaprootMessage(const Transaction& tx, size_t idx, const Prevouts& p, uint8_t hashType,
                        const Hash* leaf, uint32_t chainID) {
  // Every input contributes its outpoint, spent amount, spent script and sequence. Each
  // concatenation is then single-SHA-256 hashed below, so the digest commits to every spent
  // output.
  Bytes prevouts, amounts, scripts, seqs, outs;
  for (size_t i = 0; i < tx.Inputs.size(); ++i) {
    Put(prevouts, tx.Inputs[i].PreviousOutput.TxID);
    PutLE(prevouts, tx.Inputs[i].PreviousOutput.Index, 4);
    PutLE(amounts, static_cast<uint64_t>(p.amounts[i]), 8);
    PutVar(scripts, p.scripts[i]);
    PutLE(seqs, tx.Inputs[i].Sequence, 4);
  }
  PutOutputs(outs, tx);
  Bytes b;
  PutLE(b, chainID, 4);
  // An epoch byte 0x00, then the hash type.
  b.push_back(0x00);
  b.push_back(hashType);
  PutLE(b, tx.Version, 4);
  PutLE(b, tx.LockTime, 4);
  for (const Bytes* part : {&prevouts, &amounts, &scripts, &seqs, &outs}) Put(b, crypto::Sha256(*part));
  // The spend type is 0x02 with a leaf and 0x00 without; no annex is ever included.
  b.push_back(leaf ? 0x02 : 0x00);
  PutLE(b, idx, 4);
  if (leaf) {
    Put(b, *leaf);
    b.push_back(0x00);
    // The tapscript extension: leaf hash, key version 0x00 and code-separator position 0xffffffff.
    PutLE(b, 0xffffffff, 4);
  }
  return b;
}

Hash RefTaproot(const Transaction& tx, size_t idx, const Prevouts& p, uint8_t hashType, const Hash* leaf,
                uint32_t chainID) {
  return crypto::TaggedHash("TapSighash", RefTaprootMessage(tx, idx, p, hashType, leaf, chainID));
}

// Copies up to 32 bytes; callers pass exactly 32.
Hash ToHash(const Bytes& b) {
  Hash h{};
  std::copy(b.begin(), b.end(), h.begin());
  return h;
}

TEST(SigHash, SharedComponentsMatchDirectComputation) {
  std::mt19937_64 rng(7);
  // Runs 40 rounds with 1 to 6 inputs and 0 to 4 outputs, alternating networks, and a fresh
  // 25-byte code for each input.
  for (int round = 0; round < 40; ++round) {
    Transaction tx = RandomTx(rng, 1 + rng() % 6, rng() % 5);
    Prevouts p = RandomPrevouts(rng, tx.Inputs.size());
    PrecomputedTxData shared(tx, p.scripts, p.amounts);
    Hash leaf = ToHash(RandomBytes(rng, 32));
    uint32_t chain = round % 2 ? kMainNet : kTestNet;
    for (size_t i = 0; i < tx.Inputs.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << "round " << round << " input " << i);
      Bytes code = RandomBytes(rng, 25);
      EXPECT_EQ(CalcSigHash(tx, i, code, chain), crypto::Hash256(LegacyPreimage(tx, i, code, chain)));
      Hash v0 = RefWitnessV0(tx, i, code, p.amounts[i], chain);
      EXPECT_EQ(CalcSigHashWitnessV0(tx, i, code, p.amounts[i], chain), v0);
      EXPECT_EQ(CalcSigHashWitnessV0(tx, i, code, p.amounts[i], shared, chain), v0);
      // Compares the default and all hash types, with and without the leaf.
      for (uint8_t ht : {sigHashDefault, sigHashAll}) {
        Hash key = RefTaproot(tx, i, p, ht, nullptr, chain);
        EXPECT_EQ(*CalcTaprootKeySpendSigHash(tx, i, p.scripts, p.amounts, ht, chain), key);
        EXPECT_EQ(*CalcTaprootKeySpendSigHash(tx, i, shared, ht, chain), key);
        Hash script = RefTaproot(tx, i, p, ht, &leaf, chain);
        EXPECT_EQ(*CalcTapScriptSigHash(tx, i, p.scripts, p.amounts, ht, leaf, chain), script);
        EXPECT_EQ(*CalcTapScriptSigHash(tx, i, shared, ht, leaf, chain), script);
      }
    }
  }
}

// The fixed seed fixes the layout: two inputs with empty scriptSigs and one output with a 25-byte
// script.
Transaction TwoInputTx() {
  std::mt19937_64 rng(3);
  Transaction tx = RandomTx(rng, 2, 1);
  for (auto& in : tx.Inputs) in.ScriptSig.clear();
  tx.Outputs[0].ScriptPubKey = RandomBytes(rng, 25);
  return tx;
}

TEST(SigHash, LegacyPreimageLayout) {
  Transaction tx = TwoInputTx();
  Bytes subscript(25, 0x76);

  Transaction one = tx;
  one.Inputs.resize(1);
  // 118 = chain 4 + version 4 + count 1 + input (32 + 4 + 1 + 25 + 4 = 66) + count 1 + output (8 +
  // 1 + 25 = 34) + lock time 4 + trailing 4.
  EXPECT_EQ(LegacyPreimage(one, 0, subscript, kMainNet).size(), 118u);
  EXPECT_EQ(CalcSigHash(one, 0, subscript, kMainNet),
            crypto::Hash256(LegacyPreimage(one, 0, subscript, kMainNet)));

  // The subscript sits in the signed input's place only.
  EXPECT_NE(CalcSigHash(tx, 0, subscript, kMainNet), CalcSigHash(tx, 1, subscript, kMainNet));
  // An index naming no input leaves every script empty.
  EXPECT_EQ(CalcSigHash(tx, 2, subscript, kMainNet), crypto::Hash256(LegacyPreimage(tx, 2, {}, kMainNet)));
}

TEST(SigHash, EveryDigestCarriesTheChainIdentifier) {
  Transaction tx = TwoInputTx();
  Prevouts p{{Bytes(34, 1), Bytes(22, 2)}, {1000, 2000}};
  Bytes code(25, 0x76);
  Hash leaf{};
  // Each of the four digest kinds changes with the network when nothing else differs.
  EXPECT_NE(CalcSigHash(tx, 0, code, kMainNet), CalcSigHash(tx, 0, code, kTestNet));
  EXPECT_NE(CalcSigHashWitnessV0(tx, 0, code, 5, kMainNet), CalcSigHashWitnessV0(tx, 0, code, 5, kTestNet));
  EXPECT_NE(*CalcTaprootKeySpendSigHash(tx, 0, p.scripts, p.amounts, 0, kMainNet),
            *CalcTaprootKeySpendSigHash(tx, 0, p.scripts, p.amounts, 0, kTestNet));
  EXPECT_NE(*CalcTapScriptSigHash(tx, 0, p.scripts, p.amounts, 0, leaf, kMainNet),
            *CalcTapScriptSigHash(tx, 0, p.scripts, p.amounts, 0, leaf, kTestNet));
}

TEST(SigHash, CommittedFields) {
  Transaction tx = TwoInputTx();
  Prevouts p{{Bytes(34, 1), Bytes(22, 2)}, {1000, 2000}};
  Bytes code(25, 0x76);
  // The witness-v0 digest commits to the amount. The key-path digest commits to the hash type and
  // to another input's amount.
  EXPECT_NE(CalcSigHashWitnessV0(tx, 0, code, 5, kMainNet), CalcSigHashWitnessV0(tx, 0, code, 6, kMainNet));
  EXPECT_NE(*CalcTaprootKeySpendSigHash(tx, 0, p.scripts, p.amounts, 0, kMainNet),
            *CalcTaprootKeySpendSigHash(tx, 0, p.scripts, p.amounts, 1, kMainNet));
  Prevouts other = p;
  other.amounts[1] += 1;  // an amount of another input
  EXPECT_NE(*CalcTaprootKeySpendSigHash(tx, 0, p.scripts, p.amounts, 0, kMainNet),
            *CalcTaprootKeySpendSigHash(tx, 0, other.scripts, other.amounts, 0, kMainNet));
}

TEST(SigHash, TaprootDigestErrors) {
  Transaction tx = TwoInputTx();
  const std::vector<Bytes> scripts2{Bytes(34, 1), Bytes(34, 2)}, scripts1{Bytes(34, 1)};
  const std::vector<int64_t> amounts2{1, 2};
  // Covers an index past both inputs, one script for two inputs, and types 0x02 and 0x81. Each
  // function prefixes its message with its own name.
  struct Case {
    size_t idx;
    const std::vector<Bytes>* scripts;
    uint8_t hashType;
    std::string keyPath, tapscript;
  } cases[] = {
      {2, &scripts2, 0, "taproot sighash: input index 2 out of range",
       "tapscript sighash: input index 2 out of range"},
      {0, &scripts1, 0, "taproot sighash: prevout vectors must match input count",
       "tapscript sighash: prevout vectors must match input count"},
      {0, &scripts2, 0x02, "taproot sighash: unsupported hash type 0x02",
       "tapscript sighash: unsupported hash type 0x02"},
      {1, &scripts2, 0x81, "taproot sighash: unsupported hash type 0x81",
       "tapscript sighash: unsupported hash type 0x81"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keyPath);
    auto k = CalcTaprootKeySpendSigHash(tx, c.idx, *c.scripts, amounts2, c.hashType, kMainNet);
    ASSERT_FALSE(k.ok());
    EXPECT_EQ(k.error().message(), c.keyPath);
    auto s = CalcTapScriptSigHash(tx, c.idx, *c.scripts, amounts2, c.hashType, Hash{}, kMainNet);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.tapscript);
  }
  // Precomputed data of another transaction is refused, not misused.
  Transaction three = tx;
  // `three` duplicates input 0, so data built for the two-input tx fails the input-count check.
  three.Inputs.push_back(tx.Inputs[0]);
  auto k = CalcTaprootKeySpendSigHash(three, 0, PrecomputedTxData(tx, scripts2, amounts2), 0, kMainNet);
  ASSERT_FALSE(k.ok());
  EXPECT_EQ(k.error().message(), "taproot sighash: prevout vectors must match input count");
}

// The public BIP 341 key-path vectors: our message is the standard one
// (epoch included) behind the 4-byte chain identifier.
TEST(SigHash, MatchesBip341KeyPathVectors) {
  QVAN_REQUIRE_VECTORS(dir, "bip-0341");
  auto doc = nlohmann::json::parse(testutil::ReadFile(dir / "wallet-test-vectors.json"));
  for (const auto& group : doc["keyPathSpending"]) {
    // The vector's transaction is in the encoding without marker and
    // witness; ours always carries both.
    Bytes raw = H(group["given"]["rawUnsignedTx"].get<std::string>());
    // Rebuilds the segwit encoding: the version, the 0001 marker and flag, the body without lock
    // time, one empty witness per input, then the lock time.
    Bytes full(raw.begin(), raw.begin() + 4);
    Put(full, H("0001"));
    full.insert(full.end(), raw.begin() + 4, raw.end() - 4);
    // raw[4] is the input count read as one byte. That many 0x00 bytes follow, each an empty
    // witness count.
    full.insert(full.end(), raw[4], 0x00);  // one empty witness per input (count < 0xfd)
    full.insert(full.end(), raw.end() - 4, raw.end());
    auto decoded = primitives::DeserializeTx(full);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    const Transaction& tx = decoded->tx;

    Prevouts p;
    for (const auto& u : group["given"]["utxosSpent"]) {
      p.scripts.push_back(H(u["scriptPubKey"].get<std::string>()));
      p.amounts.push_back(u["amountSats"].get<int64_t>());
    }
    PrecomputedTxData d(tx, p.scripts, p.amounts);
    const auto& mid = group["intermediary"];
    // Each precomputed part must equal the vector's intermediary hash.
    EXPECT_EQ(util::Hex(d.shaPrevouts), mid["hashPrevouts"]);
    EXPECT_EQ(util::Hex(d.shaAmounts), mid["hashAmounts"]);
    EXPECT_EQ(util::Hex(d.shaScriptPubKeys), mid["hashScriptPubkeys"]);
    EXPECT_EQ(util::Hex(d.shaSequences), mid["hashSequences"]);
    EXPECT_EQ(util::Hex(d.shaOutputs), mid["hashOutputs"]);

    int tested = 0;
    for (const auto& in : group["inputSpending"]) {
      int hashType = in["given"]["hashType"];
      if (hashType > sigHashAll) continue;  // only "all" exists here
      size_t idx = in["given"]["txinIndex"];
      Bytes sigMsg = H(in["intermediary"]["sigMsg"].get<std::string>());
      // Confirms first that the vector's message hashes to its own sigHash.
      ASSERT_EQ(util::Hex(crypto::TaggedHash("TapSighash", sigMsg)), in["intermediary"]["sigHash"]);
      Bytes ours;
      PutLE(ours, kTestNet, 4);
      Put(ours, sigMsg);
      // 179 is the 4-byte identifier plus the vector's message for these inputs.
      ASSERT_EQ(ours.size(), 179u);
      EXPECT_EQ(*CalcTaprootKeySpendSigHash(tx, idx, d, static_cast<uint8_t>(hashType), kTestNet),
                crypto::TaggedHash("TapSighash", ours));
      ++tested;
    }
    // Two inputs in each group pass the hash-type filter.
    EXPECT_EQ(tested, 2);
  }
}

}  // namespace
}  // namespace qvan::script
