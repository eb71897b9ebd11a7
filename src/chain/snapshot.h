// UTXO snapshots: the whole UTXO set at the tip in one self-describing byte
// string, for export and exact restore.
//
// Format (integers little-endian): "QVSN", version (4 bytes, 1), height
// (8), tip hash (32), record count N (8), then N times the record length as
// a compact size and the UTXO record (chain/utxo.h). Nothing follows.
#pragma once

#include <vector>

#include "chain/utxo.h"

namespace qvan::chain {

class Blockchain;

constexpr uint32_t snapshotVersion = 1;
constexpr size_t kSnapshotHeaderSize = 56;

struct Snapshot {
  uint64_t Height = 0;
  util::Hash BlockHash{};
  std::vector<UTXO> UTXOs;  // by txid bytes, then index

  Bytes Serialize() const;
  // SHA-256 of Serialize().
  util::Hash Hash() const;
};

// Decodes a snapshot; the height, hash and record order are not checked
// against anything. Errors: "snapshot: header too short (%d bytes)",
// "snapshot: bad magic %x", "snapshot: unsupported version %d",
// "snapshot: record %d length: %w", "snapshot: record %d truncated",
// "snapshot: record %d: %w", "snapshot: %d trailing bytes". Memory grows
// with the records present, never with the declared count.
Result<Snapshot> DeserializeSnapshot(ByteSpan data);

// The UTXO set at the tip, under the chain's read lock (block processing
// waits), so the snapshot always matches the tip it names. Errors: the
// store scan's error, "snapshot: deserialize utxo: %w" for a corrupt record.
Result<Snapshot> BuildSnapshot(const Blockchain& bc);

// Replaces the UTXO set with the snapshot's outputs, exactly: records that
// are not in the snapshot are removed, and everything is one atomic batch.
// Only a snapshot of the current tip is accepted ("snapshot: block %x is not
// the current tip %x"), since the outputs of another block would not match
// the chain's blocks and undo records; a refused snapshot changes nothing.
// Takes the chain's write lock. Returns the number of outputs written.
Result<int64_t> LoadSnapshot(Blockchain& bc, const Snapshot& snap);

}  // namespace qvan::chain
