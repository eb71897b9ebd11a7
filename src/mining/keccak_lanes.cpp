/*
 * Computes the miner's double SHA3-256 of a block header for 1, 4 or 8 consecutive nonces per
 * call, with one Keccak state per vector lane. HeaderHasher loads the 96 serialized header bytes
 * and the SHA3 padding into a 25-word template once. Each HashWords call copies that template into
 * every lane, writes a distinct nonce into word 10 of each lane, and runs the permutation twice
 * through the hash function picked for the chosen implementation. SearchNonces walks the nonce
 * space a batch at a time. It compares each lane's first hash word with the target's top 64 bits
 * and recomputes the exact hash only for lanes that could meet the target.
 */
#include "mining/keccak_lanes.h"

#include <chrono>
#include <cstring>

#include "consensus/pow.h"

namespace qvan::mining {

namespace {

// One constant per round; keccakF XORs entry `round` into word 0 as the last step of that round.
constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// SHA3-256: rate 136 bytes (17 words), domain byte 0x06, final bit 0x80.
constexpr int kRateWords = 17;
// XORed into the word just past the message: word 12 (byte 96) for the header and word 4 (byte 32)
// for the 32-byte digest.
constexpr uint64_t kDomainPad = 0x06;
// Top bit of word 16, which is byte 135, the last byte of the 136-byte rate.
constexpr uint64_t kFinalPad = 0x8000000000000000ULL;
constexpr int kNonceWord = 10;  // header bytes 80..87

// Lane vectors (a plain word in the portable code). The generic operators of the compiler's vector extension
// become AVX-512 or AVX2 instructions inside the functions compiled for
// those targets below; the helpers are inlined into them.
#if defined(__x86_64__)
typedef uint64_t u64x4 __attribute__((vector_size(32)));
// Eight 64-bit lanes fill one 512-bit register; u64x4 fills one 256-bit register.
typedef uint64_t u64x8 __attribute__((vector_size(64)));
#endif

#define QVAN_INLINE __attribute__((always_inline)) inline

// A macro rather than a function: vector values never cross a call, whose
// ABI would depend on the target.
#define QVAN_ROTL(x, n) (((x) << (n)) | ((x) >> (64 - (n))))

// Keccak-f[1600] on every lane of `a`.
template <typename V>
QVAN_INLINE void keccakF(V* a) {
  // Every operation is lane-wise, so N independent states advance together through the 24 rounds.
  for (int round = 0; round < 24; ++round) {
    // c_x is the parity of column x, the XOR of words x, x+5, x+10, x+15 and x+20. d_x = c_(x-1) ^
    // rotl(c_(x+1), 1) is then XORed into every word of column x.
    const V c0 = a[0] ^ a[5] ^ a[10] ^ a[15] ^ a[20];
    const V c1 = a[1] ^ a[6] ^ a[11] ^ a[16] ^ a[21];
    const V c2 = a[2] ^ a[7] ^ a[12] ^ a[17] ^ a[22];
    const V c3 = a[3] ^ a[8] ^ a[13] ^ a[18] ^ a[23];
    const V c4 = a[4] ^ a[9] ^ a[14] ^ a[19] ^ a[24];
    const V d0 = c4 ^ QVAN_ROTL(c1, 1);
    const V d1 = c0 ^ QVAN_ROTL(c2, 1);
    const V d2 = c1 ^ QVAN_ROTL(c3, 1);
    const V d3 = c2 ^ QVAN_ROTL(c4, 1);
    const V d4 = c3 ^ QVAN_ROTL(c0, 1);
    // Theta, rho and pi.
    const V b0 = a[0] ^ d0;
    // Each b takes one theta-adjusted word, rotated by its fixed rho offset, into its pi position.
    // For example, word 6 rotated by 44 lands in b1.
    const V b1 = QVAN_ROTL(a[6] ^ d1, 44);
    const V b2 = QVAN_ROTL(a[12] ^ d2, 43);
    const V b3 = QVAN_ROTL(a[18] ^ d3, 21);
    const V b4 = QVAN_ROTL(a[24] ^ d4, 14);
    const V b5 = QVAN_ROTL(a[3] ^ d3, 28);
    const V b6 = QVAN_ROTL(a[9] ^ d4, 20);
    const V b7 = QVAN_ROTL(a[10] ^ d0, 3);
    const V b8 = QVAN_ROTL(a[16] ^ d1, 45);
    const V b9 = QVAN_ROTL(a[22] ^ d2, 61);
    const V b10 = QVAN_ROTL(a[1] ^ d1, 1);
    const V b11 = QVAN_ROTL(a[7] ^ d2, 6);
    const V b12 = QVAN_ROTL(a[13] ^ d3, 25);
    const V b13 = QVAN_ROTL(a[19] ^ d4, 8);
    const V b14 = QVAN_ROTL(a[20] ^ d0, 18);
    const V b15 = QVAN_ROTL(a[4] ^ d4, 27);
    const V b16 = QVAN_ROTL(a[5] ^ d0, 36);
    const V b17 = QVAN_ROTL(a[11] ^ d1, 10);
    const V b18 = QVAN_ROTL(a[17] ^ d2, 15);
    const V b19 = QVAN_ROTL(a[23] ^ d3, 56);
    const V b20 = QVAN_ROTL(a[2] ^ d2, 62);
    const V b21 = QVAN_ROTL(a[8] ^ d3, 55);
    const V b22 = QVAN_ROTL(a[14] ^ d4, 39);
    const V b23 = QVAN_ROTL(a[15] ^ d0, 41);
    const V b24 = QVAN_ROTL(a[21] ^ d1, 2);
    // Chi, then iota.
    a[0] = b0 ^ (~b1 & b2);
    // Within each row of five b's, a word is XORed with (NOT next) AND (the one after), with
    // indices wrapping around the row.
    a[1] = b1 ^ (~b2 & b3);
    a[2] = b2 ^ (~b3 & b4);
    a[3] = b3 ^ (~b4 & b0);
    a[4] = b4 ^ (~b0 & b1);
    a[5] = b5 ^ (~b6 & b7);
    a[6] = b6 ^ (~b7 & b8);
    a[7] = b7 ^ (~b8 & b9);
    a[8] = b8 ^ (~b9 & b5);
    a[9] = b9 ^ (~b5 & b6);
    a[10] = b10 ^ (~b11 & b12);
    a[11] = b11 ^ (~b12 & b13);
    a[12] = b12 ^ (~b13 & b14);
    a[13] = b13 ^ (~b14 & b10);
    a[14] = b14 ^ (~b10 & b11);
    a[15] = b15 ^ (~b16 & b17);
    a[16] = b16 ^ (~b17 & b18);
    a[17] = b17 ^ (~b18 & b19);
    a[18] = b18 ^ (~b19 & b15);
    a[19] = b19 ^ (~b15 & b16);
    a[20] = b20 ^ (~b21 & b22);
    a[21] = b21 ^ (~b22 & b23);
    a[22] = b22 ^ (~b23 & b24);
    a[23] = b23 ^ (~b24 & b20);
    a[24] = b24 ^ (~b20 & b21);
    // Iota touches word 0 only, the same in every lane.
    a[0] ^= kRoundConstants[round];
  }
}

// Both hashes for the nonces start .. start + N - 1.
template <typename V, int N>
QVAN_INLINE void hashLanes(const uint64_t* absorbed, uint64_t start, uint64_t* words) {
  V a[25];
  // Adding a scalar to a zero vector broadcasts it to every lane; with N == 1 this is just the
  // value itself.
  for (int i = 0; i < 25; ++i) a[i] = V{} + absorbed[i];
  if constexpr (N == 1) {
    a[kNonceWord] = start;
  } else {
    // Lane j hashes nonce start + j. For example, start 16 with 8 lanes covers nonces 16..23, with
    // uint64_t arithmetic wrapping modulo 2^64.
    for (int j = 0; j < N; ++j) a[kNonceWord][j] = start + static_cast<uint64_t>(j);
  }
  // One permutation finishes the first SHA3-256, since the header and its padding fit in a single
  // block. Words 0..3 of `a` are the first digest.
  keccakF(a);
  // The second hash absorbs the 32-byte digest: words 0..3, then padding.
  V s[25];
  for (int i = 0; i < 4; ++i) s[i] = a[i];
  // Clears the capacity and the rest of the rate, so the second hash starts from an all-zero state
  // plus the digest and padding.
  for (int i = 4; i < 25; ++i) s[i] = V{};
  s[4] = V{} + kDomainPad;
  s[kRateWords - 1] = V{} + kFinalPad;
  keccakF(s);
  for (int k = 0; k < 4; ++k) {
    if constexpr (N == 1) {
      words[k] = s[k];
    } else {
      // Word-major output: for 8 lanes, words[0..7] are word 0 of each lane, and words[8..15] are
      // word 1 of each lane.
      for (int j = 0; j < N; ++j) words[k * N + j] = s[k][j];
    }
  }
}

using HashFn = void (*)(const uint64_t*, uint64_t, uint64_t*);

void hashPortable(const uint64_t* absorbed, uint64_t start, uint64_t* words) {
  hashLanes<uint64_t, 1>(absorbed, start, words);
}

#if defined(__x86_64__)
// The target attribute lets this function use AVX2 instructions without building the whole file
// for AVX2. It is reached only through hashFn for an implementation that KeccakImplSupported
// accepted.
__attribute__((target("avx2"))) void hashAVX2(const uint64_t* absorbed, uint64_t start, uint64_t* words) {
  hashLanes<u64x4, 4>(absorbed, start, words);
}

__attribute__((target("avx512f"))) void hashAVX512(const uint64_t* absorbed, uint64_t start, uint64_t* words) {
  hashLanes<u64x8, 8>(absorbed, start, words);
}
#endif

// On builds other than x86-64 the vector cases are absent, so every value maps to hashPortable.
HashFn hashFn(KeccakImpl impl) {
  switch (impl) {
#if defined(__x86_64__)
    case KeccakImpl::kAVX2:
      return hashAVX2;
    case KeccakImpl::kAVX512:
      return hashAVX512;
#endif
    default:
      return hashPortable;
  }
}

// Must agree with the N of the function hashFn returns, because Hash and SearchNonces read 4 *
// lanes words.
size_t lanesOf(KeccakImpl impl) {
  switch (impl) {
    case KeccakImpl::kAVX2:
      return 4;
    case KeccakImpl::kAVX512:
      return 8;
    default:
      return 1;
  }
}

uint64_t loadLE64(const uint8_t* p) {
  uint64_t v = 0;
  // Builds the value from byte 7 down to byte 0. For example, bytes 01 00 00 00 00 00 00 00 give
  // 1.
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

}  // namespace

std::string_view KeccakImplName(KeccakImpl impl) {
  switch (impl) {
    case KeccakImpl::kAVX2:
      return "avx2";
    case KeccakImpl::kAVX512:
      return "avx512";
    default:
      return "portable";
  }
}

// Asks the running CPU rather than the build flags, so one binary can use AVX-512 where the CPU
// has it and fall back to portable code elsewhere.
bool KeccakImplSupported(KeccakImpl impl) {
  switch (impl) {
    case KeccakImpl::kPortable:
      return true;
#if defined(__x86_64__)
    case KeccakImpl::kAVX2:
      return __builtin_cpu_supports("avx2");
    case KeccakImpl::kAVX512:
      return __builtin_cpu_supports("avx512f");
#endif
    default:
      return false;
  }
}

KeccakImpl BestKeccakImpl() {
  // A function-local static is initialized once, even when the first calls race, so the CPU probe
  // runs only once per process.
  static const KeccakImpl best = [] {
    for (KeccakImpl impl : {KeccakImpl::kAVX512, KeccakImpl::kAVX2})
      if (KeccakImplSupported(impl)) return impl;
    return KeccakImpl::kPortable;
  }();
  return best;
}

std::vector<KeccakImpl> SupportedKeccakImpls() {
  std::vector<KeccakImpl> out;
  for (KeccakImpl impl : {KeccakImpl::kPortable, KeccakImpl::kAVX2, KeccakImpl::kAVX512})
    if (KeccakImplSupported(impl)) out.push_back(impl);
  return out;
}

HeaderHasher::HeaderHasher(const primitives::BlockHeader& header, KeccakImpl impl)
    : impl_(KeccakImplSupported(impl) ? impl : KeccakImpl::kPortable), lanes_(lanesOf(impl_)) {
  const auto bytes = header.Serialize();
  // 96 bytes give 12 words, 0..11, so words 12..24 stay zero from absorbed_'s initializer until
  // the padding below.
  for (size_t i = 0; i < primitives::kBlockHeaderSize / 8; ++i) absorbed_[i] = loadLE64(bytes.data() + 8 * i);
  // The header's own nonce must not leak into the template, because hashLanes overwrites this word
  // per lane.
  absorbed_[kNonceWord] = 0;
  absorbed_[primitives::kBlockHeaderSize / 8] ^= kDomainPad;
  absorbed_[kRateWords - 1] ^= kFinalPad;
}

// The dispatch is repeated on every call; the hasher holds no per-call state, so concurrent calls
// share only read-only absorbed_.
void HeaderHasher::HashWords(uint64_t start, uint64_t* words) const { hashFn(impl_)(absorbed_.data(), start, words); }

void HeaderHasher::Hash(uint64_t start, util::Hash* out) const {
  uint64_t words[4 * kMaxLanes];
  HashWords(start, words);
  // Splits each word into little-endian bytes. For example, word k = 0x0807060504030201 of lane j
  // fills out[j][8k..8k+7] with 01..08.
  for (size_t j = 0; j < lanes_; ++j)
    for (size_t k = 0; k < 4; ++k)
      for (size_t b = 0; b < 8; ++b) out[j][8 * k + b] = static_cast<uint8_t>(words[k * lanes_ + j] >> (8 * b));
}

bool SearchNonces(primitives::BlockHeader& header, const std::atomic<bool>& cancel,
                  const std::function<void(uint64_t nonce)>& progress, const std::function<bool()>& stale,
                  KeccakImpl impl) {
  using Clock = std::chrono::steady_clock;
  // Clock reads are amortized: the clock is read once every 64 batches, which is 512 nonces with 8
  // lanes.
  constexpr uint64_t kClockEvery = 64;  // batches between clock readings
  constexpr auto kStaleEvery = std::chrono::milliseconds(100);
  // Often enough that a one-second hash-rate tick sees a steady count.
  constexpr auto kReportEvery = std::chrono::milliseconds(50);

  const HeaderHasher hasher(header, impl);
  const size_t lanes = hasher.Lanes();
  const uint64_t step = lanes;

  // A hash can only meet the target when its first word, read big-endian,
  // is at most the target's; the exact test runs only for those.
  const consensus::BigInt target = consensus::CompactToBig(header.Bits);
  // A negative target (possible when the compact encoding sets its sign bit) can never be met, so
  // the loop hashes without ever testing a lane.
  const bool possible = target >= 0;
  uint64_t targetTop = UINT64_MAX;
  if (possible) {
    // The top 64 bits of a 256-bit target. A target too large for 64 bits leaves targetTop at
    // UINT64_MAX, which lets every lane through to the exact test.
    const consensus::BigInt top = target >> 192;
    // get_ui returns unsigned long, which must hold all 64 bits.
    static_assert(sizeof(unsigned long) == 8);
    if (mpz_sizeinbase(top.get_mpz_t(), 2) <= 64) targetTop = top.get_ui();
  }

  Clock::time_point lastReport = Clock::now(), lastStale = lastReport;
  uint64_t words[4 * HeaderHasher::kMaxLanes];
  uint64_t batches = 0;
  for (uint64_t start = 0;;) {
    // Checked before each batch, so a cancel takes effect within one HashWords call. header.Nonce
    // then reports the first nonce not yet hashed.
    if (cancel.load(std::memory_order_relaxed)) {
      header.Nonce = start;
      return false;
    }
    hasher.HashWords(start, words);
    for (size_t j = 0; possible && j < lanes; ++j) {
      // words[j] is word 0 of lane j, and it is stored little-endian. Byte-swapping it yields the
      // hash's first 8 bytes read big-endian, which can be compared directly with targetTop.
      if (__builtin_bswap64(words[j]) > targetTop) continue;
      header.Nonce = start + j;
      if (consensus::HashMeetsDifficulty(header.Bits, header.Hash())) return true;
    }
    start += step;
    // 2^64 is a multiple of 1, 4 and 8, so `start` returns exactly to 0 after the last batch, once
    // every nonce has been tried.
    if (start == 0) {
      header.Nonce = 0;
      return false;
    }
    // The clock, progress and stale checks run only once every kClockEvery batches.
    if (++batches % kClockEvery != 0) continue;
    const Clock::time_point now = Clock::now();
    if (progress && now - lastReport >= kReportEvery) {
      progress(start);
      lastReport = now;
    }
    if (stale && now - lastStale >= kStaleEvery) {
      lastStale = now;
      if (stale()) {
        header.Nonce = start;
        return false;
      }
    }
  }
}

}  // namespace qvan::mining
