/*
 * Tests the tapscript interpreter against a one-input spend. Areas covered are push parsing and
 * the final-stack rule, the supported stack and hash opcodes and rejection of all others, CLTV and
 * CSV, the template hash and OP_CTV, the signature opcodes, and the script-number codec with
 * truthiness. Env holds the transaction and a fixed leaf hash, and Run builds precomputed data and
 * a TapScriptContext for input 0 before calling executeTapScript with the given initial stack.
 * Most tests are tables of Case passed to RunCases, which builds a fresh Env from the case's
 * version, lock time and sequence and compares the error message; an empty message means success.
 */
#include "script/tapscript.h"

#include <gtest/gtest.h>

#include <functional>

#include "script/script_test_util.h"
#include "crypto/hash.h"
#include "testutil/testutil.h"

namespace qvan::script {
namespace {

using namespace testing;
using testutil::H;

// Pushes n in tapscript's minimal number encoding, so timelock and OP_CHECKSIGADD operands pass
// the minimality checks.
Bytes Num(int64_t n) { return Push(tapIntToScriptNum(n)); }
Bytes HashBytes(const Hash& h) { return Bytes(h.begin(), h.end()); }

// A one-input spend for the interpreter to check against.
struct Env {
  // One input of 10000; Run calls the interpreter directly, so this input's scriptPubKey is never
  // executed.
  Spend s;
  // The leaf hash that signatures commit to. It is filled with 0x77 in the constructor, and a
  // signature made for any other leaf hash fails.
  Hash leaf{};
  // The default sequence 0xfffffffe is non-final, as CLTV requires, and version 2 meets CSV's
  // version check.
  explicit Env(uint32_t version = 2, uint32_t lockTime = 0, uint32_t sequence = 0xfffffffe) {
    s.Add(P2TRScript(Hash{}), 10000);
    s.tx.Version = version;
    s.tx.LockTime = lockTime;
    s.tx.Inputs[0].Sequence = sequence;
    leaf.fill(0x77);
  }
  // The precomputed data is rebuilt on every call, so changes made to s.tx before a run are
  // included.
  util::Error Run(const Bytes& script, const std::vector<Bytes>& stack = {}) const {
    PrecomputedTxData d = s.Data();
    TapScriptContext ctx(s.tx, 0, d, leaf, kMainNet);
    const primitives::Witness witness(stack);
    return executeTapScript(script, witness, ctx);
  }
};

struct Case {
  std::string name;
  Bytes script;
  std::vector<Bytes> stack = {};
  std::string want = "";
  // The defaults match Env's constructor, so a case sets these only when it tests a timelock.
  uint32_t version = 2, lockTime = 0, sequence = 0xfffffffe;
};

// A fresh Env for each case keeps one case's transaction settings out of the next.
void RunCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env(c.version, c.lockTime, c.sequence);
    EXPECT_EQ(env.Run(c.script, c.stack).message(), c.want);
  }
}

const std::string kNotTruthy = "tapscript: final stack top not truthy";
const std::string kPopEmpty = "tapscript: pop from empty stack";

