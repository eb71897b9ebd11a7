#include "chain/utxo_set.h"

#include <functional>

#include "chain/params.h"
#include "primitives/transaction.h"
#include "util/codec.h"

namespace qvan::chain {

using primitives::Block;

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
  for (uint64_t k = 0; k < n; ++k) {
    spentUTXO e;
    if (!r.Array(e.outPoint.TxID) || !r.U32BE(e.outPoint.Index))
      return util::Errorf("undo record {}: too short for outpoint", k);
    uint32_t m = 0;
    if (!r.U32(m)) return util::Errorf("undo record {}: too short for utxo length", k);
    ByteSpan record;
    if (!r.Span(m, record)) return util::Errorf("undo record {}: utxo data overflows buffer", k);
    auto u = DeserializeUTXO(record);
    if (!u.ok()) return util::Wrapf(u.error(), "undo record {}", k);
    e.utxo = std::move(*u);
    out.push_back(std::move(e));
  }
  return out;
}

Bytes undoKey(const Hash& blockHash) {
  util::ByteWriter w(kUndoPrefix.size() + 32);
  w.Raw(storage::Key(kUndoPrefix));
  w.Raw(blockHash);
  return w.Take();
}

std::optional<UTXO> UTXOSet::Get(const OutPoint& op) const {
  auto v = db_.Get(utxoKey(op));
  if (!v.ok()) return std::nullopt;
  auto u = DeserializeUTXO(*v);
  if (!u.ok()) return std::nullopt;
  return std::move(*u);
}

Error UTXOSet::QueueApply(storage::Batch& batch, const Block& block) const {
  // Every spent output is read first, so that a failed read queues nothing.
  std::vector<spentUTXO> spent;
  for (const auto& tx : block.Txs) {
    if (tx->IsCoinbase()) continue;
    for (const auto& in : tx->Inputs) {
      auto v = db_.Get(utxoKey(in.PreviousOutput));
      if (v.ok()) {
        if (auto u = DeserializeUTXO(*v); u.ok()) spent.push_back({in.PreviousOutput, std::move(*u)});
      } else if (!v.error().Is(storage::ErrNotFound)) {
        return util::Wrapf(v.error(), "read spent output {}:{}", util::Hex(in.PreviousOutput.TxID),
                           in.PreviousOutput.Index);
      }
    }
  }
  return QueueApply(batch, block, spent);
}

Error UTXOSet::QueueApply(storage::Batch& batch, const Block& block, const std::vector<spentUTXO>& spent) const {
  // A transaction may repeat an earlier one whose outputs are still unspent
  // (a coinbase of a later block can be byte for byte an earlier one); its
  // outputs then replace records that the undo record must bring back.
  std::vector<spentUTXO> replaced;
  for (const auto& tx : block.Txs) {
    const Hash txid = tx->TxID();
    for (uint32_t i = 0; i < tx->Outputs.size(); ++i) {
      const OutPoint op{txid, i};
      auto v = db_.Get(utxoKey(op));
      if (v.ok()) {
        if (auto u = DeserializeUTXO(*v); u.ok()) replaced.push_back({op, std::move(*u)});
      } else if (!v.error().Is(storage::ErrNotFound)) {
        return util::Wrapf(v.error(), "read created output {}:{}", util::Hex(txid), i);
      }
    }
  }
  for (const auto& tx : block.Txs) {
    const Hash txid = tx->TxID();
    const bool coinbase = tx->IsCoinbase();
    if (!coinbase)
      for (const auto& in : tx->Inputs) batch.Delete(utxoKey(in.PreviousOutput));
    for (uint32_t i = 0; i < tx->Outputs.size(); ++i) {
      const auto& out = tx->Outputs[i];
      const UTXO u{txid, i, out.Value, out.ScriptPubKey, block.Header.Height, coinbase};
      batch.Put(utxoKey({txid, i}), u.Serialize());
    }
  }
  batch.Put(undoKey(block.Header.Hash()), serializeUndoData(spent, replaced));
  return {};
}

Error UTXOSet::QueueRevert(storage::Batch& batch, const Block& block) const {
  const Hash h = block.Header.Hash();
  auto raw = db_.Get(undoKey(h));
  if (!raw.ok()) return util::Wrapf(raw.error(), "load undo data for block {}", util::Hex(h));
  auto entries = deserializeUndoData(*raw);
  if (!entries.ok()) return util::Wrapf(entries.error(), "decode undo data for block {}", util::Hex(h));
  for (const auto& tx : block.Txs) {
    const Hash txid = tx->TxID();
    for (uint32_t i = 0; i < tx->Outputs.size(); ++i) batch.Delete(utxoKey({txid, i}));
  }
  for (const spentUTXO& e : *entries) batch.Put(utxoKey(e.outPoint), e.utxo.Serialize());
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

// Visits, in key order, every decodable record whose script equals `script`.
Error scanScript(storage::DB& db, const Bytes& script, const std::function<void(UTXO&&)>& visit) {
  return db.ForEachWithPrefix(storage::Key(kUTXOPrefix), [&](Bytes, Bytes value) -> Error {
    auto u = DeserializeUTXO(value);
    if (u.ok() && u->Script == script) visit(std::move(*u));
    return {};
  });
}

}  // namespace

int64_t UTXOSet::Balance(const util::Hash160& pubKeyHash) const {
  int64_t sum = 0;
  (void)scanScript(db_, P2PKHScript(pubKeyHash), [&](UTXO&& u) { sum += u.Value; });
  return sum;
}

Result<std::vector<UTXO>> UTXOSet::GetUTXOsByAddress(const util::Hash160& pubKeyHash) const {
  std::vector<UTXO> out;
  if (Error e = scanScript(db_, P2PKHScript(pubKeyHash), [&](UTXO&& u) { out.push_back(std::move(u)); })) return e;
  return out;
}

std::shared_ptr<UTXOSet> NewUTXOSet(storage::DB& db) { return std::make_shared<UTXOSet>(db); }

}  // namespace qvan::chain
