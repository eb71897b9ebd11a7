// The miner's hash loop: double SHA3-256 of a 96-byte block header for
// several nonces at once, one header per lane of a Keccak-f[1600] that runs
// on 8 lanes with AVX-512, 4 with AVX2 or 1 in portable code, chosen at run
// time from what the CPU offers.
//
// The 96 header bytes fit in one SHA3-256 block, and the nonce fills state
// word 10 exactly (bytes 80 to 87, little-endian like every Keccak word).
// So a HeaderHasher absorbs the header and the padding once, and each nonce
// costs only the two permutations. Everything here is pure; one
// HeaderHasher may be used from several threads at once.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "primitives/block.h"
#include "util/bytes.h"

namespace qvan::mining {

enum class KeccakImpl { kPortable, kAVX2, kAVX512 };

// "portable", "avx2", "avx512".
std::string_view KeccakImplName(KeccakImpl impl);
// True when this CPU (and the build) can run `impl`; kPortable always.
bool KeccakImplSupported(KeccakImpl impl);
// The widest supported implementation.
KeccakImpl BestKeccakImpl();
// Every supported implementation, portable first.
std::vector<KeccakImpl> SupportedKeccakImpls();

class HeaderHasher {
 public:
  static constexpr size_t kMaxLanes = 8;

  // Absorbs `header` (its Nonce is ignored). `impl` must be supported.
  explicit HeaderHasher(const primitives::BlockHeader& header, KeccakImpl impl = BestKeccakImpl());

  size_t Lanes() const { return lanes_; }
  KeccakImpl Impl() const { return impl_; }

  // The block hashes for the nonces start, start + 1, ..., start + Lanes()
  // - 1 (modulo 2^64), into out[0 .. Lanes()).
  void Hash(uint64_t start, util::Hash* out) const;

  // The four little-endian words of each hash, word-major: words[k *
  // Lanes() + j] is word k of the hash of nonce start + j.
  void HashWords(uint64_t start, uint64_t* words) const;

 private:
  KeccakImpl impl_;
  size_t lanes_;
  std::array<uint64_t, 25> absorbed_{};  // header and padding; word 10 (the nonce) is 0
};

// Searches nonces from 0 upwards for a hash that meets header.Bits, like
// consensus::MineBlock but on the lanes above. Returns true with the winning
// nonce in header.Nonce. Returns false when `cancel` is set (read once per
// batch of lanes), when `stale` (polled about ten times a second, may be
// empty) returns true, or when every nonce was tried; header.Nonce then
// holds the count of nonces hashed (0 after the whole space). `progress`,
// when given, is called with the next nonce about twenty times a second.
bool SearchNonces(primitives::BlockHeader& header, const std::atomic<bool>& cancel,
                  const std::function<void(uint64_t nonce)>& progress = {}, const std::function<bool()>& stale = {},
                  KeccakImpl impl = BestKeccakImpl());

}  // namespace qvan::mining
