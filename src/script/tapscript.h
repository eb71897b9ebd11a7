// The tapscript interpreter: runs the leaf script revealed by a taproot
// script-path spend on the initial stack from the witness.
//
// A fixed subset of opcodes: pushes, OP_1NEGATE, OP_1..OP_16, OP_NOP,
// OP_VERIFY, OP_DROP, OP_DUP, OP_SWAP, OP_EQUAL(VERIFY), OP_SHA256,
// OP_HASH160, OP_HASH256, OP_CHECKSIG(VERIFY), OP_CHECKSIGADD, the
// absolute and relative time-lock checks and the template-hash check
// (OP_CHECKTEMPLATEVERIFY). Every other opcode fails. A script succeeds
// when it ends with exactly one item on the stack and that item is true.
//
// No limit on script size, stack size, item size or signature count;
// script numbers are at most 4 bytes. The stack shares items instead of
// copying them and remembers each item's digests and truth value
// (tapscript_stack.h), so the time and memory of one execution stay linear
// in the bytes of the script and of its initial stack whatever the script
// repeats.
//
// Every function here is pure; a TapScriptContext belongs to one execution
// and is not shared between threads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "script/sighash.h"
#include "util/error.h"
#include "util/result.h"

namespace qvan::script {

using util::Error;

// Operands and lock times below this count blocks, others seconds.
inline constexpr int64_t kLockTimeThreshold = 500'000'000;
inline constexpr size_t kMaxTapScriptNumSize = 4;

// What a leaf script is checked against: the spending transaction, the
// input being verified, the transaction's precomputed digest components,
// the leaf hash of the executed script and the chain identifier. It caches
// the signature digest of each hash type, so every signature check of one
// script after the first costs only the verification itself. The
// references must outlive the context.
class TapScriptContext {
 public:
  TapScriptContext(const Transaction& tx, size_t inputIdx, const PrecomputedTxData& txdata, const Hash& leafHash,
                   uint32_t chainID)
      : tx_(tx), inputIdx_(inputIdx), txdata_(txdata), leafHash_(leafHash), chainID_(chainID) {}

  const Transaction& tx() const { return tx_; }
  size_t inputIdx() const { return inputIdx_; }
  const PrecomputedTxData& txdata() const { return txdata_; }

  // CalcTapScriptSigHash for this input and leaf, computed once per hash
  // type. Errors are those of CalcTapScriptSigHash.
  util::Result<Hash> SigHash(uint8_t hashType);

 private:
  const Transaction& tx_;
  size_t inputIdx_;
  const PrecomputedTxData& txdata_;
  Hash leafHash_;
  uint32_t chainID_;
  std::array<std::optional<Hash>, 2> digests_;
};

// Runs `script` on `stackInputs` (item 0 at the bottom), which it borrows
// and never changes, as it borrows the bytes of the script. Success
// when the script ends with exactly one true item. Errors carry the prefix
// "tapscript: ", e.g. "tapscript: unsupported opcode 0x%02x", "tapscript:
// stack size after execution = %d, want 1", "tapscript: final stack top not
// truthy"; the first failing step ends execution.
Error executeTapScript(ByteSpan script, primitives::WitnessSpan stackInputs, TapScriptContext& ctx);

// One Schnorr signature check. False, without error, for an empty
// signature or one that does not verify. Errors: "tapscript: empty pubkey
// with non-empty sig", "tapscript: pubkey must be 32 bytes, got %d",
// "tapscript: explicit SIGHASH_DEFAULT (0x00) is invalid", "tapscript: sig
// must be 64 or 65 bytes, got %d", and those of the digest.
util::Result<bool> tapscriptCheckSig(ByteSpan sig, ByteSpan pk, TapScriptContext& ctx);

// SHA-256 of the 116-byte template of tx for inputIdx: version, lock time,
// scriptSigs hash (zero when every scriptSig is empty), input count,
// sequences hash, output count, outputs hash, input index.
Hash standardTemplateHash(const Transaction& tx, size_t inputIdx);
Hash standardTemplateHash(const Transaction& tx, size_t inputIdx, const PrecomputedTxData& txdata);

// Script numbers: little-endian magnitude, sign in the top bit of the last
// byte, empty = 0. Decoding takes at most 4 bytes ("number too large (%d
// bytes)") in minimal form only ("non-minimally-encoded number").
util::Result<int64_t> tapScriptNumToInt(ByteSpan v);
Bytes tapIntToScriptNum(int64_t n);

// False for the empty string, all-zero bytes and negative zero.
bool tapTruthy(ByteSpan v);

}  // namespace qvan::script
