/*
 * Keeps the UTXO set, its per-address index and the undo records directly in the store. Applying a
 * block reads the outputs it spends and the outputs it creates, then queues into one batch the
 * record deletes and puts, the matching "ua/" index changes and an undo record holding everything
 * removed or overwritten. Reverting reads that undo record back and queues the reverse. Address
 * queries walk the "ua/" entries of one key hash and read each entry's "u/" record.
 * BuildAddressIndex regenerates the whole index from the records.
 */
#include "chain/utxo_set.h"

#include <functional>
#include <unordered_map>

#include "chain/params.h"
#include "primitives/transaction.h"
#include "script/script.h"
#include "util/codec.h"

namespace qvan::chain {

using primitives::Block;

// Writes one combined count, then the entries of `entries` followed by those of `more`. The length
// field is computed from the script size rather than measured from the written bytes, and
// deserializeUndoData slices exactly that many bytes as the record.
Bytes serializeUndoData(const std::vector<spentUTXO>& entries, const std::vector<spentUTXO>& more) {
  util::ByteWriter w;
  w.VarInt(entries.size() + more.size());
  for (const auto* part : {&entries, &more})
    for (const spentUTXO& e : *part) {
      w.Raw(e.outPoint.TxID);
      w.U32BE(e.outPoint.Index);
      w.U32(static_cast<uint32_t>(kUTXORecordFixedSize + e.utxo.Script.size()));
      e.utxo.SerializeTo(w);
    }
  return w.Take();
}

Result<std::vector<spentUTXO>> deserializeUndoData(ByteSpan data) {
  util::ByteReader r(data);
  uint64_t n = 0;
  if (!r.VarInt(n)) return util::Wrapf(primitives::errInvalidVarInt, "decode undo count");
  std::vector<spentUTXO> out;  // grows with the entries present, not with n
  // Each pass must consume at least the 36-byte outpoint, so a huge count over short data fails at
  // the first missing entry instead of looping or allocating for it.
  for (uint64_t k = 0; k < n; ++k) {
    spentUTXO e;
    if (!r.Array(e.outPoint.TxID) || !r.U32BE(e.outPoint.Index))
      return util::Errorf("undo record {}: too short for outpoint", k);
    uint32_t m = 0;
    if (!r.U32(m)) return util::Errorf("undo record {}: too short for utxo length", k);
    ByteSpan record;
    // The slice is decoded on its own, so bytes that DeserializeUTXO leaves unread inside it are
    // skipped rather than misread as the next entry.
    if (!r.Span(m, record)) return util::Errorf("undo record {}: utxo data overflows buffer", k);
    auto u = DeserializeUTXO(record);
    if (!u.ok()) return util::Wrapf(u.error(), "undo record {}", k);
    e.utxo = std::move(*u);
    out.push_back(std::move(e));
  }
  return out;
}

// Layout: 3-byte prefix, 20-byte hash, 32-byte txid, '/', 4-byte big-endian index (3+20+32+1+4 =
// 60). The tail after the hash matches the tail of the "u/" key, which scanAddress relies on.
Bytes utxoAddrKey(const util::Hash160& pubKeyHash, const OutPoint& op) {
  util::ByteWriter w(kUTXOAddrKeySize);
  w.Raw(storage::Key(kUTXOAddrPrefix));
  w.Raw(pubKeyHash);
  w.Raw(op.TxID);
  w.U8('/');
  w.U32BE(op.Index);
  return w.Take();
}

namespace {

// The key hash of an exact pay-to-public-key-hash script; nullopt for any
// other script.
std::optional<util::Hash160> p2pkhHash(ByteSpan script) {
  if (!script::IsP2PKHScript(script)) return std::nullopt;
  util::Hash160 h;
  // In the 25-byte pay-to-public-key-hash script, the hash sits after the three opcode and push
  // bytes, at bytes 3 to 22.
  std::copy(script.begin() + 3, script.begin() + 23, h.begin());
  return h;
}

void putAddr(storage::Batch& batch, const OutPoint& op, ByteSpan script) { queueAddressEntry(batch, op, script); }

void deleteAddr(storage::Batch& batch, const OutPoint& op, ByteSpan script) {
  if (auto h = p2pkhHash(script)) batch.Delete(utxoAddrKey(*h, op));
}

}  // namespace

void queueAddressEntry(storage::Batch& batch, const OutPoint& op, ByteSpan script) {
  if (auto h = p2pkhHash(script)) batch.Put(utxoAddrKey(*h, op), {});
}

Bytes undoKey(const Hash& blockHash) {
  util::ByteWriter w(kUndoPrefix.size() + 32);
  w.Raw(storage::Key(kUndoPrefix));
  w.Raw(blockHash);
  return w.Take();
}

// Every failure, store error or corrupt record alike, becomes nullopt.
std::optional<UTXO> UTXOSet::Get(const OutPoint& op) const {
  auto v = db_.Get(utxoKey(op));
  if (!v.ok()) return std::nullopt;
  auto u = DeserializeUTXO(*v);
  if (!u.ok()) return std::nullopt;
  return std::move(*u);
}

namespace {

// The records under `keys`, read together and decoded: nullopt for a
// missing or corrupt one. The store's error when the read failed.
Result<std::vector<std::optional<UTXO>>> readRecords(storage::DB& db, const std::vector<Bytes>& keys) {
  // The spans view `keys`, which outlives the call.
  auto stored = db.GetMany(std::vector<ByteSpan>(keys.begin(), keys.end()));
  if (!stored.ok()) return stored.error();
  std::vector<std::optional<UTXO>> out(keys.size());
  for (size_t i = 0; i < keys.size(); ++i)
    if (const auto& v = (*stored)[i])
      if (auto u = DeserializeUTXO(*v); u.ok()) out[i] = std::move(*u);
  return out;
}

}  // namespace

std::vector<std::optional<UTXO>> UTXOSet::GetMany(std::span<const OutPoint> ops) const {
  std::vector<Bytes> keys;
  keys.reserve(ops.size());
  for (const OutPoint& op : ops) keys.push_back(utxoKey(op));
  // When the combined read fails, each outpoint is read alone, so the outputs whose own reads
  // succeed are still returned.
  if (auto records = readRecords(db_, keys); records.ok()) return std::move(*records);
  std::vector<std::optional<UTXO>> out(ops.size());
  for (size_t i = 0; i < ops.size(); ++i) out[i] = Get(ops[i]);  // the reads that do succeed
  return out;
}

Error UTXOSet::QueueApply(storage::Batch& batch, const Block& block) const {
  // Every spent output is read first, so that a failed read queues nothing.
  std::vector<spentUTXO> spent;
  for (const auto& tx : block.Txs) {
    if (tx->IsCoinbase()) continue;
    for (const auto& in : tx->Inputs) {
      auto v = db_.Get(utxoKey(in.PreviousOutput));
      if (v.ok()) {
        // A record that is present but does not decode goes neither into `spent` nor into an
        // error; the overload below still queues its delete.
        if (auto u = DeserializeUTXO(*v); u.ok()) spent.push_back({in.PreviousOutput, std::move(*u)});
      } else if (!v.error().Is(storage::ErrNotFound)) {
        return util::Wrapf(v.error(), "read spent output {}:{}", util::Hex(in.PreviousOutput.TxID),
                           in.PreviousOutput.Index);
      }
    }
  }
  return QueueApply(batch, block, spent, block.TxIDs());
}

Error UTXOSet::QueueApply(storage::Batch& batch, const Block& block, const std::vector<spentUTXO>& spent,
                          std::span<const Hash> txids) const {
  // A transaction may repeat an earlier one whose outputs are still unspent
  // (a coinbase of a later block can be byte for byte an earlier one); its
  // outputs then replace records that the undo record must bring back. The
  // block's outputs are read together.
  std::vector<OutPoint> createdOps;
  std::vector<Bytes> createdKeys;
  // createdOps and createdKeys follow transaction order, then output order, which is the same
  // order the output loop below walks; `k` depends on this.
  for (size_t t = 0; t < block.Txs.size(); ++t)
    for (uint32_t i = 0; i < block.Txs[t]->Outputs.size(); ++i) {
      createdOps.push_back({txids[t], i});
      createdKeys.push_back(utxoKey(createdOps.back()));
    }
  auto stored = readRecords(db_, createdKeys);
  // The individual reads only name the first output whose own read fails. If every single read
  // succeeds, only the combined error is reported.
  if (!stored.ok()) {
    // Named as a read of each output would name it.
    for (size_t k = 0; k < createdKeys.size(); ++k)
      if (auto v = db_.Get(createdKeys[k]); !v.ok() && !v.error().Is(storage::ErrNotFound))
        return util::Wrapf(v.error(), "read created output {}:{}", util::Hex(createdOps[k].TxID), createdOps[k].Index);
    return util::Wrapf(stored.error(), "read created outputs");
  }
  std::vector<spentUTXO> replaced;
  // These are records that exist before the block and are overwritten by its outputs. They follow
  // the spent entries in the undo record.
  for (size_t k = 0; k < createdKeys.size(); ++k)
    if (auto& u = (*stored)[k]) replaced.push_back({createdOps[k], std::move(*u)});

  // The index entry of a spent output goes with its record: the script is
  // the stored record's, or, for an output created earlier in this block,
  // the block's own (its record never reaches the store).
  using ScriptsByOutPoint = std::unordered_map<OutPoint, ByteSpan, primitives::OutPointHasher>;
  ScriptsByOutPoint spentScripts, created;
  spentScripts.reserve(spent.size());
  created.reserve(createdOps.size());
  for (const spentUTXO& s : spent) spentScripts.emplace(s.outPoint, s.utxo.Script);
  size_t k = 0;  // the next created output
  for (size_t t = 0; t < block.Txs.size(); ++t) {
    const auto& tx = block.Txs[t];
    const Hash& txid = txids[t];
    const bool coinbase = tx->IsCoinbase();
    if (!coinbase)
      for (const auto& in : tx->Inputs) {
        batch.Delete(utxoKey(in.PreviousOutput));
        // The created map is checked first. For an output created earlier in this block, the
        // record in the batch is the block's, even when it replaced a stored one. Example: tx2
        // spends tx1:0 of the same block, so the batch gets a put of u/tx1:0 and its index entry,
        // then deletes of both.
        if (auto it = created.find(in.PreviousOutput); it != created.end())
          deleteAddr(batch, it->first, it->second);
        else if (auto st = spentScripts.find(in.PreviousOutput); st != spentScripts.end())
          deleteAddr(batch, st->first, st->second);
      }
    for (uint32_t i = 0; i < tx->Outputs.size(); ++i) {
      const auto& out = tx->Outputs[i];
      const UTXO u{txid, i, out.Value, out.ScriptPubKey, block.Header.Height, coinbase};
      // Reuses the key built above; `k` advances once per output, just as that loop did.
      batch.Put(createdKeys[k++], u.Serialize());
      putAddr(batch, {txid, i}, out.ScriptPubKey);
      created.emplace(OutPoint{txid, i}, out.ScriptPubKey);
    }
  }
  // Spent entries come first, then replaced ones, under the block's header hash.
  batch.Put(undoKey(block.Header.Hash()), serializeUndoData(spent, replaced));
  return {};
}

// The undo record is loaded and decoded before anything is queued, so either error leaves the
// batch untouched.
Error UTXOSet::QueueRevert(storage::Batch& batch, const Block& block) const {
  const Hash h = block.Header.Hash();
  auto raw = db_.Get(undoKey(h));
  if (!raw.ok()) return util::Wrapf(raw.error(), "load undo data for block {}", util::Hex(h));
  auto entries = deserializeUndoData(*raw);
  if (!entries.ok()) return util::Wrapf(entries.error(), "decode undo data for block {}", util::Hex(h));
  for (const auto& tx : block.Txs) {
    const Hash txid = tx->TxID();
    for (uint32_t i = 0; i < tx->Outputs.size(); ++i) {
      // Deletes every output of the block, including outputs spent inside it, which never had a
      // stored record.
      batch.Delete(utxoKey({txid, i}));
      deleteAddr(batch, {txid, i}, tx->Outputs[i].ScriptPubKey);
    }
  }
  // Puts both the spent and the replaced records back, with their index entries. These puts come
  // after the deletes above in the batch.
  for (const spentUTXO& e : *entries) {
    batch.Put(utxoKey(e.outPoint), e.utxo.Serialize());
    putAddr(batch, e.outPoint, e.utxo.Script);
  }
  batch.Delete(undoKey(h));
  return {};
}

Error UTXOSet::Apply(const Block& block) const {
  auto batch = db_.NewBatch();
  if (Error e = QueueApply(*batch, block)) return e;
  return batch->Write();
}

Error UTXOSet::Revert(const Block& block) const {
  auto batch = db_.NewBatch();
  if (Error e = QueueRevert(*batch, block)) return e;
  return batch->Write();
}

namespace {

// Visits, in "u/" key order, every decodable record of the address's index
// entries whose script is the address's pay-to-public-key-hash script.
Error scanAddress(storage::DB& db, const util::Hash160& pubKeyHash, const std::function<void(UTXO&&)>& visit) {
  const Bytes script = P2PKHScript(pubKeyHash);
  util::ByteWriter prefix(kUTXOAddrPrefix.size() + pubKeyHash.size());
  prefix.Raw(storage::Key(kUTXOAddrPrefix));
  prefix.Raw(pubKeyHash);
  return db.ForEachWithPrefix(prefix.Take(), [&](Bytes key, Bytes) -> Error {
    // Index entries of any other size are ignored rather than treated as errors.
    if (key.size() != kUTXOAddrKeySize) return {};
    Bytes uKey(kUTXOKeySize);
    std::copy(kUTXOPrefix.begin(), kUTXOPrefix.end(), uKey.begin());
    // Bytes 23 to 59 of the index key (txid, '/', index: 37 bytes) are copied after the "u/"
    // prefix to rebuild the record key.
    std::copy(key.begin() + 23, key.end(), uKey.begin() + kUTXOPrefix.size());
    auto v = db.Get(uKey);
    // An index entry without a record is skipped. Any other store error stops the scan and becomes
    // the scan's result.
    if (!v.ok()) return v.error().Is(storage::ErrNotFound) ? Error() : v.error();
    auto u = DeserializeUTXO(*v);
    // The script must be exactly the address's P2PKH script; records with any other script are not
    // visited.
    if (u.ok() && u->Script == script) visit(std::move(*u));
    return {};
  });
}

}  // namespace

int64_t UTXOSet::Balance(const util::Hash160& pubKeyHash) const {
  int64_t sum = 0;
  (void)scanAddress(db_, pubKeyHash, [&](UTXO&& u) { sum += u.Value; });
  return sum;
}

Result<std::vector<UTXO>> UTXOSet::GetUTXOsByAddress(const util::Hash160& pubKeyHash) const {
  std::vector<UTXO> out;
  if (Error e = scanAddress(db_, pubKeyHash, [&](UTXO&& u) { out.push_back(std::move(u)); })) return e;
  return out;
}

Result<size_t> UTXOSet::BuildAddressIndex() const {
  auto ready = db_.Has(storage::Key(kUTXOAddrReadyKey));
  if (!ready.ok()) return util::Wrapf(ready.error(), "build address index");
  if (*ready) return size_t{0};
  // Bounded batches keep the memory of a large set's rebuild small; only
  // the last one carries the marker.
  constexpr size_t kChunk = 100000;
  auto batch = db_.NewBatch();
  // The batch is written once it holds kChunk operations. A fresh batch replaces it even when the
  // write fails, and the returned error stops the scan.
  auto flushIfFull = [&]() -> Error {
    if (batch->Len() < kChunk) return {};
    Error e = batch->Write();
    batch = db_.NewBatch();
    return e;
  };
  Error err = db_.ForEachWithPrefix(storage::Key(kUTXOAddrPrefix), [&](Bytes key, Bytes) -> Error {
    // Stray index entries are deleted first, so entries whose records are gone do not survive the
    // rebuild.
    batch->Delete(key);
    return flushIfFull();
  });
  size_t written = 0;
  if (!err)
    err = db_.ForEachWithPrefix(storage::Key(kUTXOPrefix), [&](Bytes key, Bytes value) -> Error {
      auto u = DeserializeUTXO(value);
      // Records that do not decode, or keys of an unexpected size, are left without an index
      // entry.
      if (!u.ok() || key.size() != kUTXOKeySize) return {};
      auto h = p2pkhHash(u->Script);
      if (!h) return {};
      OutPoint op;
      // The "u/" key holds the txid at bytes 2 to 33, '/' at 34 and the big-endian index at 35 to
      // 38. Example: bytes 00 00 01 02 give index 258.
      std::copy(key.begin() + 2, key.begin() + 34, op.TxID.begin());
      op.Index = (uint32_t{key[35]} << 24) | (uint32_t{key[36]} << 16) | (uint32_t{key[37]} << 8) | key[38];
      batch->Put(utxoAddrKey(*h, op), {});
      ++written;
      return flushIfFull();
    });
  if (!err) {
    // The marker rides in the last batch with the remaining entries, so it is stored only if every
    // earlier batch was written.
    batch->Put(storage::Key(kUTXOAddrReadyKey), {});
    err = batch->Write();
  }
  if (err) return util::Wrapf(err, "build address index");
  return written;
}

std::shared_ptr<UTXOSet> NewUTXOSet(storage::DB& db) { return std::make_shared<UTXOSet>(db); }

}  // namespace qvan::chain