TEST(TapScript, PushesAndFinalStack) {
  // Exactly one item may remain, and it must be truthy, meaning any non-zero byte other than a
  // final 0x80. Each push form reads its length, then exactly that many bytes; a PUSHDATA4 length
  // of 0xffffffff with one byte after it is reported as truncated.
  RunCases({
      {"OP_1 alone", {0x51}},
      {"empty script, empty stack", {}, {}, "tapscript: stack size after execution = 0, want 1"},
      {"two items left", {0x51, 0x51}, {}, "tapscript: stack size after execution = 2, want 1"},
      {"OP_0", {0x00}, {}, kNotTruthy},
      {"negative zero", Push(H("0080")), {}, kNotTruthy},
      {"one-byte negative zero", Push(H("80")), {}, kNotTruthy},
      {"zeros then one", Push(H("0001")), {}, ""},
      {"initial stack only", {}, {{0x05}}, ""},
      {"direct push", {0x01, 0x05}},
      {"truncated direct push", {0x02, 0x05}, {}, "tapscript: truncated direct push"},
      {"PUSHDATA1", {0x4c, 0x01, 0x07}},
      {"PUSHDATA1 without length", {0x4c}, {}, "tapscript: truncated PUSHDATA1 length"},
      {"truncated PUSHDATA1", {0x4c, 0x02, 0x07}, {}, "tapscript: truncated PUSHDATA1"},
      {"PUSHDATA2", {0x4d, 0x01, 0x00, 0x07}},
      {"PUSHDATA2 short length", {0x4d, 0x01}, {}, "tapscript: truncated PUSHDATA2 length"},
      {"truncated PUSHDATA2", {0x4d, 0x02, 0x00, 0x07}, {}, "tapscript: truncated PUSHDATA2"},
      {"PUSHDATA4", {0x4e, 0x01, 0x00, 0x00, 0x00, 0x07}},
      {"PUSHDATA4 short length", {0x4e, 0x01, 0x00, 0x00}, {}, "tapscript: truncated PUSHDATA4 length"},
      {"PUSHDATA4 of 4 GiB", {0x4e, 0xff, 0xff, 0xff, 0xff, 0x07}, {}, "tapscript: truncated PUSHDATA4"},
      {"OP_1NEGATE pushes 0x81", Cat({{0x4f}, Push(H("81")), {0x87}})},
      {"OP_16 pushes 0x10", Cat({{0x60}, Push(H("10")), {0x87}})},
      {"OP_2 pushes 0x02", Cat({{0x52}, Push(H("02")), {0x87}})},
      {"OP_NOP", {0x61, 0x51}},
  });
}

TEST(TapScript, StackAndHashOpcodes) {
  const Bytes abc = util::ToBytes("abc");
  auto h160 = crypto::Hash160(abc);
  // OP_DUP and OP_SWAP have their own empty-stack messages, while the other opcodes report a pop
  // from an empty stack. In the OP_SWAP case, [0, 1] becomes [1, 0], and OP_DROP leaves 1.
  RunCases({
      {"OP_VERIFY true", {0x51, 0x69, 0x51}},
      {"OP_VERIFY false", {0x00, 0x69, 0x51}, {}, "tapscript: OP_VERIFY failed"},
      {"OP_VERIFY empty", {0x69}, {}, kPopEmpty},
      {"OP_DROP", {0x51, 0x00, 0x75}},
      {"OP_DROP empty", {0x75}, {}, kPopEmpty},
      {"OP_DUP", {0x52, 0x76, 0x87}},
      {"OP_DUP empty", {0x76}, {}, "tapscript: OP_DUP on empty stack"},
      {"OP_SWAP", {0x00, 0x51, 0x7c, 0x75}},
      {"without OP_SWAP", {0x00, 0x51, 0x75}, {}, kNotTruthy},
      {"OP_SWAP one item", {0x51, 0x7c}, {}, "tapscript: OP_SWAP needs 2 items"},
      {"OP_EQUAL equal", {0x51, 0x51, 0x87}},
      {"OP_EQUAL differ", {0x51, 0x52, 0x87}, {}, kNotTruthy},
      {"OP_EQUAL one item", {0x51, 0x87}, {}, kPopEmpty},
      {"OP_EQUALVERIFY equal", {0x53, 0x53, 0x88, 0x51}},
      {"OP_EQUALVERIFY differ", {0x51, 0x52, 0x88, 0x51}, {}, "tapscript: OP_EQUALVERIFY failed"},
      {"OP_EQUALVERIFY empty", {0x88}, {}, kPopEmpty},
      {"OP_SHA256", Cat({Push(abc), {0xa8}, Push(HashBytes(crypto::Sha256(abc))), {0x87}})},
      {"OP_SHA256 other", Cat({Push(abc), {0xa8}, Push(HashBytes(crypto::Sha256(Bytes{}))), {0x87}}), {}, kNotTruthy},
      {"OP_SHA256 empty", {0xa8}, {}, kPopEmpty},
      {"OP_HASH160", Cat({Push(abc), {0xa9}, Push(Bytes(h160.begin(), h160.end())), {0x87}})},
      {"OP_HASH160 empty", {0xa9}, {}, kPopEmpty},
      {"OP_HASH256", Cat({Push(abc), {0xaa}, Push(HashBytes(crypto::Hash256(abc))), {0x87}})},
      {"OP_HASH256 other", Cat({Push(abc), {0xaa}, Push(HashBytes(crypto::Sha256(abc))), {0x87}}), {}, kNotTruthy},
      {"OP_HASH256 empty", {0xaa}, {}, kPopEmpty},
      {"OP_CHECKMULTISIG", {0x51, 0xae}, {}, "tapscript: OP_CHECKMULTISIG[VERIFY] disabled in tapscript"},
      {"OP_CHECKMULTISIGVERIFY", {0x51, 0xaf}, {}, "tapscript: OP_CHECKMULTISIG[VERIFY] disabled in tapscript"},
  });
  // Everything outside the subset fails, even where it would not be reached
  // by a conditional in other script systems.
  for (uint8_t op : {0x50, 0x62, 0x63, 0x64, 0x67, 0x68, 0x6a, 0x6b, 0x74, 0x77, 0x7e, 0x82, 0x8b, 0x93, 0x9a, 0xa6,
                     0xa7, 0xab, 0xb0, 0xb4, 0xb9, 0xbb, 0xff}) {
    // OP_1 runs first so each rejected opcode has an operand; the message must name the opcode in
    // two hex digits.
    Env env;
    EXPECT_EQ(env.Run({0x51, op}).message(), fmt::format("tapscript: unsupported opcode 0x{:02x}", op));
  }
}

