/*
 * Builds, removes and reads the address index records. indexedAddress picks the hash that a script
 * pays. One walker turns every such output of a block into its full key, which is used with Put
 * when a block is connected and with Delete when it leaves, so both sides produce identical keys.
 * GetTransactionsByAddress scans one hash's prefix, orders the entries newest first and trims them
 * to the limit. It then resolves each entry through the transaction index and the height index.
 */
#include "chain/addrindex.h"

#include <algorithm>

#include "chain/blockchain.h"
#include "crypto/hash.h"
#include "util/codec.h"

namespace qvan::chain {

Bytes addrIndexPrefix(const util::Hash160& pubKeyHash) {
  util::ByteWriter w(kAddrIndexKeySize);
  w.Raw(storage::Key(kAddrIndexPrefix));
  w.Raw(pubKeyHash);
  return w.Take();
}

// Height is big-endian so that the byte order of keys equals numeric order: 255 ends in 00 ff and
// sorts before 256, which ends in 01 00. The key is 3 + 20 + 8 + 32 = 63 bytes.
Bytes addrIndexKey(const util::Hash160& pubKeyHash, uint64_t height, const Hash& txid) {
  util::ByteWriter w(kAddrIndexKeySize);
  w.Raw(addrIndexPrefix(pubKeyHash));
  w.U64BE(height);
  w.Raw(txid);
  return w.Take();
}

// The byte patterns are the standard pay-to-public-key-hash, witness public-key-hash and taproot
// forms. A script of the right length with any other byte at these positions is not indexed.
std::optional<util::Hash160> indexedAddress(ByteSpan s) {
  util::Hash160 h;
  if (s.size() == 25 && s[0] == 0x76 && s[1] == 0xa9 && s[2] == 0x14 && s[23] == 0x88 && s[24] == 0xac) {
    std::copy_n(s.begin() + 3, 20, h.begin());
    return h;
  }
  if (s.size() == 22 && s[0] == 0x00 && s[1] == 0x14) {
    std::copy_n(s.begin() + 2, 20, h.begin());
    return h;
  }
  if (s.size() == 34 && s[0] == 0x51 && s[1] == 0x20) return crypto::Hash160(s.subspan(2));
  return std::nullopt;
}

namespace {

// txids[t] must belong to block.Txs[t]. Two outputs of one transaction paying the same hash give
// the same key, so they leave a single record.
template <typename Fn>
void forEachAddrIndexKey(const primitives::Block& block, std::span<const Hash> txids, Fn&& fn) {
  for (size_t t = 0; t < block.Txs.size(); ++t)
    for (const auto& out : block.Txs[t]->Outputs)
      if (auto h = indexedAddress(out.ScriptPubKey)) fn(addrIndexKey(*h, block.Header.Height, txids[t]));
}

}  // namespace

void indexBlockAddresses(storage::Batch& batch, const primitives::Block& block, std::span<const Hash> txids) {
  forEachAddrIndexKey(block, txids, [&](const Bytes& key) { batch.Put(key, {}); });
}

void unindexBlockAddresses(storage::Batch& batch, const primitives::Block& block, std::span<const Hash> txids) {
  forEachAddrIndexKey(block, txids, [&](const Bytes& key) { batch.Delete(key); });
}

Result<std::vector<AddressTxRecord>> Blockchain::GetTransactionsByAddress(const util::Hash160& pubKeyHash,
                                                                           int64_t limit) const {
  struct indexEntry {
    uint64_t height;
    Hash txid;
  };
  std::vector<indexEntry> entries;
  Error err = db_.ForEachWithPrefix(addrIndexPrefix(pubKeyHash), [&](Bytes key, Bytes) -> Error {
    // Keys shorter than 63 bytes are skipped. The first 23 bytes are the prefix, which leaves the
    // height and then the txid to read.
    if (key.size() < kAddrIndexKeySize) return {};
    util::ByteReader r(ByteSpan(key).subspan(23));
    indexEntry e;
    r.U64BE(e.height);
    r.Array(e.txid);
    entries.push_back(e);
    return {};
  });
  if (err) return util::Wrapf(err, "address index scan");
  // Highest first; the key order (txid) is kept within a height.
  std::stable_sort(entries.begin(), entries.end(), [](const indexEntry& a, const indexEntry& b) { return a.height > b.height; });
  // A limit of zero or less keeps every entry. The limit is applied before resolution, and entries
  // whose transaction, block hash or header cannot be read are dropped, so fewer records than the
  // limit may come back.
  if (limit > 0 && static_cast<uint64_t>(limit) < entries.size()) entries.resize(static_cast<size_t>(limit));

  std::vector<AddressTxRecord> out;
  for (const indexEntry& e : entries) {
    auto tx = GetTransaction(e.txid);
    if (!tx.ok()) continue;
    auto bh = GetBlockHashAtHeight(e.height);
    if (!bh.ok()) continue;
    auto header = GetBlockHeader(*bh);
    if (!header.ok()) continue;
    // The block hash comes from the height index at the time of listing, not from the transaction
    // index.
    out.push_back({std::move(*tx), *bh, e.height, header->Timestamp});
  }
  return out;
}

}  // namespace qvan::chain
