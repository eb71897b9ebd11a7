/*
 * Builds the preimage of each signature digest and hashes it. The PrecomputedTxData constructor
 * serializes every input's outpoint, sequence and scriptSig and every output once, and keeps
 * single and double SHA-256 of each. The witness version 0 and taproot functions copy those
 * 32-byte values into a fixed-size message, so they never walk the transaction again. CalcSigHash
 * serializes the whole transaction again on every call. The overloads without a PrecomputedTxData
 * build one for that call alone. The taproot digests first run CheckTaprootArgs, then write the
 * shared prefix through WriteTaprootMessage.
 */
#include "script/sighash.h"

#include <algorithm>

#include "crypto/hash.h"
#include "util/codec.h"

namespace qvan::script {

using primitives::TxInput;
using util::ByteWriter;
using util::Errorf;

namespace {

// 36 bytes per outpoint, the per-input size the constructor reserves for the prevouts buffer.
void WriteOutPoint(ByteWriter& w, const primitives::OutPoint& op) {
  w.Raw(op.TxID);
  w.U32(op.Index);
}

// No count prefix is written here: CalcSigHash writes the output count itself, and shaOutputs
// hashes the outputs without one.
void WriteOutputs(ByteWriter& w, const Transaction& tx) {
  for (const auto& out : tx.Outputs) {
    w.I64(out.Value);
    w.VarBytes(out.ScriptPubKey);
  }
}

// The common 179-byte part of both taproot messages.
void WriteTaprootMessage(ByteWriter& w, const Transaction& tx, size_t inputIdx, const PrecomputedTxData& d,
                         uint8_t hashType, uint8_t spendType, uint32_t chainID) {
  // 4 chain + 1 epoch + 1 hash type + 4 version + 4 lock time + 5×32 hashes + 1 spend type + 4
  // index = 179 bytes. The tapscript digest appends 37 more to reach 216.
  w.U32(chainID);
  w.U8(0x00);  // epoch
  w.U8(hashType);
  w.U32(tx.Version);
  w.U32(tx.LockTime);
  w.Raw(d.shaPrevouts);
  w.Raw(d.shaAmounts);
  w.Raw(d.shaScriptPubKeys);
  w.Raw(d.shaSequences);
  w.Raw(d.shaOutputs);
  w.U8(spendType);
  // The narrowing cast is reached only after CheckTaprootArgs has bounded inputIdx by the input
  // count.
  w.U32(static_cast<uint32_t>(inputIdx));
}

// The checks shared by both taproot digests; `what` is the message prefix.
util::Error CheckTaprootArgs(std::string_view what, const Transaction& tx, size_t inputIdx,
                             const PrecomputedTxData& d, uint8_t hashType) {
  // The checks run in this order, so a call with several faults reports the first one listed in
  // the header.
  if (inputIdx >= tx.Inputs.size()) return Errorf("{}: input index {} out of range", what, inputIdx);
  // With prevoutsMatch false, shaAmounts and shaScriptPubKeys were left zero. The count comparison
  // rejects data built for a transaction with a different number of inputs.
  if (!d.prevoutsMatch || d.inputCount != tx.Inputs.size())
    return Errorf("{}: prevout vectors must match input count", what);
  // Only 0x00 and 0x01 pass, which matches the two digest slots cached by
  // TapScriptContext::SigHash.
  if (hashType > sigHashAll) return Errorf("{}: unsupported hash type 0x{:02x}", what, hashType);
  return {};
}

}  // namespace

PrecomputedTxData::PrecomputedTxData(const Transaction& tx, std::span<const Bytes> prevoutScripts,
                                     std::span<const int64_t> prevoutAmounts)
    : inputCount(tx.Inputs.size()),
      prevoutsMatch(prevoutScripts.size() == tx.Inputs.size() && prevoutAmounts.size() == tx.Inputs.size()) {
  // Capacities are exact for the fixed-size records; scriptSigs vary in length, so that buffer
  // gets no reservation.
  ByteWriter prevouts(36 * tx.Inputs.size()), sequences(4 * tx.Inputs.size()), scriptSigs;
  bool anyScriptSig = false;
  for (const TxInput& in : tx.Inputs) {
    WriteOutPoint(prevouts, in.PreviousOutput);
    sequences.U32(in.Sequence);
    scriptSigs.VarBytes(in.ScriptSig);
    // If every scriptSig is empty, shaScriptSigs keeps its zero value instead of the hash of the
    // empty length prefixes.
    anyScriptSig |= !in.ScriptSig.empty();
  }
  ByteWriter outputs;
  WriteOutputs(outputs, tx);

  shaPrevouts = crypto::Sha256(prevouts.bytes());
  shaSequences = crypto::Sha256(sequences.bytes());
  shaOutputs = crypto::Sha256(outputs.bytes());
  // Hashing the already-computed single hash yields the double SHA-256 of the serialized data
  // without hashing it a second time.
  hashPrevouts = crypto::Sha256(shaPrevouts);
  hashSequence = crypto::Sha256(shaSequences);
  hashOutputs = crypto::Sha256(shaOutputs);
  if (anyScriptSig) shaScriptSigs = crypto::Sha256(scriptSigs.bytes());

  // Example: 2 inputs with 1 amount leave the amount and script hashes zero, so the taproot
  // digests fail. The witness version 0 digest still works, because it reads only the hash*
  // fields.
  if (prevoutsMatch) {
    ByteWriter amounts(8 * prevoutAmounts.size()), scripts;
    for (int64_t a : prevoutAmounts) amounts.I64(a);
    for (const Bytes& s : prevoutScripts) scripts.VarBytes(s);
    shaAmounts = crypto::Sha256(amounts.bytes());
    shaScriptPubKeys = crypto::Sha256(scripts.bytes());
  }
}

Hash CalcSigHash(const Transaction& tx, size_t inputIdx, ByteSpan subscript, uint32_t chainID) {
  // The extra 8 bytes cover the chain identifier and the 4-byte hash type.
  ByteWriter w(tx.BaseSize() + subscript.size() + 8);
  w.U32(chainID);
  w.U32(tx.Version);
  w.VarInt(tx.Inputs.size());
  for (size_t i = 0; i < tx.Inputs.size(); ++i) {
    const TxInput& in = tx.Inputs[i];
    WriteOutPoint(w, in.PreviousOutput);
    // Only the signed input carries a script; if inputIdx names no input, every input gets the
    // empty script.
    if (i == inputIdx) {
      w.VarBytes(subscript);
    } else {
      // A zero length prefix, which serializes an empty script.
      w.U8(0x00);
    }
    w.U32(in.Sequence);
  }
  w.VarInt(tx.Outputs.size());
  WriteOutputs(w, tx);
  w.U32(tx.LockTime);
  w.U32(sigHashAll);
  return crypto::Hash256(w.bytes());
}

Hash CalcSigHashWitnessV0(const Transaction& tx, size_t inputIdx, ByteSpan scriptCode, int64_t amount,
                          const PrecomputedTxData& d, uint32_t chainID) {
  // A static object, so the reference below stays valid when inputIdx is out of range; the
  // outpoint and sequence are then all zero.
  static const TxInput kNoInput{};
  const TxInput& in = inputIdx < tx.Inputs.size() ? tx.Inputs[inputIdx] : kNoInput;
  // 160 fixed bytes plus the script code; the writer grows if the length prefix pushes it past
  // this capacity.
  ByteWriter w(160 + scriptCode.size());
  w.U32(chainID);
  w.U32(tx.Version);
  w.Raw(d.hashPrevouts);
  w.Raw(d.hashSequence);
  WriteOutPoint(w, in.PreviousOutput);
  w.VarBytes(scriptCode);
  // Commits to the spent value, which this digest cannot read from the transaction itself.
  w.I64(amount);
  w.U32(in.Sequence);
  w.Raw(d.hashOutputs);
  w.U32(tx.LockTime);
  w.U32(sigHashAll);
  return crypto::Hash256(w.bytes());
}

Hash CalcSigHashWitnessV0(const Transaction& tx, size_t inputIdx, ByteSpan scriptCode, int64_t amount,
                          uint32_t chainID) {
  // Empty prevout spans are harmless here, because this digest never reads shaAmounts or
  // shaScriptPubKeys.
  return CalcSigHashWitnessV0(tx, inputIdx, scriptCode, amount, PrecomputedTxData(tx, {}, {}), chainID);
}

util::Result<Hash> CalcTaprootKeySpendSigHash(const Transaction& tx, size_t inputIdx, const PrecomputedTxData& d,
                                              uint8_t hashType, uint32_t chainID) {
  if (util::Error e = CheckTaprootArgs("taproot sighash", tx, inputIdx, d, hashType)) return e;
  ByteWriter w(179);
  // Spend type 0x00 marks the key path.
  WriteTaprootMessage(w, tx, inputIdx, d, hashType, 0x00, chainID);
  return crypto::TaggedHash("TapSighash", w.bytes());
}

util::Result<Hash> CalcTaprootKeySpendSigHash(const Transaction& tx, size_t inputIdx,
                                              std::span<const Bytes> prevoutScripts,
                                              std::span<const int64_t> prevoutAmounts, uint8_t hashType,
                                              uint32_t chainID) {
  // The data is rebuilt on every call, so each call costs time linear in the transaction's size.
  return CalcTaprootKeySpendSigHash(tx, inputIdx, PrecomputedTxData(tx, prevoutScripts, prevoutAmounts), hashType,
                                    chainID);
}

util::Result<Hash> CalcTapScriptSigHash(const Transaction& tx, size_t inputIdx, const PrecomputedTxData& d,
                                        uint8_t hashType, const Hash& leafHash, uint32_t chainID) {
  if (util::Error e = CheckTaprootArgs("tapscript sighash", tx, inputIdx, d, hashType)) return e;
  ByteWriter w(216);
  // Spend type 0x02 marks a script-path spend.
  WriteTaprootMessage(w, tx, inputIdx, d, hashType, 0x02, chainID);
  // 32-byte leaf hash + 1-byte key version + 4-byte position = 37 bytes, for 216 in all.
  w.Raw(leafHash);
  w.U8(0x00);         // key version
  w.U32(0xffffffff);  // code-separator position: none
  return crypto::TaggedHash("TapSighash", w.bytes());
}

util::Result<Hash> CalcTapScriptSigHash(const Transaction& tx, size_t inputIdx,
                                        std::span<const Bytes> prevoutScripts,
                                        std::span<const int64_t> prevoutAmounts, uint8_t hashType,
                                        const Hash& leafHash, uint32_t chainID) {
  return CalcTapScriptSigHash(tx, inputIdx, PrecomputedTxData(tx, prevoutScripts, prevoutAmounts), hashType,
                              leafHash, chainID);
}

}  // namespace qvan::script