TEST(TapScript, TimeLocks) {
  const uint32_t kFinal = 0xffffffff;
  // CLTV passes when the operand is at most the lock time, both sit on the same side of 500000000
  // (heights below it, times at or above it), and the sequence is not 0xffffffff; the operand
  // stays on the stack as the final item. CSV compares the low 16 bits, so 0x10005 against 0x20005
  // compares 5 with 5 and passes. Bit 22 must match, bit 31 set on the sequence fails the check,
  // and version 0x80000000 is read as unsigned, which makes it at least 2.
  RunCases({
      // OP_CHECKLOCKTIMEVERIFY (0xb1), the operand left on the stack.
      {"CLTV at the lock time", Cat({Num(100), {0xb1}}), {}, "", 2, 100},
      {"CLTV below the lock time", Cat({Num(99), {0xb1}}), {}, "", 2, 100},
      {"CLTV one above", Cat({Num(100), {0xb1}}), {}, "tapscript: OP_CLTV not satisfied: require 100, have 99", 2, 99},
      {"CLTV final sequence", Cat({Num(100), {0xb1}}), {}, "tapscript: OP_CLTV requires non-final sequence", 2, 100,
       kFinal},
      {"CLTV last block height vs time", Cat({Num(499999999), {0xb1}}), {},
       "tapscript: OP_CLTV locktime/txLockTime type mismatch", 2, 500000000},
      {"CLTV first time vs height", Cat({Num(500000000), {0xb1}}), {},
       "tapscript: OP_CLTV locktime/txLockTime type mismatch", 2, 499999999},
      {"CLTV time at the lock time", Cat({Num(500000000), {0xb1}}), {}, "", 2, 500000000},
      {"CLTV time one above", Cat({Num(500000001), {0xb1}}), {},
       "tapscript: OP_CLTV not satisfied: require 500000001, have 500000000", 2, 500000000},
      {"CLTV largest operand", Cat({Num(0x7fffffff), {0xb1}}), {}, "", 2, 0xffffffff},
      {"CLTV 5-byte operand", Cat({Push(H("0000000001")), {0xb1}}), {}, "tapscript: OP_CLTV: number too large (5 bytes)"},
      {"CLTV non-minimal operand", Cat({Push(H("00")), {0xb1}}), {},
       "tapscript: OP_CLTV: non-minimally-encoded number"},
      {"CLTV negative", Cat({Num(-1), {0xb1}}), {}, "tapscript: OP_CLTV requires non-negative operand"},
      {"CLTV empty stack", {0xb1}, {}, "tapscript: OP_CLTV on empty stack"},
      {"CLTV zero operand", Cat({{0x00, 0xb1, 0x75, 0x51}})},
      // OP_CHECKSEQUENCEVERIFY (0xb2): blocks in the low 16 bits, bit 22 for time.
      {"CSV at the sequence", Cat({Num(10), {0xb2}}), {}, "", 2, 0, 10},
      {"CSV one above", Cat({Num(11), {0xb2}}), {}, "tapscript: OP_CSV not satisfied: require 11, have 10", 2, 0, 10},
      {"CSV compares the low 16 bits", Cat({Num(0x10005), {0xb2}}), {}, "", 2, 0, 0x20005},
      {"CSV time type", Cat({Num((1 << 22) | 10), {0xb2}}), {}, "", 2, 0, (1u << 22) | 10},
      {"CSV type mismatch", Cat({Num((1 << 22) | 10), {0xb2}}), {}, "tapscript: OP_CSV: type (block/time) mismatch", 2,
       0, 10},
      {"CSV disable flag", Cat({Num(10), {0xb2}}), {}, "tapscript: OP_CSV: input sequence has disable flag", 2, 0,
       (1u << 31) | 10},
      {"CSV version 1", Cat({Num(10), {0xb2}}), {}, "tapscript: OP_CSV requires tx.Version ≥ 2", 1, 0, 10},
      {"CSV version 0x80000000 counts as unsigned", Cat({Num(10), {0xb2}}), {}, "", 0x80000000, 0, 10},
      {"CSV 5-byte operand", Cat({Push(H("0a00000000")), {0xb2}}), {}, "tapscript: OP_CSV: number too large (5 bytes)"},
      {"CSV non-minimal operand", Cat({Push(H("0a00")), {0xb2}}), {}, "tapscript: OP_CSV: non-minimally-encoded number"},
      {"CSV negative", Cat({Num(-10), {0xb2}}), {}, "tapscript: OP_CSV requires non-negative operand"},
      {"CSV empty stack", {0xb2}, {}, "tapscript: OP_CSV on empty stack"},
  });
}

