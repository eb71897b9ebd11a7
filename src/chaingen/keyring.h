// Deterministic keys and the signing of the three spendable output kinds,
// for generated chains (tests, benches and the chaingen tool; the node
// itself never signs blocks' transactions).
#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "primitives/transaction.h"
#include "util/bytes.h"
#include "util/error.h"

namespace qvan::chaingen {

using util::Bytes;
using util::Hash;

enum class SpendKind : uint8_t { P2PKH, P2WPKH, P2TR };
inline constexpr int kSpendKinds = 3;

struct Key {
  Bytes priv;           // 32 bytes
  Bytes pub;            // 33 bytes, compressed
  util::Hash160 pkh{};  // Hash160 of pub
  Hash outputKey{};     // taproot output key of the key-path-only output
  Bytes tweakedPriv;    // the key that signs for outputKey

  // The locking script of an output of this kind paying this key.
  Bytes Script(SpendKind kind) const;
};

// `count` keys derived from `seed` alone: the same seed gives the same keys.
// Immutable after construction; safe to share between threads.
class KeyRing {
 public:
  KeyRing(uint64_t seed, size_t count);
  const Key& at(size_t i) const { return keys_.at(i); }
  size_t size() const { return keys_.size(); }

 private:
  std::vector<Key> keys_;
};

// What an input spends, as far as signing needs it.
struct Prevout {
  int64_t value = 0;
  uint32_t key = 0;  // index into the key ring
  SpendKind kind = SpendKind::P2PKH;
};

// Fills the scriptSig or witness of every input of `tx`, which spends
// `prevouts` in input order, for the chain identifier `net`. Schnorr
// signatures draw their auxiliary randomness from `rng`, so the result is
// deterministic. Errors come from the key and digest functions.
util::Error SignInputs(primitives::Transaction& tx, std::span<const Prevout> prevouts, const KeyRing& keys,
                       uint32_t net, std::mt19937_64& rng);

}  // namespace qvan::chaingen
