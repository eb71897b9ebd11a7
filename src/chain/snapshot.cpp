/*
 * Converts UTXO snapshots between the chain's store and a byte string. BuildSnapshot reads every
 * "u/" record under the chain's read lock and sorts it. Serialize writes the fixed header and then
 * the length-prefixed records, and DeserializeSnapshot reads that layout back strictly.
 * LoadSnapshot, under the write lock, swaps the store's records and address index for the
 * snapshot's in one batch.
 */
#include "chain/snapshot.h"

#include <algorithm>
#include <tuple>

#include "chain/blockchain.h"
#include "chain/utxo_set.h"
#include "crypto/hash.h"
#include "primitives/transaction.h"
#include "util/codec.h"

namespace qvan::chain {

namespace {
constexpr std::array<uint8_t, 4> kMagic{'Q', 'V', 'S', 'N'};
}

// The output size is computed up front. For example, one UTXO with a 25-byte script gives a record
// length of 57 + 25 = 82, whose compact size takes one byte, so the total is 56 + 1 + 82 = 139
// bytes.
Bytes Snapshot::Serialize() const {
  size_t size = kSnapshotHeaderSize;
  for (const UTXO& u : UTXOs) {
    size_t len = kUTXORecordFixedSize + u.Script.size();
    size += util::VarIntSize(len) + len;
  }
  util::ByteWriter w(size);
  w.Raw(kMagic);
  w.U32(snapshotVersion);
  w.U64(Height);
  w.Raw(BlockHash);
  w.U64(UTXOs.size());
  for (const UTXO& u : UTXOs) {
    w.VarInt(kUTXORecordFixedSize + u.Script.size());
    u.SerializeTo(w);
  }
  return w.Take();
}

// The hash follows record order, so two snapshots of one set hash alike only when sorted alike, as
// BuildSnapshot does.
util::Hash Snapshot::Hash() const { return crypto::Sha256(Serialize()); }

Result<Snapshot> DeserializeSnapshot(ByteSpan data) {
  // Checking the 56 header bytes here lets the fixed reads below go unchecked; every record read
  // is still checked.
  if (data.size() < kSnapshotHeaderSize) return util::Errorf("snapshot: header too short ({} bytes)", data.size());
  util::ByteReader r(data);
  std::array<uint8_t, 4> magic;
  uint32_t version = 0;
  uint64_t n = 0;
  Snapshot s;
  r.Array(magic);
  if (magic != kMagic) return util::Errorf("snapshot: bad magic {}", util::Hex(magic));
  r.U32(version);
  if (version != snapshotVersion) return util::Errorf("snapshot: unsupported version {}", version);
  r.U64(s.Height);
  r.Array(s.BlockHash);
  r.U64(n);
  // No reservation from n: the list grows only with records actually read.
  for (uint64_t k = 0; k < n; ++k) {
    uint64_t len = 0;
    if (!r.VarInt(len)) return util::Wrapf(primitives::errInvalidVarInt, "snapshot: record {} length", k);
    ByteSpan record;
    // This fails when the declared length is larger than the bytes left.
    if (!r.Span(len, record)) return util::Errorf("snapshot: record {} truncated", k);
    auto u = DeserializeUTXO(record);
    if (!u.ok()) return util::Wrapf(u.error(), "snapshot: record {}", k);
    s.UTXOs.push_back(std::move(*u));
  }
  if (!r.empty()) return util::Errorf("snapshot: {} trailing bytes", r.remaining());
  return s;
}

Result<Snapshot> BuildSnapshot(const Blockchain& bc) {
  util::ReaderLock lock(bc.mu_);
  Snapshot s;
  s.Height = bc.height_;
  s.BlockHash = bc.tipHash_;
  Error err = bc.db_.ForEachWithPrefix(storage::Key(kUTXOPrefix), [&](Bytes, Bytes value) -> Error {
    auto u = DeserializeUTXO(value);
    if (!u.ok()) return util::Wrapf(u.error(), "snapshot: deserialize utxo");
    s.UTXOs.push_back(std::move(*u));
    return {};
  });
  if (err) return err;
  // This order equals the order of their "u/" keys, because the key holds the txid and then the
  // big-endian index.
  std::sort(s.UTXOs.begin(), s.UTXOs.end(),
            [](const UTXO& a, const UTXO& b) { return std::tie(a.TxID, a.Index) < std::tie(b.TxID, b.Index); });
  return s;
}

Result<int64_t> LoadSnapshot(Blockchain& bc, const Snapshot& snap) {
  util::WriterLock lock(bc.mu_);
  // The tip is compared before any batch is built, so a refusal writes nothing.
  if (snap.BlockHash != bc.tipHash_)
    return util::Errorf("snapshot: block {} is not the current tip {}", util::Hex(snap.BlockHash),
                        util::Hex(bc.tipHash_));
  std::vector<Bytes> keys;
  keys.reserve(snap.UTXOs.size());
  for (const UTXO& u : snap.UTXOs) keys.push_back(utxoKey({u.TxID, u.Index}));
  // `keys` keeps the snapshot's order to pair with UTXOs[i] below. The sorted copy exists only for
  // binary_search.
  std::vector<Bytes> sorted = keys;
  std::sort(sorted.begin(), sorted.end());

  auto batch = bc.db_.NewBatch();
  // Outputs the snapshot does not hold go; the scan sees the store as it
  // was before this batch.
  Error err = bc.db_.ForEachWithPrefix(storage::Key(kUTXOPrefix), [&](Bytes key, Bytes) -> Error {
    // Records that the snapshot also holds are not deleted here; the Put below overwrites them.
    if (!std::binary_search(sorted.begin(), sorted.end(), key)) batch->Delete(key);
    return {};
  });
  if (err) return util::Wrapf(err, "snapshot: scan utxo set");
  // The address index is rebuilt from the snapshot's outputs: every entry
  // goes, and those of the new set come back (a later put wins).
  err = bc.db_.ForEachWithPrefix(storage::Key(kUTXOAddrPrefix), [&](Bytes key, Bytes) -> Error {
    batch->Delete(key);
    return {};
  });
  if (err) return util::Wrapf(err, "snapshot: scan utxo set");
  for (size_t i = 0; i < keys.size(); ++i) {
    batch->Put(keys[i], snap.UTXOs[i].Serialize());
    queueAddressEntry(*batch, {snap.UTXOs[i].TxID, snap.UTXOs[i].Index}, snap.UTXOs[i].Script);
  }
  if (Error e = bc.writeLocked(*batch)) return e;
  return static_cast<int64_t>(snap.UTXOs.size());
}

}  // namespace qvan::chain