// The template hash built field by field from its 116-byte layout.
Hash RefTemplateHash(const Transaction& tx, uint32_t idx) {
  // Encodes a value as 4 little-endian bytes. The layout adds up as 4 version + 4 lock time + 32
  // scriptSig hash or zeros + 4 input count + 32 sequences hash + 4 output count + 32 outputs hash
  // + 4 index = 116.
  auto le32 = [](uint32_t v) { return Bytes{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; };
  Bytes sigs, seqs, outs;
  bool any = false;
  for (const auto& in : tx.Inputs) {
    // Each scriptSig is prefixed with its varint length, and any records whether at least one is
    // non-empty; if none is, 32 zero bytes replace the hash.
    sigs = Cat({sigs, primitives::EncodeVarIntPub(in.ScriptSig.size()), in.ScriptSig});
    any |= !in.ScriptSig.empty();
    seqs = Cat({seqs, le32(in.Sequence)});
  }
  for (const auto& o : tx.Outputs) {
    // Each output is its value as 8 little-endian bytes, then the varint script length, then the
    // script.
    for (int i = 0; i < 8; ++i) outs.push_back(uint8_t(uint64_t(o.Value) >> (8 * i)));
    outs = Cat({outs, primitives::EncodeVarIntPub(o.ScriptPubKey.size()), o.ScriptPubKey});
  }
  Bytes pre = Cat({le32(tx.Version), le32(tx.LockTime), any ? HashBytes(crypto::Sha256(sigs)) : Bytes(32, 0),
                   le32(uint32_t(tx.Inputs.size())), HashBytes(crypto::Sha256(seqs)),
                   le32(uint32_t(tx.Outputs.size())), HashBytes(crypto::Sha256(outs)), le32(idx)});
  EXPECT_EQ(pre.size(), 116u);
  return crypto::Sha256(pre);
}

TEST(TapScript, TemplateHash) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 10; ++round) {
    Transaction tx = RandomTx(rng, 1 + rng() % 4, rng() % 4);
    if (round == 0)
      for (auto& in : tx.Inputs) in.ScriptSig.clear();  // the all-empty case: zeros at offset 8
    const PrecomputedTxData d(tx, {}, {});
    for (uint32_t i = 0; i < tx.Inputs.size(); ++i) {
      EXPECT_EQ(standardTemplateHash(tx, i), RefTemplateHash(tx, i));
      // The overload that takes precomputed data must give the same hash as the plain one.
      EXPECT_EQ(standardTemplateHash(tx, i, d), RefTemplateHash(tx, i));
    }
  }
}

