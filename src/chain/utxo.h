// One unspent transaction output and its stored record, and the "u/" key it
// is kept under.
#pragma once

#include <cstdint>
#include <string_view>

#include "primitives/transaction.h"
#include "util/bytes.h"
#include "util/codec.h"
#include "util/result.h"

namespace qvan::chain {

using primitives::OutPoint;
using util::Bytes;
using util::ByteSpan;
using util::Error;
using util::Hash;
using util::Result;

// Fixed part of a record: id 32, index 4, value 8, script length 4, height 8,
// coinbase flag 1.
constexpr size_t kUTXORecordFixedSize = 57;

struct UTXO {
  Hash TxID{};
  uint32_t Index = 0;
  int64_t Value = 0;
  Bytes Script;
  uint64_t Height = 0;  // Height field of the header of the creating block
  bool IsCoinbase = false;

  // The record: id, index big-endian, value, script length (4 bytes), script,
  // height, coinbase byte (0x01 / 0x00); 57 + script length bytes. All
  // numbers but the index are little-endian.
  Bytes Serialize() const;
  void SerializeTo(util::ByteWriter& w) const;

  friend bool operator==(const UTXO&, const UTXO&) = default;
};

// Decodes a record. Errors: "utxo data too short: %d bytes" under 48 bytes,
// "utxo script length %d exceeds data", "utxo data too short for height".
// A missing coinbase byte reads as false, any byte but 0x01 as false; bytes
// after it are ignored.
Result<UTXO> DeserializeUTXO(ByteSpan data);

// "u/" + txid + "/" + index big-endian: 39 bytes, so a prefix scan of "u/"
// runs by txid bytes, then by ascending index.
inline constexpr std::string_view kUTXOPrefix = "u/";
constexpr size_t kUTXOKeySize = 39;
Bytes utxoKey(const OutPoint& op);

}  // namespace qvan::chain
