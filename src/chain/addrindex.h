// The address index: for every output of every connected block that pays a
// single-key script, one empty record "ai/" + 20-byte hash + height
// (8 bytes big-endian) + txid, written in the block's batch and deleted in
// the batch that disconnects the block. A prefix scan of one hash runs by ascending height, then txid.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "primitives/block.h"
#include "storage/db.h"
#include "util/bytes.h"

namespace qvan::chain {

using util::Bytes;
using util::ByteSpan;
using util::Hash;

inline constexpr std::string_view kAddrIndexPrefix = "ai/";
constexpr size_t kAddrIndexKeySize = 63;

// The 63-byte key and the 23-byte prefix of one hash.
Bytes addrIndexKey(const util::Hash160& pubKeyHash, uint64_t height, const Hash& txid);
Bytes addrIndexPrefix(const util::Hash160& pubKeyHash);

// The hash a script is indexed under: the 20 bytes of an exact
// pay-to-public-key-hash (25 bytes) or witness public-key-hash (22 bytes)
// script, Hash160 of the output key of a taproot script (34 bytes);
// nullopt for any other script.
std::optional<util::Hash160> indexedAddress(ByteSpan script);

// Queues the index puts of every output of every transaction of `block`
// into `batch`; `txids` are the block's (Block::TxIDs). Cannot fail.
void indexBlockAddresses(storage::Batch& batch, const primitives::Block& block, std::span<const Hash> txids);
// Queues the deletes of those same records, when `block` leaves the main
// chain: the index lists only transactions of the main chain. Cannot fail.
void unindexBlockAddresses(storage::Batch& batch, const primitives::Block& block, std::span<const Hash> txids);

// One transaction paying an address, as listed by GetTransactionsByAddress
// of Blockchain.
struct AddressTxRecord {
  primitives::TransactionRef Tx;
  Hash BlockHash{};  // the main chain's block at Height when listed
  uint64_t Height = 0;
  int64_t Timestamp = 0;  // that block's header timestamp
};

}  // namespace qvan::chain