TEST(TapScript, CheckTemplateVerify) {
  Env env;
  // want commits to env's transaction, and other differs only in one output value, so its template
  // hash differs.
  const Hash want = standardTemplateHash(env.s.tx, 0);
  Env other;
  other.s.tx.Outputs[0].Value += 1;  // a transaction paying differently
  const Hash got = standardTemplateHash(other.s.tx, 0);
  const Bytes ctv = Cat({Push(HashBytes(want)), {0xb3}});
  EXPECT_TRUE(env.Run(ctv).ok());
  // The mismatch message gives the computed hash first, then the expected one, both in hex.
  EXPECT_EQ(other.Run(ctv).message(),
            "tapscript: OP_CTV template mismatch: got " + util::Hex(got) + " want " + util::Hex(want));
  // The item stays on the stack: dropping it leaves nothing.
  EXPECT_EQ(env.Run(Cat({ctv, {0x75}})).message(), "tapscript: stack size after execution = 0, want 1");
  // Other lengths are no-ops.
  EXPECT_TRUE(other.Run(Cat({Push(Bytes(31, 1)), {0xb3}})).ok());
  // Only 32-byte items are compared with the template, so 31- and 33-byte items pass even on
  // other's transaction.
  EXPECT_TRUE(other.Run(Cat({Push(Bytes(33, 1)), {0xb3}})).ok());
  EXPECT_EQ(env.Run({0xb3}).message(), "tapscript: OP_CTV on empty stack");
}

// There is no limit on stack or item sizes.
TEST(TapScript, NoSizeLimits) {
  const Bytes preimage(600, 0x5a);
  const Bytes hashLock = Cat({{0xa8}, Push(HashBytes(crypto::Sha256(preimage))), {0x87}});
  const std::vector<Bytes> ones(1001, Bytes{1});
  // The 1000 OP_VERIFYs consume 1000 of the 1001 ones and leave a single true item.
  const Bytes verifies(1000, 0x69);
  Bytes pushes;
  for (int i = 0; i < 1001; ++i) {
    // Each item's byte value is i % 255 + 1, which is never zero, so the one item left after 1000
    // OP_DROPs is truthy.
    const Bytes push = Push(Bytes(600, uint8_t(i % 255 + 1)));
    pushes.insert(pushes.end(), push.begin(), push.end());
  }
  const Bytes big(70000, 7);
  // The PUSHDATA4 length bytes 0x70 0x11 0x01 0x00 read little-endian as 0x011170 = 70000. For the
  // OP_DUP case, OP_1 plus 1999 OP_DUPs makes 2000 items, and 1999 OP_VERIFYs leave one.
  RunCases({
      {"600-byte preimage", hashLock, {preimage}},
      {"600-byte wrong preimage", hashLock, {Bytes(600, 0x5b)}, kNotTruthy},
      {"initial stack of 1001 items", verifies, ones},
      {"1001 pushes of 600 bytes", Cat({pushes, Bytes(1000, 0x75)})},
      {"OP_DUP to 2000 items", Cat({{0x51}, Bytes(1999, 0x76), Bytes(1999, 0x69)})},
      {"PUSHDATA4 of 70000 bytes", Cat({{0x4e, 0x70, 0x11, 0x01, 0x00}, big, {0x76, 0x87}})},
  });
}

