// Compact block filters: a Golomb-coded set (P = 19, M = 784931) of the
// scripts a block creates and spends, keyed with SipHash-2-4 by the block
// hash, and the running filter header that commits to every filter before.
// Stored under "cf/" + block hash and "ch/" + block hash.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "primitives/block.h"
#include "util/bytes.h"

namespace qvan::chain {

using util::Bytes;
using util::ByteSpan;
using util::Hash;

constexpr int filterBitsP = 19;
constexpr uint64_t filterM = 784931;

using SipKey = std::array<uint8_t, 16>;

// SipHash-2-4 of `msg` under the 128-bit key (k0, k1 read little-endian
// from the 16 bytes), as a 64-bit number. Thread-safe.
uint64_t siphash24(const SipKey& key, ByteSpan msg);

// SipHash-2-4 under one key, for hashing many messages without setting the
// key up again. One object per thread.
class SipHasher {
 public:
  explicit SipHasher(const SipKey& key);
  ~SipHasher();
  SipHasher(const SipHasher&) = delete;
  SipHasher& operator=(const SipHasher&) = delete;
  uint64_t Hash(ByteSpan msg);

 private:
  void* ctx_;  // EVP_MAC_CTX
};

// The 128-bit product of a and b as (high, low).
constexpr std::pair<uint64_t, uint64_t> mulU64(uint64_t a, uint64_t b) {
  unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return {static_cast<uint64_t>(p >> 64), static_cast<uint64_t>(p)};
}

// Packs bits most significant first; the last byte is padded with zeros.
struct bitWriter {
  Bytes buf;
  int nbits = 0;  // bits used in the last byte, 0 meaning a new byte is needed
  void WriteBit(bool one);
  // The n low bits of v, most significant first.
  void WriteBits(uint64_t v, int n);
};

// (n >> P) one-bits, a zero-bit, then the P low bits of n.
void encodeGolombRice(bitWriter& w, uint64_t n, int p);

// The first 16 bytes of the block hash.
SipKey FilterKey(const Hash& blockHash);

// The Golomb-coded set of `items` under `key`: empty items and repeats are
// left out; each of the N remaining items is hashed into [0, N*M); the
// sorted distinct values are written as their count (compact size) and the
// Golomb-Rice codes of their differences. No items gives the byte 0x00.
Bytes BuildGolombSet(const SipKey& key, const std::vector<ByteSpan>& items);

// The filter of a block: every output script of every transaction (OP_RETURN
// scripts included), then `spentScripts` (the scripts of the outputs the
// block spends, taken from the UTXO set before the block is applied), keyed
// by the block hash. Cannot fail.
Bytes BuildBlockFilter(const primitives::Block& block, const std::vector<Bytes>& spentScripts);

// SHA-256 of the serialised filter.
Hash FilterHash(ByteSpan filter);
// SHA-256 of filterHash || prevHeader.
Hash FilterHeader(const Hash& filterHash, const Hash& prevHeader);

}  // namespace qvan::chain
