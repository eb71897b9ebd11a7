// Standard script verification. There is no general interpreter for
// locking scripts: an input's spending data is checked against the locking
// script it spends by recognising one of three fixed templates and running
// its verifier.
//
//   pay-to-public-key-hash  25 bytes  76 a9 14 <20-byte hash> 88 ac
//       scriptSig: a push of the DER signature + hash-type byte 0x01, then a
//       push of a 33-byte compressed key (bytes after it are ignored);
//       the witness is ignored.
//   witness public-key hash 22 bytes  00 14 <20-byte hash>
//       empty scriptSig; witness: signature + 0x01, 33-byte key.
//   taproot                 34 bytes  51 20 <32-byte output key>
//       empty scriptSig; witness: one 64-byte Schnorr signature (or 65 with
//       the hash type last) for the key path, 2 or more items for the
//       script path (tapscript_path.h).
//
// A locking script that matches none of them cannot be spent. Verification
// is a pure function of the transaction and the spent outputs; any number
// of threads may verify at once.
#pragma once

#include <cstdint>
#include <span>

#include "script/sighash.h"
#include "util/error.h"

namespace qvan::script {

// OP_DUP OP_HASH160 <20 bytes> OP_EQUALVERIFY OP_CHECKSIG (25 bytes).
Bytes P2PKHScript(const util::Hash160& pubKeyHash);

// Exact template recognition by length and bytes.
bool IsP2PKHScript(ByteSpan script);
bool IsP2WPKHScript(ByteSpan script);
bool IsP2TRScript(ByteSpan script);

// Verifies input inputIdx of tx: `scriptSig` is the input's own scriptSig,
// `scriptPubKey` and `amount` the script and value of the output it spends;
// the witness is read from the input. txdata must have been built from tx
// and the scripts and amounts of every output tx spends (build it once per
// transaction and pass it for each of its inputs). chainID is the network's
// `Net`. Returns the first failing check's error (the verifiers' texts are
// fixed: "invalid signature", "P2WPKH pubkey hash mismatch", "P2TR input has
// empty witness", ...); a script that matches no template fails with
// "scriptPubKey matches no spendable template (<n> bytes)".
util::Error ExecuteScript(ByteSpan scriptSig, ByteSpan scriptPubKey, const Transaction& tx, size_t inputIdx,
                          int64_t amount, const PrecomputedTxData& txdata, uint32_t chainID);

// The same, building the per-transaction data for this call alone.
// prevoutScripts and prevoutAmounts hold the spent script and value of
// every input of tx, in input order.
util::Error ExecuteScript(ByteSpan scriptSig, ByteSpan scriptPubKey, const Transaction& tx, size_t inputIdx,
                          int64_t amount, std::span<const Bytes> prevoutScripts,
                          std::span<const int64_t> prevoutAmounts, uint32_t chainID);

// A pay-to-public-key-hash scriptSig: a push of `sig` (the DER signature
// with the hash-type byte appended), then a push of `pubKey`. Items of up to
// 75 bytes (every real signature and key) use the one-byte direct push;
// longer ones OP_PUSHDATA1 or OP_PUSHDATA2, so the result always parses.
// Both must be shorter than 65536 bytes.
Bytes BuildP2PKHScriptSig(ByteSpan sig, ByteSpan pubKey);

}  // namespace qvan::script
