// Transactions: the data model, the full and base encodings, identifiers,
// sizes and weight.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "primitives/witness.h"
#include "util/bytes.h"
#include "util/codec.h"
#include "util/error.h"
#include "util/result.h"

namespace qvan::primitives {

using util::Bytes;
using util::ByteSpan;
using util::Error;
using util::Hash;
using util::Result;

constexpr int64_t kWitnessScaleFactor = 4;

// Shared decode errors; compare with Error::Is.
extern const Error errTooShort;       // "data too short for deserialization"
extern const Error errInvalidVarInt;  // "invalid varint encoding"

struct OutPoint {
  Hash TxID{};
  uint32_t Index = 0;
  friend bool operator==(const OutPoint&, const OutPoint&) = default;
  friend auto operator<=>(const OutPoint&, const OutPoint&) = default;
};

struct OutPointHasher {
  size_t operator()(const OutPoint& op) const noexcept;
};

struct TxInput {
  OutPoint PreviousOutput;
  Bytes ScriptSig;
  uint32_t Sequence = 0;
  primitives::Witness Witness;  // empty when the input has none
  friend bool operator==(const TxInput&, const TxInput&) = default;
};

struct TxOutput {
  int64_t Value = 0;
  Bytes ScriptPubKey;
  friend bool operator==(const TxOutput&, const TxOutput&) = default;
};

struct Transaction {
  uint32_t Version = 0;
  std::vector<TxInput> Inputs;
  std::vector<TxOutput> Outputs;
  uint32_t LockTime = 0;

  // Full encoding: marker and flag always present, witness data for every
  // input (0x00 for an input without any).
  Bytes Serialize() const;
  void SerializeTo(util::ByteWriter& w) const;
  // Base encoding: no marker, flag or witness.
  Bytes SerializeBase() const;

  // Hash256 of the base encoding.
  Hash TxID() const;
  // Hash256 of the full encoding; 32 zero bytes for a coinbase.
  Hash WTxID() const;
  // First input spends (32 zero bytes, 0xFFFFFFFF); the input count is not looked at.
  bool IsCoinbase() const;

  size_t BaseSize() const;
  size_t TotalSize() const;
  // TotalSize + 3 * BaseSize.
  int64_t Weight() const;

  friend bool operator==(const Transaction&, const Transaction&) = default;
};

using TransactionRef = std::shared_ptr<const Transaction>;

struct DecodedTx {
  Transaction tx;
  size_t consumed = 0;  // bytes up to and including LockTime
};

// What a decode may ask of the allocator, successful or not: at most
// kDecodeAllocPerByte bytes for each byte of its input, plus kDecodeAllocBase.
// Every count is checked against the bytes that remain at the smallest
// encoding of its elements before anything is reserved, and each buffer is
// reserved once to its exact size. Each element then costs at most eight
// times its smallest encoding: an empty witness item (one byte) its 4-byte
// end offset, an output with an empty script (9 bytes) one TxOutput, an
// input (42 bytes with its witness count) one TxInput, and the dearest, a
// transaction of a list with no inputs or outputs (12 bytes), its shared
// Transaction and the reference to it (96 bytes). Item and script bytes
// cost one byte each.
inline constexpr size_t kDecodeAllocPerByte = 8;
inline constexpr size_t kDecodeAllocBase = 256;

// Decodes one transaction in the full encoding from the front of `data`;
// bytes after LockTime are not examined. Errors: errTooShort (also for a
// count whose elements cannot fit in the bytes that remain), errInvalidVarInt.
// Allocation bound: see kDecodeAllocPerByte.
Result<DecodedTx> DeserializeTx(ByteSpan data);

// Count, then the full encodings.
Bytes SerializeTransactions(const std::vector<TransactionRef>& txs);
void SerializeTransactionsTo(util::ByteWriter& w, const std::vector<TransactionRef>& txs);
// Empty input gives an empty list; bytes after the last transaction are
// ignored. Errors: those of DeserializeTx. Allocation bound: see
// kDecodeAllocPerByte.
Result<std::vector<TransactionRef>> DeserializeTransactions(ByteSpan data);

// Shortest compact-size encoding of v (1, 3, 5 or 9 bytes).
Bytes EncodeVarIntPub(uint64_t v);

struct DecodedVarInt {
  uint64_t value = 0;
  size_t size = 0;
};
// Reads a compact size; errInvalidVarInt when empty or truncated.
Result<DecodedVarInt> DecodeVarInt(ByteSpan data);

}  // namespace qvan::primitives
