// The UTXO set: every unspent output of the active chain, one "u/" record
// each, kept directly in the store (no cache). Applying a block removes what
// it spends, adds what it creates and stores an undo record under "bu/" with
// copies of the removed outputs, so that the block can be reverted exactly.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "chain/utxo.h"
#include "primitives/block.h"
#include "storage/db.h"

namespace qvan::chain {

// One entry of an undo record: the outpoint an input spent and the output
// as it stood in the set before the spend.
struct spentUTXO {
  OutPoint outPoint;
  UTXO utxo;
  friend bool operator==(const spentUTXO&, const spentUTXO&) = default;
};

// Count (compact size), then per entry: spent txid, index big-endian, record
// length (4 bytes little-endian), record. An empty list is the byte 0x00.
// The entries of `more` follow those of `entries`.
Bytes serializeUndoData(const std::vector<spentUTXO>& entries, const std::vector<spentUTXO>& more = {});

// Errors: "decode undo count: %w", "undo record %d: too short for outpoint",
// "undo record %d: too short for utxo length", "undo record %d: utxo data
// overflows buffer", "undo record %d: %w" (a record that does not decode).
// Memory grows with the entries actually present, never with the count.
// Bytes after the last entry are ignored.
Result<std::vector<spentUTXO>> deserializeUndoData(ByteSpan data);

// "bu/" + block hash: 35 bytes.
inline constexpr std::string_view kUndoPrefix = "bu/";
Bytes undoKey(const Hash& blockHash);

// The per-address index of unspent pay-to-public-key-hash outputs (the
// exact 25-byte script only): "ua/" + 20-byte key hash + txid + "/" +
// index big-endian (60 bytes), empty value, one per "u/" record with such
// a script. Under one key hash the entries sort as the "u/" keys do. Every
// write that changes the set changes the index in the same batch.
inline constexpr std::string_view kUTXOAddrPrefix = "ua/";
constexpr size_t kUTXOAddrKeySize = 60;
Bytes utxoAddrKey(const util::Hash160& pubKeyHash, const OutPoint& op);
// Queues the put of the index entry of `op` when `script` is an exact
// pay-to-public-key-hash script; nothing otherwise.
void queueAddressEntry(storage::Batch& batch, const OutPoint& op, ByteSpan script);
// Present once the index covers the whole set; a store written before the
// index existed lacks it, and BuildAddressIndex fills the index in.
inline constexpr std::string_view kUTXOAddrReadyKey = "uaready";

// No lock and no state beyond the store reference: every operation reads or
// writes the store directly, and each read is its own consistent read, so
// Get, Balance and GetUTXOsByAddress may run on any thread at any time.
// Apply and Revert (and their Queue forms) must be serialised by the caller
// (the chain's write lock). The store must outlive the set.
class UTXOSet {
 public:
  explicit UTXOSet(storage::DB& db) : db_(db) {}

  // The output, or nullopt when its record is absent, unreadable or corrupt.
  std::optional<UTXO> Get(const OutPoint& op) const;
  // Get of each outpoint, read together.
  std::vector<std::optional<UTXO>> GetMany(std::span<const OutPoint> ops) const;

  // Queues into `batch` everything applying `block` changes: for every input
  // of every non-coinbase transaction, a delete of the spent record (the
  // record read from the store beforehand goes into the undo record when it
  // exists and decodes); a put of every output of every transaction; the
  // undo record. Reads see the store, not what `batch` already holds, so one
  // batch may carry the UTXO changes of one block only; an output created
  // and spent inside the block ends up absent and is not in the undo record.
  // A missing spent output is not an error (validation refuses such blocks
  // beforehand). An output whose record already exists (a transaction that
  // repeats an earlier one with outputs still unspent) replaces it, and the
  // replaced record follows the spent ones in the undo record, so that
  // Revert restores it byte for byte. Fails, queueing nothing, only when a
  // store read fails for another reason than a missing key ("read spent
  // output %x:%d: %w", "read created output %x:%d: %w"; the created outputs
  // are read together, and "read created outputs: %w" names none when only
  // that read failed): an undo record that silently lost an output could
  // never restore it.
  Error QueueApply(storage::Batch& batch, const primitives::Block& block) const;

  // QueueApply with the spent outputs already read (by validation, which
  // read every one of them): `spent` holds them in spending order, and
  // `txids` are the block's (Block::TxIDs). Reads only the records of the
  // outputs the block creates.
  Error QueueApply(storage::Batch& batch, const primitives::Block& block, const std::vector<spentUTXO>& spent,
                   std::span<const Hash> txids) const;

  // Queues into `batch` the undoing of `block`, which must be the block
  // applied last: a delete of every output it created, a put of every undo
  // entry, the delete of the undo record. Errors, with nothing queued:
  // "load undo data for block %x: %w", "decode undo data for block %x: %w".
  Error QueueRevert(storage::Batch& batch, const primitives::Block& block) const;

  // QueueApply / QueueRevert into a fresh batch, then commit it: the set is
  // wholly before or wholly after the block. The commit's error is returned
  // unchanged.
  Error Apply(const primitives::Block& block) const;
  Error Revert(const primitives::Block& block) const;

  // Sum of the values of the records whose script is exactly the
  // pay-to-public-key-hash script of `pubKeyHash` (witness and taproot
  // outputs paying the same hash are not counted). Reads the address's
  // index entries and their records only; corrupt records are skipped; a
  // failing read returns the sum so far.
  int64_t Balance(const util::Hash160& pubKeyHash) const;

  // The records Balance counts, in "u/" key order; a failing read is the
  // error.
  Result<std::vector<UTXO>> GetUTXOsByAddress(const util::Hash160& pubKeyHash) const;

  // Builds the address index from the "u/" records when the store lacks the
  // marker kUTXOAddrReadyKey (stray index entries are removed first), in
  // batches of bounded size, the marker last: a crash part way leaves no
  // marker, and the next call starts over. Not safe against concurrent
  // writers: call before blocks are applied. Returns the number of entries
  // written (0 when the index was complete); errors: "build address index:
  // %w".
  Result<size_t> BuildAddressIndex() const;

 private:
  storage::DB& db_;
};

std::shared_ptr<UTXOSet> NewUTXOSet(storage::DB& db);

}  // namespace qvan::chain
