// Block headers and blocks: the 96-byte header, the block encoding, the
// block hash, sizes and weight.
#pragma once

#include <array>
#include <vector>

#include "primitives/transaction.h"

namespace qvan::primitives {

constexpr size_t kBlockHeaderSize = 96;

struct BlockHeader {
  uint32_t Version = 0;
  util::Hash PreviousHash{};
  util::Hash MerkleRoot{};
  int64_t Timestamp = 0;
  uint32_t Bits = 0;
  uint64_t Nonce = 0;
  uint64_t Height = 0;

  // Exactly 96 bytes: version, previous hash, Merkle root, timestamp, bits,
  // nonce, height, all little-endian.
  std::array<uint8_t, kBlockHeaderSize> Serialize() const;
  // DoubleSHA3256 of the 96 bytes: the block hash and the proof-of-work hash.
  util::Hash Hash() const;

  friend bool operator==(const BlockHeader&, const BlockHeader&) = default;
};

// Reads the first 96 bytes; anything after them is ignored. errTooShort when
// fewer than 96 bytes are given.
Result<BlockHeader> DeserializeBlockHeader(ByteSpan data);

struct Block {
  BlockHeader Header;
  std::vector<TransactionRef> Txs;  // the coinbase first

  // Header, then the transaction count and each full encoding.
  Bytes Serialize() const;
  size_t BaseSize() const;
  size_t TotalSize() const;
  // TotalSize + 3 * BaseSize.
  int64_t Weight() const;
  // The TxID of every transaction, in block order.
  std::vector<util::Hash> TxIDs() const;
};

// errTooShort below 96 bytes; otherwise the errors of DeserializeTransactions.
Result<Block> DeserializeBlock(ByteSpan data);

}  // namespace qvan::primitives