// Copies share one item: hashing a copy, testing it or comparing it with
// the original gives the same answers as on separate bytes.
TEST(TapScript, SharedItems) {
  const Bytes abc = util::ToBytes("abc");
  const auto h160 = crypto::Hash160(abc);
  const Bytes big(100000, 3), bigOther = Cat({Bytes(99999, 3), {4}});
  // Trace of the first case: [abc] → DUP DUP → [abc, abc, abc] → SHA256 → [abc, abc, S] → SWAP →
  // [abc, S, abc] → HASH256 → [abc, S, H]. Two EQUALVERIFYs then remove H and S and leave abc,
  // which is truthy.
  RunCases({
      {"every hash of one item", Cat({Push(abc), {0x76, 0x76, 0xa8, 0x7c, 0xaa}, Push(HashBytes(crypto::Hash256(abc))),
                                      {0x88}, Push(HashBytes(crypto::Sha256(abc))), {0x88}})},
      {"hash of a hash", Cat({Push(abc), {0x76, 0xa8, 0xa8, 0x7c, 0xa9}, Push(Bytes(h160.begin(), h160.end())), {0x88},
                              Push(HashBytes(crypto::Sha256(crypto::Sha256(abc)))), {0x87}})},
      {"an item and its copy", {0x76, 0x87}, {big}},
      {"equal separate items", {0x87}, {big, big}},
      {"separate items differing in the last byte", {0x87}, {big, bigOther}, kNotTruthy},
      {"separate items of different sizes", {0x87}, {big, Bytes(99999, 3)}, kNotTruthy},
      {"false copies stay false", {0x76, 0x69}, {Bytes(1000, 0)}, "tapscript: OP_VERIFY failed"},
      {"true copies stay true", {0x76, 0x69}, {Cat({Bytes(1000, 0), {1}})}},
      {"copies of the empty item", {0x00, 0x76, 0x87}},
  });
}

// Scripts that repeat work on large items finish at the cost of their
// length; without shared items and remembered digests they would take
// gigabytes of memory or hours of hashing.
TEST(TapScript, RepeatedWorkStaysCheap) {
  const Bytes mega(1 << 20, 0x01);
  // Builds n copies of unit back to back; reserve sizes the buffer once, which matters for scripts
  // of a million bytes or more.
  auto repeat = [](const Bytes& unit, size_t n) {
    Bytes out;
    out.reserve(unit.size() * n);
    for (size_t i = 0; i < n; ++i) out.insert(out.end(), unit.begin(), unit.end());
    return out;
  };
  // Each repeated unit leaves the stack as it found it, so after the loop the original item
  // remains and decides the result.
  RunCases({
      {"1 MB item under 100000 rounds of OP_DUP OP_SHA256 OP_DROP", repeat({0x76, 0xa8, 0x75}, 100000), {mega}},
      {"then its hash checked", Cat({repeat({0x76, 0xa8, 0x75}, 100000), {0xa8},
                                     Push(HashBytes(crypto::Sha256(mega))), {0x87}}),
       {mega}},
      {"1000000 OP_DUPs then as many OP_DROPs", Cat({Bytes(1000000, 0x76), Bytes(1000000, 0x75)}), {mega}},
      {"100000 rounds of every hash", repeat({0x76, 0xa8, 0x75, 0x76, 0xa9, 0x75, 0x76, 0xaa, 0x75}, 100000), {mega}},
      {"100000 rounds of OP_DUP OP_VERIFY", repeat({0x76, 0x69}, 100000), {Cat({Bytes(1 << 20, 0), {1}})}},
      {"100000 rounds of OP_DUP OP_DUP OP_EQUALVERIFY", repeat({0x76, 0x76, 0x88}, 100000), {mega}},
      {"100000 chained OP_SHA256", Bytes(100000, 0xa8), {mega}},
  });
}

