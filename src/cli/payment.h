// The offline commands of zeridode-cli: a new key, and a signed payment
// from a list of the key's outputs. Pure functions apart from the secure
// random source of NewKey; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "chain/params.h"
#include "primitives/transaction.h"
#include "util/bytes.h"
#include "util/result.h"

namespace qvan::cli {

// The fee rate of a payment without an explicit fee, in atoms per virtual
// byte: ten times the pool's minimum relay rate.
inline constexpr int64_t kDefaultFeeRate = 10;
// Change below this many atoms is left to the fee instead of making an
// output that costs more to spend than it holds.
inline constexpr int64_t kDustAtoms = 546;

// A new key pair: {"address": Base58Check P2PKH address with the network's
// AddressVersion, "privkey": 64 hex digits, "pubkey": 66 hex digits
// (compressed)}. Error: the key generator's.
util::Result<nlohmann::json> NewKey(const chain::ChainParams& params);

// One spendable output as getaddressutxos lists it.
struct SpendableOutput {
  primitives::OutPoint outpoint;
  int64_t value = 0;  // atoms
};

// Reads getaddressutxos' result: an array of objects with "txid" (64 hex
// digits), "vout" and "value_atoms" (a positive integer; when absent,
// "value" in coins is rounded to atoms). A whole JSON-RPC answer
// ({"result": [...]}) is accepted too. Errors: "utxos: not valid JSON",
// "utxos: want an array of getaddressutxos entries", "utxos[%d]: %s",
// "utxos[%d]: duplicate outpoint %x:%d".
util::Result<std::vector<SpendableOutput>> ParseUTXOs(const std::string& text);

struct PaymentRequest {
  std::string privKeyHex;  // 64 hex digits
  std::vector<SpendableOutput> utxos;
  std::string destAddr;  // Base58Check P2PKH of the network
  int64_t amount = 0;    // atoms, > 0
  // Fixed fee in atoms; without it kDefaultFeeRate times the signed size
  // (every signature counted at its largest).
  std::optional<int64_t> fee;
};

// A version-1 transaction that spends `utxos` in the given order until the
// amount, the fee and the network's administration fee are covered; pays
// the amount to destAddr, the administration fee (when the network has one)
// to its address, and change above kDustAtoms back to the key's own P2PKH
// address (smaller change goes to the fee); every input signed for P2PKH
// with sighash ALL. Errors: "invalid private key: %w", "invalid destination
// address %q: %s", "amount must be positive", "fee must not be negative",
// "insufficient funds: have %d atoms, need %d (amount %d + fee %d + admin fee
// %d)", "no utxos given".
util::Result<primitives::Transaction> CreatePayment(const chain::ChainParams& params, const PaymentRequest& req);

// Reads a decimal signed 64-bit integer, whole text; "invalid %s %q".
util::Result<int64_t> ParseAtoms(const std::string& text, std::string_view what);

}  // namespace qvan::cli
