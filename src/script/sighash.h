// Signature digests: what a signature in a spending input commits to.
//
// Four digests, one per kind of spend: the legacy whole-transaction digest
// (pay-to-public-key-hash), the witness version 0 digest (witness
// public-key-hash, BIP 143), and the taproot key-path and tapscript digests
// (BIP 341, BIP 342). Every preimage starts with the 4-byte little-endian
// chain identifier (the network's `Net`), so a signature made for one
// network never verifies on another. Only the "all" hash type exists: the
// legacy and witness digests always commit to hash type 1; the taproot
// digests accept 0x00 (`sigHashDefault`) and 0x01 (`sigHashAll`).
//
// The per-transaction components of the witness and taproot digests
// (hashes of all prevouts, amounts, scripts, sequences and outputs) are the
// same for every input of a transaction. PrecomputedTxData computes them
// once; the overloads that take it cost a constant amount per input, so a
// transaction with n inputs is verified in time linear in its size. The
// overloads without it build the components themselves on every call.
//
// Everything here is a pure function of its arguments and safe to call from
// any number of threads; a PrecomputedTxData is immutable once built and
// may be shared between threads.
#pragma once

#include <cstdint>
#include <span>

#include "primitives/transaction.h"
#include "util/bytes.h"
#include "util/result.h"

namespace qvan::script {

using primitives::Transaction;
using util::Bytes;
using util::ByteSpan;
using util::Hash;

inline constexpr uint8_t sigHashDefault = 0x00;
inline constexpr uint8_t sigHashAll = 0x01;

// The components of the witness and taproot digests (and of the template
// hash of OP_CHECKTEMPLATEVERIFY) for one transaction and the outputs it
// spends. Build it once per transaction, from the same transaction that is
// later passed with it.
struct PrecomputedTxData {
  // prevoutScripts and prevoutAmounts hold the locking script and amount of
  // the output spent by each input, in input order. When either does not
  // have exactly one entry per input the taproot digests refuse to use it
  // (prevoutsMatch is false); the other components are computed regardless.
  PrecomputedTxData(const Transaction& tx, std::span<const Bytes> prevoutScripts,
                    std::span<const int64_t> prevoutAmounts);

  size_t inputCount = 0;      // number of inputs of the transaction it was built for
  bool prevoutsMatch = false;  // one prevout script and amount per input

  // Single SHA-256 (BIP 341): every input's outpoint (36 bytes), every
  // input's sequence, every output (value, length-prefixed script).
  Hash shaPrevouts{}, shaSequences{}, shaOutputs{};
  // Single SHA-256 of every spent amount and of every length-prefixed spent
  // script; zero unless prevoutsMatch.
  Hash shaAmounts{}, shaScriptPubKeys{};
  // Double SHA-256 of the same data (BIP 143).
  Hash hashPrevouts{}, hashSequence{}, hashOutputs{};
  // SHA-256 of every input's length-prefixed scriptSig; 32 zero bytes when
  // every scriptSig is empty.
  Hash shaScriptSigs{};
};

// Legacy digest: Hash256 of chainID, the transaction with `subscript` as the
// script of input inputIdx and 0x00 for every other input, and hash type 1.
// An index that names no input gives every input the empty script. Costs
// the size of the transaction on every call.
Hash CalcSigHash(const Transaction& tx, size_t inputIdx, ByteSpan subscript, uint32_t chainID);

// Witness version 0 digest (BIP 143 behind the chain identifier), hash
// type 1. `amount` is the value of the spent output. inputIdx should name an
// input; for one that does not, the outpoint and sequence fields are zero.
Hash CalcSigHashWitnessV0(const Transaction& tx, size_t inputIdx, ByteSpan scriptCode, int64_t amount,
                          uint32_t chainID);
Hash CalcSigHashWitnessV0(const Transaction& tx, size_t inputIdx, ByteSpan scriptCode, int64_t amount,
                          const PrecomputedTxData& txdata, uint32_t chainID);

// Taproot key-path digest: TaggedHash("TapSighash") of the 179-byte message.
// Errors, in this order: "taproot sighash: input index %d out of range",
// "taproot sighash: prevout vectors must match input count", "taproot
// sighash: unsupported hash type 0x%02x" (any type above 0x01).
util::Result<Hash> CalcTaprootKeySpendSigHash(const Transaction& tx, size_t inputIdx,
                                              std::span<const Bytes> prevoutScripts,
                                              std::span<const int64_t> prevoutAmounts, uint8_t hashType,
                                              uint32_t chainID);
util::Result<Hash> CalcTaprootKeySpendSigHash(const Transaction& tx, size_t inputIdx,
                                              const PrecomputedTxData& txdata, uint8_t hashType,
                                              uint32_t chainID);

// Tapscript digest: the key-path message with spend type 0x02, followed by
// the leaf hash, key version 0x00 and code-separator position 0xFFFFFFFF
// (216 bytes). The same checks as the key-path digest, with the prefix
// "tapscript sighash: ".
util::Result<Hash> CalcTapScriptSigHash(const Transaction& tx, size_t inputIdx,
                                        std::span<const Bytes> prevoutScripts,
                                        std::span<const int64_t> prevoutAmounts, uint8_t hashType,
                                        const Hash& leafHash, uint32_t chainID);
util::Result<Hash> CalcTapScriptSigHash(const Transaction& tx, size_t inputIdx, const PrecomputedTxData& txdata,
                                        uint8_t hashType, const Hash& leafHash, uint32_t chainID);

}  // namespace qvan::script
