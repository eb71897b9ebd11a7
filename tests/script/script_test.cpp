/*
 * Checks ExecuteScript's verdicts on P2PKH, P2WPKH and P2TR key-path spends. Each test has a
 * factory that builds a correctly signed Spend; each case applies one mutation to it and compares
 * the error message, where an empty message means success. Keys come from two fixed seeds and are
 * created once. Helpers produce bare DER signatures, turn a DER signature into its high-S twin and
 * append hash-type bytes, so that cases can assemble scriptSigs by hand. Further tests cover
 * locking scripts that match no template, network binding, agreement between precomputed and
 * per-call data, and the push forms chosen by BuildP2PKHScriptSig.
 */
#include "script/script.h"

#include <gtest/gtest.h>

#include <functional>

#include "script/script_test_util.h"
#include "crypto/keys.h"
#include "testutil/testutil.h"

namespace qvan::script {
namespace {

using namespace testing;
using testutil::H;

// The function-local static builds the key on first use, so every case signs with the same
// deterministic key.
const TestKey& Alice() {
  static const TestKey k = MakeKey(1);
  return k;
}
const TestKey& Bob() {
  static const TestKey k = MakeKey(2);
  return k;
}

// A case mutates a correctly signed spend of input 0; want "" = success.
struct Case {
  std::string name;
  std::function<void(Spend&)> mutate;
  std::string want;
};

// `make` is called afresh for each case so that no mutation leaks into the next. The trace names
// the failing case, and only input 0 is verified, on main net.
void RunCases(const std::function<Spend()>& make, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Spend s = make();
    c.mutate(s);
    EXPECT_EQ(s.Verify(0, kMainNet).message(), c.want);
  }
}

// Signs input 0's legacy digest over its own locking script. The result is a DER signature with no
// hash-type byte.
Bytes DerSig(const Spend& s, const TestKey& k) { return *crypto::Sign(k.priv, CalcSigHash(s.tx, 0, s.scripts[0], kMainNet)); }

// The same ECDSA signature with S replaced by n - S.
Bytes HighS(const Bytes& der) {
  static const Bytes n = H("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
  // The DER layout is 30 len 02 rLen R 02 sLen S. For rLen 32, S's length byte is at offset 37 and
  // S starts at 38.
  const size_t rLen = der[3], sOff = 4 + rLen + 2, sLen = der[4 + rLen + 1];
  // Left-pads S with zeros to 32 bytes so that it lines up byte for byte with n.
  Bytes s(32 - sLen, 0);
  s.insert(s.end(), der.begin() + sOff, der.begin() + sOff + sLen);
  Bytes out(32);
  int borrow = 0;
  // Subtracts big-endian from the last byte upward, carrying a borrow. Each negative byte
  // difference is lifted by 256.
  for (int i = 31; i >= 0; --i) {
    int d = n[i] - s[i] - borrow;
    borrow = d < 0;
    out[i] = static_cast<uint8_t>(d + (borrow ? 256 : 0));
  }
  // DER integers are signed, so a set top bit needs a leading zero byte to stay positive.
  if (out[0] & 0x80) out.insert(out.begin(), 0x00);  // n - S is in the upper half
  Bytes r(der.begin() + 4, der.begin() + 4 + rLen);
  // Keeps the original R. The sequence length is 4 + rLen + out.size(): two 2-byte integer
  // headers, R and the new S.
  return Cat({{0x30, static_cast<uint8_t>(4 + rLen + out.size()), 0x02, static_cast<uint8_t>(rLen)}, r,
              {0x02, static_cast<uint8_t>(out.size())}, out});
}

// Appends the hash-type byte that scriptSig and witness signatures carry after the DER body.
Bytes WithType(Bytes sig, uint8_t t) {
  sig.push_back(t);
  return sig;
}

TEST(ScriptP2PKH, Cases) {
  // Input 1 is Bob's P2WPKH and is left unsigned. Altering input 1 or the outputs therefore tests
  // only what input 0's legacy digest commits to.
  auto make = [] {
    Spend s;
    s.Add(P2PKHScriptOf(Alice()), 50000);
    s.Add(P2WPKHScript(Bob()), 1000);
    s.SignP2PKH(0, Alice(), kMainNet);
    return s;
  };
  const Bytes pub = Alice().pub;
  // The expected messages show several rules. An attached witness is ignored. Hash type 0x81 is
  // refused. A high-S signature still verifies. A test-net signature fails against the main-net
  // digest. OP_0 and PUSHDATA4 are rejected as opcodes. Parse errors name which push failed,
  // signature or key. Bytes after the key push are never read.
  std::vector<Case> cases = {
      {"valid", [](Spend&) {}, ""},
      {"witness is ignored", [](Spend& s) { s.tx.Inputs[0].Witness = {{1, 2, 3}}; }, ""},
      {"key of another hash", [](Spend& s) { s.SignP2PKH(0, Bob(), kMainNet); }, "pubkey hash mismatch"},
      {"signature of another key",
       [&](Spend& s) { s.tx.Inputs[0].ScriptSig = BuildP2PKHScriptSig(WithType(DerSig(s, Bob()), 1), pub); },
       "invalid signature"},
      {"hash type 0x81",
       [&](Spend& s) { s.tx.Inputs[0].ScriptSig = BuildP2PKHScriptSig(WithType(DerSig(s, Alice()), 0x81), pub); },
       "unsupported sighash type 0x81"},
      {"altered output", [](Spend& s) { s.tx.Outputs[1].Value += 1; }, "invalid signature"},
      {"other input's outpoint altered", [](Spend& s) { s.tx.Inputs[1].PreviousOutput.Index ^= 1; },
       "invalid signature"},
      {"testnet signature", [](Spend& s) { s.SignP2PKH(0, Alice(), kTestNet); }, "invalid signature"},
      {"high S verifies",
       [&](Spend& s) {
         // The case expects success, so low S is not required. EXPECT_NE guards against HighS
         // handing back its input unchanged.
         Bytes low = DerSig(s, Alice()), high = HighS(low);
         EXPECT_NE(high, low);
         s.tx.Inputs[0].ScriptSig = BuildP2PKHScriptSig(WithType(high, 1), pub);
       },
       ""},
      {"PUSHDATA1 signature, PUSHDATA2 key, trailing bytes",
       [&](Spend& s) {
         Bytes sig = WithType(DerSig(s, Alice()), 1);
         // The key is pushed with PUSHDATA2 and length bytes 33, 0 (little-endian 33). The two
         // bytes after it are left unread, as the expected success shows.
         s.tx.Inputs[0].ScriptSig = Cat({{0x4c, static_cast<uint8_t>(sig.size())}, sig, {0x4d, 33, 0}, pub, {0xac, 0x00}});
       },
       ""},
      {"65-byte key", [](Spend& s) { s.tx.Inputs[0].ScriptSig = Cat({Push(Bytes(71, 1)), Push(Bytes(65, 4))}); },
       "invalid P2PKH scriptSig: expected 33-byte compressed pubkey, got 65 bytes"},
      {"starts with OP_0", [&](Spend& s) { s.tx.Inputs[0].ScriptSig = Cat({{0x00}, Push(pub)}); },
       "invalid P2PKH scriptSig: sig push: script: unsupported opcode 0x00 at offset 0"},
      {"OP_PUSHDATA4", [&](Spend& s) { s.tx.Inputs[0].ScriptSig = Cat({{0x4e, 1, 0, 0, 0, 1}, Push(pub)}); },
       "invalid P2PKH scriptSig: sig push: script: unsupported opcode 0x4e at offset 0"},
      {"empty scriptSig", [](Spend& s) { s.tx.Inputs[0].ScriptSig.clear(); },
       "invalid P2PKH scriptSig: sig push: script: unexpected end of data"},
      {"one push only", [](Spend& s) { s.tx.Inputs[0].ScriptSig = Push(Bytes(71, 1)); },
       "invalid P2PKH scriptSig: pubkey push: script: unexpected end of data"},
      {"PUSHDATA1 without length", [](Spend& s) { s.tx.Inputs[0].ScriptSig = Cat({Push(Bytes(71, 1)), {0x4c}}); },
       "invalid P2PKH scriptSig: pubkey push: OP_PUSHDATA1: missing length byte"},
      {"PUSHDATA2 with one length byte",
       [](Spend& s) { s.tx.Inputs[0].ScriptSig = Cat({Push(Bytes(71, 1)), {0x4d, 33}}); },
       "invalid P2PKH scriptSig: pubkey push: OP_PUSHDATA2: missing length bytes"},
      {"push past the end", [](Spend& s) { s.tx.Inputs[0].ScriptSig = Cat({Push(Bytes(71, 1)), {33}, Bytes(10, 2)}); },
       "invalid P2PKH scriptSig: pubkey push: script: push overflows script boundary (need 33 bytes)"},
      {"signature too short", [&](Spend& s) { s.tx.Inputs[0].ScriptSig = Cat({Push(Bytes{0x01}), Push(pub)}); },
       "signature too short"},
  };
  RunCases(make, cases);
}

TEST(ScriptP2WPKH, Cases) {
  // Input 1 is Bob's unsigned P2PKH. amounts[0] enters only the witness digest, so changing it
  // alone breaks input 0's signature.
  auto make = [] {
    Spend s;
    s.Add(P2WPKHScript(Alice()), 70000);
    s.Add(P2PKHScriptOf(Bob()), 1000);
    s.SignP2WPKH(0, Alice(), kMainNet);
    return s;
  };
  // The scriptSig is checked before the witness. Then come the item count, key length, key hash,
  // signature length and hash type, each with its own message, and only then the signature itself.
  std::vector<Case> cases = {
      {"valid", [](Spend&) {}, ""},
      {"non-empty scriptSig, before the witness is looked at",
       [](Spend& s) {
         s.tx.Inputs[0].ScriptSig = {0x51};
         // The witness is cleared so that the case would get a witness-count error if the
         // scriptSig check came second.
         s.tx.Inputs[0].Witness.clear();
       },
       "P2WPKH input must have empty scriptSig"},
      {"one item", [](Spend& s) { s.tx.Inputs[0].Witness.pop_back(); }, "P2WPKH witness must have 2 items, got 1"},
      {"three items", [](Spend& s) { s.tx.Inputs[0].Witness.push_back({}); },
       "P2WPKH witness must have 2 items, got 3"},
      {"65-byte key", [](Spend& s) { s.tx.Inputs[0].Witness.Replace(1, Bytes(65, 4)); },
       "P2WPKH pubkey must be 33-byte compressed, got 65 bytes"},
      {"key of another hash", [](Spend& s) { s.SignP2WPKH(0, Bob(), kMainNet); }, "P2WPKH pubkey hash mismatch"},
      {"signature too short", [](Spend& s) { s.tx.Inputs[0].Witness.Replace(0, Bytes{0x01}); }, "P2WPKH signature too short"},
      {"hash type 0x02", [](Spend& s) { EditWitness(s.tx.Inputs[0].Witness, [](auto& w) { w[0].back() = 0x02; }); },
       "P2WPKH unsupported sighash type 0x02"},
      {"altered output", [](Spend& s) { s.tx.Outputs[0].ScriptPubKey[0] ^= 1; }, "invalid P2WPKH signature"},
      {"other amount", [](Spend& s) { s.amounts[0] += 1; }, "invalid P2WPKH signature"},
      {"testnet signature", [](Spend& s) { s.SignP2WPKH(0, Alice(), kTestNet); }, "invalid P2WPKH signature"},
  };
  RunCases(make, cases);
}

TEST(ScriptP2TRKeyPath, Cases) {
  // Both inputs are P2TR. Input 0's key-path digest covers every spent script and amount, so
  // altering input 1's script or amount breaks it.
  auto make = [] {
    Spend s;
    s.Add(P2TRScript(Alice().xonly), 90000);
    s.Add(P2TRScript(Bob().xonly), 1000);
    s.SignP2TRKey(0, Alice(), kMainNet);
    return s;
  };
  // SignP2TRKey's digestType signs one hash type's digest while attaching another type byte, and
  // such mismatches fail either way. An explicit 0x00 byte is refused. A second witness item sends
  // the input to the script path, whose control block is then empty.
  std::vector<Case> cases = {
      {"valid 64-byte signature", [](Spend&) {}, ""},
      {"valid 65-byte signature, type 0x01", [](Spend& s) { s.SignP2TRKey(0, Alice(), kMainNet, 0x01); }, ""},
      {"type 0x01 over the type 0x00 digest", [](Spend& s) { s.SignP2TRKey(0, Alice(), kMainNet, 0x01, 0x00); },
       "invalid P2TR signature"},
      {"64 bytes over the type 0x01 digest", [](Spend& s) { s.SignP2TRKey(0, Alice(), kMainNet, 0x00, 0x01); },
       "invalid P2TR signature"},
      {"explicit type 0x00", [](Spend& s) { EditWitness(s.tx.Inputs[0].Witness, [](auto& w) { w[0].push_back(0x00); }); },
       "P2TR: explicit sighash type must not be 0x00 (use 64-byte form)"},
      {"type 0x02", [](Spend& s) { EditWitness(s.tx.Inputs[0].Witness, [](auto& w) { w[0].push_back(0x02); }); },
       "P2TR sighash: taproot sighash: unsupported hash type 0x02"},
      {"66 bytes", [](Spend& s) { EditWitness(s.tx.Inputs[0].Witness, [](auto& w) { w[0].resize(66); }); },
       "P2TR signature must be 64 or 65 bytes, got 66"},
      {"another key", [](Spend& s) { s.SignP2TRKey(0, Bob(), kMainNet); }, "invalid P2TR signature"},
      {"altered output", [](Spend& s) { s.tx.Outputs[1].Value -= 1; }, "invalid P2TR signature"},
      {"other input's amount", [](Spend& s) { s.amounts[1] += 1; }, "invalid P2TR signature"},
      {"other input's script", [](Spend& s) { s.scripts[1][5] ^= 1; }, "invalid P2TR signature"},
      {"testnet signature", [](Spend& s) { s.SignP2TRKey(0, Alice(), kTestNet); }, "invalid P2TR signature"},
      {"non-empty scriptSig", [](Spend& s) { s.tx.Inputs[0].ScriptSig = {0x00}; },
       "P2TR input must have empty scriptSig"},
      {"empty witness", [](Spend& s) { s.tx.Inputs[0].Witness.clear(); }, "P2TR input has empty witness"},
      {"two items go to the script path", [](Spend& s) { s.tx.Inputs[0].Witness.push_back({}); },
       "tapscript: control block length 0 < min 33"},
  };
  RunCases(make, cases);
}

TEST(Script, NonTemplateScriptsCannotBeSpent) {
  Bytes p2pkh = P2PKHScriptOf(Alice());
  Bytes shortP2pkh(p2pkh.begin(), p2pkh.end() - 1), longP2pkh = Cat({p2pkh, {0x00}});
  // None of these scripts match a template: the P2PKH script one byte short and one byte long, an
  // empty script, and two other 32-byte pushes.
  for (const Bytes& script : {Cat({{0x6a}, Push(Bytes(20, 7))}), shortP2pkh, longP2pkh, Bytes{},
                              Cat({{0x00, 0x20}, Bytes(32, 1)}), Cat({{0x52, 0x20}, Bytes(32, 1)})}) {
    Spend s;
    s.Add(script, 1000);
    // Both a P2PKH scriptSig and a 64-byte witness item are supplied, so the refusal comes from
    // the locking script alone. The message carries the script's length, 0 for the empty one.
    s.tx.Inputs[0].ScriptSig = BuildP2PKHScriptSig(Bytes(72, 1), Alice().pub);
    s.tx.Inputs[0].Witness = {Bytes(64, 1)};
    EXPECT_EQ(s.Verify(0, kMainNet).message(),
              fmt::format("scriptPubKey matches no spendable template ({} bytes)", script.size()));
  }
}

TEST(Script, SignaturesDoNotCrossNetworks) {
  // Covers both directions: signing on each network and verifying on the other.
  for (uint32_t signedOn : {kMainNet, kTestNet}) {
    const uint32_t other = signedOn == kMainNet ? kTestNet : kMainNet;
    Spend s;
    s.Add(P2PKHScriptOf(Alice()), 1000);
    s.Add(P2WPKHScript(Alice()), 2000);
    s.Add(P2TRScript(Alice().xonly), 3000);
    s.SignP2PKH(0, Alice(), signedOn);
    s.SignP2WPKH(1, Alice(), signedOn);
    s.SignP2TRKey(2, Alice(), signedOn);
    for (size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(s.Verify(i, signedOn).ok()) << s.Verify(i, signedOn).message();
      EXPECT_FALSE(s.Verify(i, other).ok());
    }
  }
}

// Four inputs, one per template plus a P2TR with the default type, go through both ExecuteScript
// overloads: one with PrecomputedTxData built once, and one given the spent scripts and amounts
// per call.
TEST(Script, SharedAndPerCallDataAgree) {
  Spend s;
  s.Add(P2PKHScriptOf(Alice()), 1000);
  s.Add(P2WPKHScript(Bob()), 2000);
  s.Add(P2TRScript(Alice().xonly), 3000);
  s.Add(P2TRScript(Bob().xonly), 4000);
  s.SignP2PKH(0, Alice(), kMainNet);
  s.SignP2WPKH(1, Bob(), kMainNet);
  s.SignP2TRKey(2, Alice(), kMainNet, 0x01);
  s.SignP2TRKey(3, Bob(), kMainNet);
  const PrecomputedTxData shared = s.Data();
  for (size_t i = 0; i < s.tx.Inputs.size(); ++i) {
    EXPECT_TRUE(ExecuteScript(s.tx.Inputs[i].ScriptSig, s.scripts[i], s.tx, i, s.amounts[i], shared, kMainNet).ok());
    EXPECT_TRUE(
        ExecuteScript(s.tx.Inputs[i].ScriptSig, s.scripts[i], s.tx, i, s.amounts[i], s.scripts, s.amounts, kMainNet)
            .ok());
  }
  // Taproot inputs need one spent output per input.
  auto short_ = std::span(s.scripts).first(3);
  EXPECT_EQ(ExecuteScript({}, s.scripts[3], s.tx, 3, 4000, short_, s.amounts, kMainNet).message(),
            "P2TR sighash: taproot sighash: prevout vectors must match input count");
  // Index 4 lies past the last of the four inputs and gets its own range message.
  EXPECT_EQ(ExecuteScript({}, s.scripts[3], s.tx, 4, 4000, shared, kMainNet).message(),
            "input index 4 out of range");
}

// Lengths 72 and 33 are below 0x4c, so each push is a single length byte. A 76-byte item takes
// PUSHDATA1.
TEST(Script, BuildP2PKHScriptSig) {
  EXPECT_EQ(BuildP2PKHScriptSig(Bytes(72, 0xaa), Bytes(33, 0x02)),
            Cat({{72}, Bytes(72, 0xaa), {33}, Bytes(33, 0x02)}));
  // Items beyond the direct push range still form a parseable scriptSig.
  EXPECT_EQ(BuildP2PKHScriptSig(Bytes(76, 1), Bytes(33, 2)), Cat({{0x4c, 76}, Bytes(76, 1), {33}, Bytes(33, 2)}));
  // 300 is 0x012c, written little-endian after the PUSHDATA2 opcode as 2c 01.
  EXPECT_EQ(BuildP2PKHScriptSig(Bytes(300, 1), Bytes(33, 2)),
            Cat({{0x4d, 0x2c, 0x01}, Bytes(300, 1), {33}, Bytes(33, 2)}));
}

}  // namespace
}  // namespace qvan::script
