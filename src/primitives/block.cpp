/*
 * Encodes and decodes block headers and blocks, and sums their sizes from the transactions' own
 * size functions. Block::Serialize writes the header and then the transaction list.
 * DeserializeBlock reads the header and then the list from byte 96 on.
 */
#include "primitives/block.h"

#include "crypto/hash.h"

namespace qvan::primitives {

std::array<uint8_t, kBlockHeaderSize> BlockHeader::Serialize() const {
  // The fields take 4+32+32+8+4+8+8 = 96 bytes, so the writer fills exactly kBlockHeaderSize.
  util::ByteWriter w(kBlockHeaderSize);
  w.U32(Version);
  w.Raw(PreviousHash);
  w.Raw(MerkleRoot);
  w.I64(Timestamp);
  w.U32(Bits);
  w.U64(Nonce);
  w.U64(Height);
  std::array<uint8_t, kBlockHeaderSize> out{};
  std::copy(w.bytes().begin(), w.bytes().end(), out.begin());
  return out;
}

util::Hash BlockHeader::Hash() const { return crypto::DoubleSHA3256(Serialize()); }

Result<BlockHeader> DeserializeBlockHeader(ByteSpan data) {
  if (data.size() < kBlockHeaderSize) return errTooShort;
  // Only the first 96 bytes are read, so trailing data never reaches the reader.
  util::ByteReader r(data.first(kBlockHeaderSize));
  BlockHeader h;
  r.U32(h.Version);
  r.Array(h.PreviousHash);
  r.Array(h.MerkleRoot);
  r.I64(h.Timestamp);
  r.U32(h.Bits);
  r.U64(h.Nonce);
  r.U64(h.Height);
  return h;
}

Bytes Block::Serialize() const {
  // Sized to TotalSize, so the whole block is written into one allocation.
  util::ByteWriter w(TotalSize());
  w.Raw(Header.Serialize());
  SerializeTransactionsTo(w, Txs);
  return w.Take();
}

size_t Block::BaseSize() const {
  // The header, the varint of the transaction count, then each transaction's size without witness.
  size_t n = kBlockHeaderSize + util::VarIntSize(Txs.size());
  for (const auto& tx : Txs) n += tx->BaseSize();
  return n;
}

size_t Block::TotalSize() const {
  size_t n = kBlockHeaderSize + util::VarIntSize(Txs.size());
  for (const auto& tx : Txs) n += tx->TotalSize();
  return n;
}

int64_t Block::Weight() const {
  // With TotalSize 1000 and BaseSize 800 this gives 1000 + 3 * 800 = 3400.
  return static_cast<int64_t>(TotalSize()) + (kWitnessScaleFactor - 1) * static_cast<int64_t>(BaseSize());
}

std::vector<util::Hash> Block::TxIDs() const {
  std::vector<util::Hash> ids;
  ids.reserve(Txs.size());
  for (const auto& tx : Txs) ids.push_back(tx->TxID());
  return ids;
}

Result<Block> DeserializeBlock(ByteSpan data) {
  auto header = DeserializeBlockHeader(data);
  if (!header.ok()) return header.error();
  // The header check above guarantees at least 96 bytes, so this subspan is in range.
  auto txs = DeserializeTransactions(data.subspan(kBlockHeaderSize));
  if (!txs.ok()) return txs.error();
  return Block{*header, std::move(*txs)};
}

}  // namespace qvan::primitives
