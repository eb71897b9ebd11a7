// Blocks read in place: the transactions of a stored block encoding with
// their fixed fields decoded and their scripts seen as spans into the
// encoding, for readers that only look (the RPC's block and transaction
// objects). Reading one costs a handful of allocations for the whole block
// instead of several per transaction, and a transaction id is hashed from
// the encoding's own bytes.
#pragma once

#include <span>
#include <vector>

#include "primitives/block.h"

namespace qvan::primitives {

struct InputView {
  OutPoint PreviousOutput;
  ByteSpan ScriptSig;
  uint32_t Sequence = 0;
};

struct OutputView {
  int64_t Value = 0;
  ByteSpan ScriptPubKey;
};

// One transaction of a BlockView; valid while the BlockView lives.
struct TxView {
  uint32_t Version = 0;
  std::span<const InputView> Inputs;
  std::span<const OutputView> Outputs;
  uint32_t LockTime = 0;
  // The full encoding as stored, LockTime included.
  ByteSpan Encoding;

  // The same values as the decoded Transaction's functions of those names.
  bool IsCoinbase() const;
  Hash TxID() const;
  size_t TotalSize() const;

  // Offset in Encoding of the first witness byte.
  size_t outputsEnd = 0;
  // Every count and length in its shortest form: the encoding is then the
  // one Serialize gives, and the ids hash spans of it directly.
  bool canonical = true;
};

class BlockView {
 public:
  BlockView() = default;
  BlockView(BlockView&&) = default;
  BlockView& operator=(BlockView&&) = default;
  // Views point into the object's own buffers: copies would not.
  BlockView(const BlockView&) = delete;
  BlockView& operator=(const BlockView&) = delete;

  BlockHeader Header;

  std::span<const TxView> Txs() const { return txs_; }
  // Block::TotalSize of the decoded block.
  size_t TotalSize() const;

 private:
  friend Result<BlockView> ReadBlockView(const BlockHeader& header, Bytes txData);

  Bytes data_;  // the stored transaction list
  std::vector<TxView> txs_;
  std::vector<InputView> inputs_;
  std::vector<OutputView> outputs_;
};

// Reads the transaction list `txData` (a count, then full encodings, as
// DeserializeTransactions reads it) of the block with `header`, taking the
// bytes over. The same errors as DeserializeTransactions for the same bytes.
Result<BlockView> ReadBlockView(const BlockHeader& header, Bytes txData);

}  // namespace qvan::primitives
