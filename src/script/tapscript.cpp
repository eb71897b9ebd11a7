/*
 * Runs a tapscript leaf. executeTapScript bounds the input index, seeds a TapStack from the
 * witness items and reads the script one opcode at a time. OP_0 and push opcodes push views of the
 * script's own bytes; every other opcode goes to Step. Step edits the stack and hands signatures
 * to tapscriptCheckSig, which takes its digest from TapScriptContext::SigHash's per-hash-type
 * cache. The lock-time and template checks read the transaction through the context and leave
 * their operand on the stack. Script numbers are converted with tapScriptNumToInt and
 * tapIntToScriptNum.
 */
#include "script/tapscript.h"

#include <algorithm>

#include "crypto/hash.h"
#include "crypto/keys.h"
#include "script/tapscript_stack.h"
#include "util/codec.h"

namespace qvan::script {

using util::Errorf;
using util::Result;

namespace {

constexpr uint8_t OP_0 = 0x00, OP_PUSHDATA1 = 0x4c, OP_PUSHDATA2 = 0x4d, OP_PUSHDATA4 = 0x4e,
                  OP_1NEGATE = 0x4f, OP_1 = 0x51, OP_16 = 0x60, OP_NOP = 0x61, OP_VERIFY = 0x69,
                  OP_DROP = 0x75, OP_DUP = 0x76, OP_SWAP = 0x7c, OP_EQUAL = 0x87, OP_EQUALVERIFY = 0x88,
                  OP_SHA256 = 0xa8, OP_HASH160 = 0xa9, OP_HASH256 = 0xaa, OP_CHECKSIG = 0xac,
                  OP_CHECKSIGVERIFY = 0xad, OP_CHECKMULTISIG = 0xae, OP_CHECKMULTISIGVERIFY = 0xaf,
                  OP_CHECKLOCKTIMEVERIFY = 0xb1, OP_CHECKSEQUENCEVERIFY = 0xb2,
                  OP_CHECKTEMPLATEVERIFY = 0xb3, OP_CHECKSIGADD = 0xba;

// True is the one-byte item 0x01; false, in kFalse, is the empty item.
const uint8_t kTrueByte = 0x01;
const ByteSpan kTrue(&kTrueByte, 1);
const ByteSpan kFalse;

// Reads the data of the push opcode `op` (0x01..0x4e), after the opcode.
Error ReadPush(util::ByteReader& r, uint8_t op, ByteSpan& data) {
  // For direct pushes 0x01..0x4b the opcode itself is the length; for example, 0x14 pushes 20
  // bytes.
  size_t n = op;
  const char* name = "direct push";
  if (op == OP_PUSHDATA1) {
    uint8_t len;
    if (!r.U8(len)) return Error::New("tapscript: truncated PUSHDATA1 length");
    n = len, name = "PUSHDATA1";
  } else if (op == OP_PUSHDATA2) {
    uint16_t len;
    if (!r.U16(len)) return Error::New("tapscript: truncated PUSHDATA2 length");
    n = len, name = "PUSHDATA2";
  } else if (op == OP_PUSHDATA4) {
    uint32_t len;
    if (!r.U32(len)) return Error::New("tapscript: truncated PUSHDATA4 length");
    n = len, name = "PUSHDATA4";
  }
  // Fails when fewer than n bytes remain, even for a PUSHDATA4 length near 4 GiB. On success, data
  // is a span into the script, not a copy.
  if (!r.Span(n, data)) return Errorf("tapscript: truncated {}", name);
  return {};
}

Error CheckLockTimeVerify(TapStack& st, const Transaction& tx, size_t idx) {
  if (st.empty()) return Error::New("tapscript: OP_CLTV on empty stack");
  // The operand is read, not popped, so it stays on the stack for later opcodes.
  auto n = tapScriptNumToInt(st.top().bytes());
  if (!n.ok()) return util::Wrapf(n.error(), "tapscript: OP_CLTV");
  if (*n < 0) return Error::New("tapscript: OP_CLTV requires non-negative operand");
  int64_t lockTime = tx.LockTime;
  // Both values must be block heights or both times. For example, operand 100 against lock time
  // 600,000,000 fails.
  if ((*n < kLockTimeThreshold) != (lockTime < kLockTimeThreshold))
    return Error::New("tapscript: OP_CLTV locktime/txLockTime type mismatch");
  if (*n > lockTime) return Errorf("tapscript: OP_CLTV not satisfied: require {}, have {}", *n, lockTime);
  // executeTapScript has already checked idx against the input count.
  if (tx.Inputs[idx].Sequence == 0xffffffff) return Error::New("tapscript: OP_CLTV requires non-final sequence");
  return {};
}

Error CheckSequenceVerify(TapStack& st, const Transaction& tx, size_t idx) {
  if (st.empty()) return Error::New("tapscript: OP_CSV on empty stack");
  auto n = tapScriptNumToInt(st.top().bytes());
  if (!n.ok()) return util::Wrapf(n.error(), "tapscript: OP_CSV");
  if (*n < 0) return Error::New("tapscript: OP_CSV requires non-negative operand");
  if (tx.Version < 2) return Error::New("tapscript: OP_CSV requires tx.Version ≥ 2");
  // The operand is non-negative and at most 4 bytes, so it is below 2^31 and the cast keeps its
  // value.
  const uint32_t operand = static_cast<uint32_t>(*n), seq = tx.Inputs[idx].Sequence;
  if (seq & (1u << 31)) return Error::New("tapscript: OP_CSV: input sequence has disable flag");
  constexpr uint32_t kTypeFlag = 1u << 22;
  // Bit 22 selects time or blocks, and the operand and the sequence must agree on it.
  if ((operand & kTypeFlag) != (seq & kTypeFlag)) return Error::New("tapscript: OP_CSV: type (block/time) mismatch");
  // Only the low 16 bits are compared. For example, operand 0x00400010 against sequence
  // 0x0040000a: the types agree, but 16 > 10, so the check fails.
  if ((operand & 0xffff) > (seq & 0xffff))
    return Errorf("tapscript: OP_CSV not satisfied: require {}, have {}", operand & 0xffff, seq & 0xffff);
  return {};
}

Error CheckTemplateVerify(TapStack& st, const TapScriptContext& ctx) {
  if (st.empty()) return Error::New("tapscript: OP_CTV on empty stack");
  const ByteSpan want = st.top().bytes();
  // Items of any other length pass untouched, and the script goes on.
  if (want.size() != 32) return {};  // reserved for other template kinds: no effect
  // Uses only shaScriptSigs, shaSequences and shaOutputs, which are computed even when
  // prevoutsMatch is false.
  Hash got = standardTemplateHash(ctx.tx(), ctx.inputIdx(), ctx.txdata());
  if (!std::equal(got.begin(), got.end(), want.begin()))
    return Errorf("tapscript: OP_CTV template mismatch: got {} want {}", util::Hex(got), util::Hex(want));
  return {};
}

// Executes one non-push opcode.
Error Step(uint8_t op, TapStack& st, TapScriptContext& ctx) {
  TapItemRef a, b, c;
  switch (op) {
    case OP_1NEGATE: {
      // 0x81 is the script number -1: magnitude 1 with the sign bit set, as tapIntToScriptNum
      // encodes it.
      const uint8_t minusOne = 0x81;
      st.PushCopy(ByteSpan(&minusOne, 1));
      return {};
    }
    case OP_NOP:
      return {};
    case OP_VERIFY:
      if (Error e = st.Pop(a)) return e;
      if (!a->Truthy()) return Error::New("tapscript: OP_VERIFY failed");
      return {};
    case OP_DROP:
      return st.Pop(a);
    case OP_DUP:
      if (st.empty()) return Error::New("tapscript: OP_DUP on empty stack");
      st.Dup();
      return {};
    case OP_SWAP:
      if (st.size() < 2) return Error::New("tapscript: OP_SWAP needs 2 items");
      st.Swap();
      return {};
    case OP_EQUAL:
    case OP_EQUALVERIFY:
      if (Error e = st.Pop(a)) return e;
      if (Error e = st.Pop(b)) return e;
      if (op == OP_EQUAL) {
        st.PushCopy(TapEqual(*a, *b) ? kTrue : kFalse);
      } else if (!TapEqual(*a, *b)) {
        return Error::New("tapscript: OP_EQUALVERIFY failed");
      }
      return {};
    case OP_SHA256:
    case OP_HASH160:
    case OP_HASH256:
      if (Error e = st.Pop(a)) return e;
      st.PushCopy(a->Digest(op == OP_SHA256    ? TapHashKind::kSha256
                            : op == OP_HASH160 ? TapHashKind::kHash160
                                               : TapHashKind::kHash256));
      return {};
    case OP_CHECKSIG:
    case OP_CHECKSIGVERIFY: {
      // The key is on top of the stack, with the signature directly below it.
      if (Error e = st.Pop(a)) return e;  // public key
      if (Error e = st.Pop(b)) return e;  // signature
      // An empty signature gives false without error, so OP_CHECKSIG then pushes the empty item.
      auto ok = tapscriptCheckSig(b->bytes(), a->bytes(), ctx);
      if (!ok.ok()) return ok.error();
      if (op == OP_CHECKSIG) {
        st.PushCopy(*ok ? kTrue : kFalse);
      } else if (!*ok) {
        return Error::New("tapscript: OP_CHECKSIGVERIFY failed");
      }
      return {};
    }
    case OP_CHECKSIGADD: {
      if (Error e = st.Pop(a)) return e;  // public key
      // Stack order, from the top down: key, running count, signature. The count must be a minimal
      // number of at most 4 bytes.
      if (Error e = st.Pop(b)) return e;  // n
      if (Error e = st.Pop(c)) return e;  // signature
      auto n = tapScriptNumToInt(b->bytes());
      if (!n.ok()) return util::Wrapf(n.error(), "tapscript: OP_CHECKSIGADD");
      auto ok = tapscriptCheckSig(c->bytes(), a->bytes(), ctx);
      if (!ok.ok()) return ok.error();
      // The count grows by 1 only for a signature that verifies.
      st.PushCopy(tapIntToScriptNum(*n + (*ok ? 1 : 0)));
      return {};
    }
    case OP_CHECKMULTISIG:
    case OP_CHECKMULTISIGVERIFY:
      return Error::New("tapscript: OP_CHECKMULTISIG[VERIFY] disabled in tapscript");
    case OP_CHECKLOCKTIMEVERIFY:
      return CheckLockTimeVerify(st, ctx.tx(), ctx.inputIdx());
    case OP_CHECKSEQUENCEVERIFY:
      return CheckSequenceVerify(st, ctx.tx(), ctx.inputIdx());
    case OP_CHECKTEMPLATEVERIFY:
      return CheckTemplateVerify(st, ctx);
    default:
      if (op >= OP_1 && op <= OP_16) {
        // For example, OP_1 (0x51) pushes 1 and OP_16 (0x60) pushes 16.
        const uint8_t v = static_cast<uint8_t>(op - 0x50);
        st.PushCopy(ByteSpan(&v, 1));
        return {};
      }
      return Errorf("tapscript: unsupported opcode 0x{:02x}", op);
  }
}

}  // namespace

Result<Hash> TapScriptContext::SigHash(uint8_t hashType) {
  // The cache index is the hash type itself; a type above 1 skips the cache, and
  // CalcTapScriptSigHash rejects it.
  if (hashType < digests_.size() && digests_[hashType]) return *digests_[hashType];
  auto h = CalcTapScriptSigHash(tx_, inputIdx_, txdata_, hashType, leafHash_, chainID_);
  if (h.ok()) digests_[hashType] = *h;  // only types 0 and 1 succeed
  return h;
}

Error executeTapScript(ByteSpan script, primitives::WitnessSpan stackInputs, TapScriptContext& ctx) {
  // Checked before any opcode runs, so the lock-time checks can index tx.Inputs directly.
  if (ctx.inputIdx() >= ctx.tx().Inputs.size())
    return Errorf("tapscript: input index {} out of range", ctx.inputIdx());
  TapStack st(stackInputs);
  util::ByteReader r(script);
  while (!r.empty()) {
    uint8_t op;
    // Cannot fail, because the loop condition guarantees at least one byte remains.
    r.U8(op);
    if (op == OP_0) {
      st.PushView({});
    } else if (op <= OP_PUSHDATA4) {
      ByteSpan data;
      if (Error e = ReadPush(r, op, data)) return e;
      st.PushView(data);
    } else if (Error e = Step(op, st, ctx)) {
      return e;
    }
  }
  if (st.size() != 1) return Errorf("tapscript: stack size after execution = {}, want 1", st.size());
  if (!st.top().Truthy()) return Error::New("tapscript: final stack top not truthy");
  return {};
}

Result<bool> tapscriptCheckSig(ByteSpan sig, ByteSpan pk, TapScriptContext& ctx) {
  if (sig.empty()) return false;
  if (pk.empty()) return Error::New("tapscript: empty pubkey with non-empty sig");
  if (pk.size() != 32) return Errorf("tapscript: pubkey must be 32 bytes, got {}", pk.size());
  uint8_t hashType = sigHashDefault;
  // A 65-byte signature must name its type explicitly. Rejecting an explicit 0x00 leaves the
  // default type only one encoding: 64 bytes.
  if (sig.size() == 65) {
    hashType = sig[64];
    if (hashType == sigHashDefault) return Error::New("tapscript: explicit SIGHASH_DEFAULT (0x00) is invalid");
  } else if (sig.size() != 64) {
    return Errorf("tapscript: sig must be 64 or 65 bytes, got {}", sig.size());
  }
  auto digest = ctx.SigHash(hashType);
  if (!digest.ok()) return digest.error();
  // The signature is checked over its first 64 bytes; a 65th byte, if present, only chose the
  // digest.
  return crypto::SchnorrVerify(pk, *digest, sig.first(64));
}

Hash standardTemplateHash(const Transaction& tx, size_t inputIdx, const PrecomputedTxData& d) {
  // 4 version + 4 lock time + 32 + 4 input count + 32 + 4 output count + 32 + 4 index = 116 bytes.
  util::ByteWriter w(116);
  w.U32(tx.Version);
  w.U32(tx.LockTime);
  w.Raw(d.shaScriptSigs);
  w.U32(static_cast<uint32_t>(tx.Inputs.size()));
  w.Raw(d.shaSequences);
  w.U32(static_cast<uint32_t>(tx.Outputs.size()));
  w.Raw(d.shaOutputs);
  w.U32(static_cast<uint32_t>(inputIdx));
  return crypto::Sha256(w.bytes());
}

Hash standardTemplateHash(const Transaction& tx, size_t inputIdx) {
  // Empty prevout spans do no harm, because the template reads no prevout data.
  return standardTemplateHash(tx, inputIdx, PrecomputedTxData(tx, {}, {}));
}

Result<int64_t> tapScriptNumToInt(ByteSpan v) {
  if (v.size() > kMaxTapScriptNumSize) return Errorf("number too large ({} bytes)", v.size());
  if (v.empty()) return int64_t{0};
  const uint8_t last = v.back();
  // A number is refused when its last byte carries only the sign bit (or nothing) and is not
  // needed to hold a set top bit of the byte before it. For example, [0x00] and [0x80] are
  // refused, while [0x80,0x00] is accepted and means 128.
  if ((last & 0x7f) == 0 && (v.size() == 1 || (v[v.size() - 2] & 0x80) == 0))
    return Error::New("non-minimally-encoded number");
  int64_t n = 0;
  for (size_t i = 0; i < v.size(); ++i) n |= int64_t{v[i]} << (8 * i);
  // The sign bit is cleared from the last byte and the result negated. For example, [0xff,0x80]
  // gives 0x80ff, which is cleared to 0xff, giving -255.
  if (last & 0x80) return -(n & ~(int64_t{0x80} << (8 * (v.size() - 1))));
  return n;
}

Bytes tapIntToScriptNum(int64_t n) {
  Bytes out;
  if (n == 0) return out;
  const bool negative = n < 0;
  // The magnitude is taken in unsigned arithmetic, so the most negative int64_t does not overflow.
  uint64_t mag = negative ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  for (; mag; mag >>= 8) out.push_back(static_cast<uint8_t>(mag));
  // If the highest byte already uses the top bit, a separate sign byte is added: 128 → [0x80,0x00]
  // and -128 → [0x80,0x80]. Otherwise the sign goes into that byte: -1 → [0x81].
  if (out.back() & 0x80) {
    out.push_back(negative ? 0x80 : 0x00);
  } else if (negative) {
    out.back() |= 0x80;
  }
  return out;
}

bool tapTruthy(ByteSpan v) {
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == 0) continue;
    // The first nonzero byte decides the result: the item is false only when that byte is the last
    // one and equals 0x80. So [0x00,0x80] is false and [0x80,0x00] is true.
    return !(i == v.size() - 1 && v[i] == 0x80);  // negative zero
  }
  return false;
}

}  // namespace qvan::script
