// Small builders shared by the chain-state tests: scripts, transactions,
// blocks, a store in a temporary directory and a dump of a key range.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "chain/utxo_set.h"
#include "primitives/block.h"
#include "primitives/coinbase.h"
#include "primitives/merkle.h"
#include "storage/disk_db.h"
#include "testutil/testutil.h"

namespace qvan::chain::fixtures {

using primitives::Block;
using primitives::OutPoint;
using primitives::Transaction;
using primitives::TransactionRef;
using primitives::TxInput;
using primitives::TxOutput;
using util::Bytes;
using util::Hash;

inline Hash H256(uint8_t fill) {
  Hash h;
  h.fill(fill);
  return h;
}

inline util::Hash160 PKH(uint8_t fill) {
  util::Hash160 h;
  h.fill(fill);
  return h;
}

inline Bytes P2PKH(const util::Hash160& h) {
  Bytes s{0x76, 0xa9, 0x14};
  s.insert(s.end(), h.begin(), h.end());
  s.push_back(0x88);
  s.push_back(0xac);
  return s;
}
// The 20 bytes after the first three of a 25-byte script.
inline util::Hash160 PKHOf(const Bytes& script) {
  util::Hash160 h{};
  if (script.size() == 25) std::copy(script.begin() + 3, script.begin() + 23, h.begin());
  return h;
}
inline Bytes P2WPKH(const util::Hash160& h) {
  Bytes s{0x00, 0x14};
  s.insert(s.end(), h.begin(), h.end());
  return s;
}
inline Bytes P2TR(const Hash& key) {
  Bytes s{0x51, 0x20};
  s.insert(s.end(), key.begin(), key.end());
  return s;
}

// A coinbase at `height` paying the given outputs.
inline TransactionRef Coinbase(uint64_t height, std::vector<TxOutput> outs) {
  Transaction tx;
  tx.Version = 1;
  tx.Inputs.push_back(TxInput{{Hash{}, 0xffffffff}, primitives::encodeScriptHeight(height), 0xffffffff, {}});
  tx.Outputs = std::move(outs);
  return std::make_shared<const Transaction>(std::move(tx));
}

// An unsigned transaction spending `ins` into `outs` (scripts are not
// verified by the chain-state code under test).
inline TransactionRef Spend(const std::vector<OutPoint>& ins, std::vector<TxOutput> outs) {
  Transaction tx;
  tx.Version = 2;
  for (const OutPoint& op : ins) tx.Inputs.push_back(TxInput{op, {}, 0xffffffff, {}});
  tx.Outputs = std::move(outs);
  return std::make_shared<const Transaction>(std::move(tx));
}

inline OutPoint Out(const TransactionRef& tx, uint32_t i) { return {tx->TxID(), i}; }

// A block at `height` on `prev` holding `txs`, with its Merkle root set.
inline Block MakeBlock(const Hash& prev, uint64_t height, std::vector<TransactionRef> txs, uint32_t bits = 0x207fffff) {
  Block b;
  b.Header.Version = 1;
  b.Header.PreviousHash = prev;
  b.Header.Timestamp = 1700000000 + static_cast<int64_t>(height) * 120;
  b.Header.Bits = bits;
  b.Header.Height = height;
  b.Txs = std::move(txs);
  b.Header.MerkleRoot = primitives::CalcMerkleRoot(b.Txs);
  return b;
}

// A store in its own temporary directory.
struct TempStore {
  testutil::TempDir dir;
  std::unique_ptr<storage::DiskDB> db;
  TempStore() { Open(); }
  void Open() { db = std::move(*storage::OpenDiskDB(dir.str())); }
  void Reopen() {
    db.reset();
    Open();
  }
};

// Every record under `prefix`, for byte-for-byte comparisons.
inline std::map<Bytes, Bytes> Dump(storage::DB& db, std::string_view prefix) {
  std::map<Bytes, Bytes> out;
  auto err = db.ForEachWithPrefix(storage::Key(prefix), [&](Bytes k, Bytes v) -> util::Error {
    out.emplace(std::move(k), std::move(v));
    return {};
  });
  if (err) std::abort();
  return out;
}

// The "ua/" entries the "u/" records of `db` call for: one per record whose
// script is exactly a pay-to-public-key-hash script.
inline std::map<Bytes, Bytes> AddressIndexOf(storage::DB& db) {
  std::map<Bytes, Bytes> out;
  for (const auto& [key, value] : Dump(db, "u/")) {
    auto u = DeserializeUTXO(value);
    if (!u.ok() || u->Script.size() != 25 || u->Script != P2PKH(PKHOf(u->Script))) continue;
    out.emplace(utxoAddrKey(PKHOf(u->Script), {u->TxID, u->Index}), Bytes{});
  }
  return out;
}

// What Balance and GetUTXOsByAddress answered before the index: a scan of
// every record for the exact script, in key order.
inline std::vector<UTXO> ScanByAddress(storage::DB& db, const util::Hash160& pkh) {
  std::vector<UTXO> out;
  for (const auto& [key, value] : Dump(db, "u/"))
    if (auto u = DeserializeUTXO(value); u.ok() && u->Script == P2PKH(pkh)) out.push_back(*u);
  return out;
}

}  // namespace qvan::chain::fixtures