TEST(TapScript, SignatureOpcodes) {
  const TestKey alice = MakeKey(1), bob = MakeKey(2);
  const Bytes pkA = HashBytes(alice.xonly), pkB = HashBytes(bob.xonly);
  // Pushes alice's 32-byte x-only key, then OP_CHECKSIG.
  const Bytes checksig = Cat({Push(pkA), {0xac}});
  using Sigs = std::function<std::vector<Bytes>(const Env&)>;
  // Signing waits until the case's Env exists because the signature commits to that transaction
  // and leaf. k is captured by reference, which works because alice and bob outlive the loop; type
  // 0x01 gives a 65-byte signature.
  auto sig = [&](const TestKey& k, uint8_t type = 0) {
    return [&k, type](const Env& e) { return std::vector<Bytes>{e.s.TapSig(0, k, e.leaf, kMainNet, type)}; };
  };
  // Returns the same fixed items whatever the Env.
  auto with = [](std::vector<Bytes> items) { return [items](const Env&) { return items; }; };
  struct SigCase {
    std::string name;
    Bytes script;
    Sigs stack;
    std::string want = "";
  };
  // An empty signature makes OP_CHECKSIG push false, while malformed non-empty ones raise errors.
  // For OP_CHECKSIGADD, 127 + 1 = 128 encodes as 8000, because 0x80 alone would be negative zero,
  // and 127 + 0 stays 7f.
  const SigCase cases[] = {
      {"64-byte signature", checksig, sig(alice)},
      {"65-byte signature, type 0x01", checksig, sig(alice, 0x01)},
      {"type byte 0x01 on a type 0x00 signature",
       checksig,
       [&](const Env& e) { return std::vector<Bytes>{Cat({e.s.TapSig(0, alice, e.leaf, kMainNet), {0x01}})}; },
       kNotTruthy},
      {"signature for another leaf",
       checksig,
       [&](const Env& e) { return std::vector<Bytes>{e.s.TapSig(0, alice, Hash{}, kMainNet)}; },
       kNotTruthy},
      {"testnet signature",
       checksig,
       [&](const Env& e) { return std::vector<Bytes>{e.s.TapSig(0, alice, e.leaf, kTestNet)}; },
       kNotTruthy},
      {"another key's signature", checksig, sig(bob), kNotTruthy},
      {"empty signature", checksig, with({{}}), kNotTruthy},
      {"63-byte signature", checksig, with({Bytes(63, 1)}), "tapscript: sig must be 64 or 65 bytes, got 63"},
      {"explicit type 0x00", checksig, with({Bytes(65, 0)}), "tapscript: explicit SIGHASH_DEFAULT (0x00) is invalid"},
      {"type 0x02", checksig, with({Bytes(65, 2)}), "tapscript sighash: unsupported hash type 0x02"},
      {"empty key", {0x00, 0xac}, sig(alice), "tapscript: empty pubkey with non-empty sig"},
      {"empty key, empty signature", {0x00, 0xac}, with({{}}), kNotTruthy},
      {"33-byte key", Cat({Push(alice.pub), {0xac}}), sig(alice), "tapscript: pubkey must be 32 bytes, got 33"},
      {"OP_CHECKSIG without signature", checksig, with({}), kPopEmpty},
      {"OP_CHECKSIGVERIFY", Cat({Push(pkA), {0xad, 0x51}}), sig(alice)},
      {"OP_CHECKSIGVERIFY fails", Cat({Push(pkA), {0xad, 0x51}}), sig(bob), "tapscript: OP_CHECKSIGVERIFY failed"},
      {"OP_CHECKSIGADD 127 + 1", Cat({Num(0x7f), Push(pkA), {0xba}, Push(H("8000")), {0x87}}), sig(alice)},
      {"OP_CHECKSIGADD 127 + 0", Cat({Num(0x7f), Push(pkA), {0xba}, Push(H("7f")), {0x87}}), with({{}})},
      {"OP_CHECKSIGADD bad n", Cat({{0x00}, Push(H("00")), Push(pkA), {0xba}}), with({}),
       "tapscript: OP_CHECKSIGADD: non-minimally-encoded number"},
      {"OP_CHECKSIGADD two items", Cat({Num(1), Push(pkA), {0xba}}), with({}), kPopEmpty},
      {"2-of-2 with OP_CHECKSIGADD",
       Cat({Push(pkA), {0xac}, Push(pkB), {0xba, 0x52, 0x87}}),
       [&](const Env& e) {
         // Bob's signature is listed first so that alice's lies on top for OP_CHECKSIG;
         // OP_CHECKSIGADD then takes bob's and raises the count from 1 to 2.
         return std::vector<Bytes>{e.s.TapSig(0, bob, e.leaf, kMainNet, 0x01), e.s.TapSig(0, alice, e.leaf, kMainNet)};
       }},
      {"2-of-2 with one signature missing",
       Cat({Push(pkA), {0xac}, Push(pkB), {0xba, 0x52, 0x87}}),
       [&](const Env& e) { return std::vector<Bytes>{{}, e.s.TapSig(0, alice, e.leaf, kMainNet)}; },
       kNotTruthy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    // The stack is built from this same Env, so signatures match the transaction being run.
    EXPECT_EQ(env.Run(c.script, c.stack(env)).message(), c.want);
  }
}

TEST(TapScript, Numbers) {
  struct {
    const char* hex;
    int64_t value;
  } ok[] = {{"", 0},           {"01", 1},           {"7f", 127},         {"8000", 128},
            {"ff00", 255},     {"0001", 256},       {"81", -1},          {"ff", -127},
            {"8080", -128},    {"ffffff7f", 2147483647}, {"ffffffff", -2147483647}, {"00008000", 8388608}};
  // Each value must round-trip: decoding the hex gives the value, and encoding the value gives the
  // same hex back.
  for (const auto& c : ok) {
    SCOPED_TRACE(c.hex);
    auto v = tapScriptNumToInt(H(c.hex));
    ASSERT_TRUE(v.ok()) << v.error().message();
    EXPECT_EQ(*v, c.value);
    EXPECT_EQ(util::Hex(tapIntToScriptNum(c.value)), c.hex);
  }
  // Each is non-minimal because its last byte is 00 or 80 without being needed for the sign bit;
  // for example, 0100 is 1 with a padding byte.
  for (const char* hex : {"00", "80", "0100", "0080", "ff0000", "00000000"})
    EXPECT_EQ(tapScriptNumToInt(H(hex)).error().message(), "non-minimally-encoded number") << hex;
  EXPECT_EQ(tapScriptNumToInt(H("0000000001")).error().message(), "number too large (5 bytes)");
  // The encoder is not capped at 4 bytes: 2147483648 needs a fifth byte because 0x80 in the fourth
  // byte would be the sign bit.
  EXPECT_EQ(util::Hex(tapIntToScriptNum(2147483648)), "0000008000");  // results may exceed 4 bytes

  // An item is false when every byte is zero, except that the last byte may be 0x80.
  for (const char* hex : {"", "00", "0000", "80", "000080"}) EXPECT_FALSE(tapTruthy(H(hex))) << hex;
  for (const char* hex : {"01", "0001", "8000", "0100", "81", "000081"}) EXPECT_TRUE(tapTruthy(H(hex))) << hex;
}

}  // namespace
}  // namespace qvan::script
