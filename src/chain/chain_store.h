// The key space of the chain store. Keys are byte strings with a short
// ASCII prefix; hashes and txids are their 32 raw bytes; heights and indexes
// are big-endian so that keys sort by number.
//
//   "tip"                        32-byte hash of the best block
//   "utxotip"                    32-byte hash of the block the UTXO set matches
//   "b/"  + block hash           96-byte header
//   "bx/" + block hash           transaction list of the block
//   "h/"  + height (8 bytes BE)  hash of the main-chain block at that height
//   "tx/" + txid                 hash of the block that holds the transaction
//   "cw/" + block hash           chain work up to the block, big-endian, no
//                                leading zero bytes (zero is empty)
//   "cf/" + block hash           compact filter (chain/filter.h)
//   "ch/" + block hash           32-byte filter header
//   "u/"  + txid + "/" + index   UTXO record (chain/utxo.h)
//   "bu/" + block hash           undo record (chain/utxo_set.h)
//   "ua/" + pkh + txid + "/" + index  empty: unspent P2PKH output of pkh
//                                (chain/utxo_set.h)
//   "uaready"                    empty: the "ua/" index is complete
//   "ai/" + pkh + height + txid  empty (chain/addrindex.h)
//   "iv/" + block hash           96-byte header of a block found invalid
//                                (chain/header_index.h)
#pragma once

#include <gmpxx.h>

#include <string_view>

#include "util/bytes.h"

namespace qvan::chain {

using util::Bytes;
using util::ByteSpan;
using util::Hash;

inline constexpr std::string_view kTipKey = "tip";
// The block whose UTXO set the "u/" records hold; written in the same batch
// as every change of the set, so it always names the block the set matches.
inline constexpr std::string_view kUTXOTipKey = "utxotip";

Bytes blockKey(const Hash& blockHash);     // "b/", 34 bytes
Bytes blockTxsKey(const Hash& blockHash);  // "bx/", 35 bytes
Bytes heightKey(uint64_t height);          // "h/", 10 bytes
Bytes txIndexKey(const Hash& txid);        // "tx/", 35 bytes
Bytes chainworkKey(const Hash& blockHash); // "cw/", 35 bytes
Bytes cfilterKey(const Hash& blockHash);   // "cf/", 35 bytes
Bytes cfheaderKey(const Hash& blockHash);  // "ch/", 35 bytes

// Chain work as stored: big-endian without leading zero bytes; 0 is empty.
// Decoding takes any byte string (leading zeros are harmless).
Bytes encodeChainWork(const mpz_class& work);
mpz_class decodeChainWork(ByteSpan data);

}  // namespace qvan::chain
