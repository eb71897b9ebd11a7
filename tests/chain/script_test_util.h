// Fixtures shared by the signature-digest, script and tapscript tests.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "primitives/transaction.h"
#include "util/bytes.h"

namespace qvan::chain::testing {

using primitives::Transaction;
using util::Bytes;

// The two networks' chain identifiers: "QVAN" and "QVan" read most
// significant byte first.
inline constexpr uint32_t kMainNet = 0x5156414e;
inline constexpr uint32_t kTestNet = 0x5156616e;

Bytes RandomBytes(std::mt19937_64& rng, size_t n);

// A transaction with random outpoints, scriptSigs (about half empty),
// sequences, witness items, outputs, version and lock time.
Transaction RandomTx(std::mt19937_64& rng, size_t nIn, size_t nOut);

// The spent outputs of a transaction: random scripts and amounts.
struct Prevouts {
  std::vector<Bytes> scripts;
  std::vector<int64_t> amounts;
};
Prevouts RandomPrevouts(std::mt19937_64& rng, size_t n);

}  // namespace qvan::chain::testing
