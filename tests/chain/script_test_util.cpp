/*
 * Random generators for the script and signature-digest tests. Each one draws only from the
 * caller's mt19937_64, so a fixed seed gives the same bytes, transactions and prevouts every time.
 */
#include "chain/script_test_util.h"

namespace qvan::chain::testing {

Bytes RandomBytes(std::mt19937_64& rng, size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

Transaction RandomTx(std::mt19937_64& rng, size_t nIn, size_t nOut) {
  Transaction tx;
  tx.Version = static_cast<uint32_t>(rng());
  tx.LockTime = static_cast<uint32_t>(rng());
  for (size_t i = 0; i < nIn; ++i) {
    auto& in = tx.Inputs.emplace_back();
    auto id = RandomBytes(rng, 32);
    std::copy(id.begin(), id.end(), in.PreviousOutput.TxID.begin());
    in.PreviousOutput.Index = static_cast<uint32_t>(rng() % 4);
    // About half the inputs get a scriptSig of 0 to 119 bytes.
    if (rng() % 2) in.ScriptSig = RandomBytes(rng, rng() % 120);
    in.Sequence = static_cast<uint32_t>(rng());
    for (size_t k = rng() % 3; k > 0; --k) in.Witness.push_back(RandomBytes(rng, rng() % 80));
  }
  for (size_t i = 0; i < nOut; ++i) {
    auto& out = tx.Outputs.emplace_back();
    out.Value = static_cast<int64_t>(rng() % 2100000000000000ULL);
    out.ScriptPubKey = RandomBytes(rng, rng() % 300);  // some lengths need a 3-byte count
  }
  return tx;
}

Prevouts RandomPrevouts(std::mt19937_64& rng, size_t n) {
  Prevouts p;
  for (size_t i = 0; i < n; ++i) {
    p.scripts.push_back(RandomBytes(rng, rng() % 40));
    // Shifting a 64-bit draw right by 12 keeps each amount below 2^52, so it is never negative as
    // int64_t.
    p.amounts.push_back(static_cast<int64_t>(rng() >> 12));
  }
  return p;
}

}  // namespace qvan::chain::testing
