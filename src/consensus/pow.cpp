/*
 * Converts compact "bits" targets, checks hashes against them, and computes work, LWMA difficulty,
 * median time past and the nonce search, using GMP integers. prepareTarget expands bits once into
 * a 32-byte big-endian array or a trivial verdict. This lets meets compare each hash byte-wise, so
 * MineBlock does no big-integer work per nonce. NextRequiredBitsLWMA adds targets as BigInt and
 * solvetimes as 128-bit integers, and fromI128 joins the two.
 */
#include "consensus/pow.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace qvan::consensus {

namespace {

// A target prepared for byte-wise comparison with hashes.
struct PreparedTarget {
  // kNone is a negative target that no hash meets, kAll is a target of more than 256 bits that
  // every hash meets, and kCompare is the ordinary case.
  enum class Kind { kNone, kAll, kCompare } kind = Kind::kNone;
  util::Hash bytes{};  // big-endian, for kCompare
};

PreparedTarget prepareTarget(uint32_t bits) {
  const BigInt target = CompactToBig(bits);
  PreparedTarget t;
  if (target < 0) return t;  // no hash is negative
  if (mpz_sizeinbase(target.get_mpz_t(), 2) > 256) {
    t.kind = PreparedTarget::Kind::kAll;
    return t;
  }
  t.kind = PreparedTarget::Kind::kCompare;
  size_t n = 0;
  uint8_t buf[32];
  mpz_export(buf, &n, 1, 1, 1, 0, target.get_mpz_t());
  // mpz_export writes only the significant bytes (n ≤ 32). Copying them to the end right-aligns
  // them, and the zero-initialized leading bytes pad the value to 32 big-endian bytes.
  std::copy(buf, buf + n, t.bytes.end() - static_cast<std::ptrdiff_t>(n));
  return t;
}

bool meets(const PreparedTarget& t, const util::Hash& hash) {
  switch (t.kind) {
    case PreparedTarget::Kind::kNone: return false;
    case PreparedTarget::Kind::kAll: return true;
    // Both sides are 32 big-endian bytes, so lexicographic comparison orders them as numbers.
    case PreparedTarget::Kind::kCompare: return hash <= t.bytes;
  }
  return false;
}

BigInt fromI128(__int128 v) {
  const bool neg = v < 0;
  // The value is negated in unsigned arithmetic, which cannot overflow even for the most negative
  // value. The magnitude is then loaded as two 64-bit halves, because the BigInt constructor takes
  // an unsigned long.
  const unsigned __int128 mag = neg ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
  BigInt out = BigInt(static_cast<unsigned long>(mag >> 64)) << 64;
  out += static_cast<unsigned long>(static_cast<uint64_t>(mag));
  return neg ? BigInt(-out) : out;
}

}  // namespace

BigInt CompactToBig(uint32_t bits) {
  const uint32_t mantissa = bits & 0x007fffff;
  const bool negative = (bits & 0x00800000) != 0;
  const unsigned exponent = bits >> 24;
  BigInt v;
  // With an exponent of 3 or less, low mantissa bytes are shifted out. For example, 0x02123456
  // gives 0x123456 >> 8 = 0x1234.
  if (exponent <= 3) {
    v = mantissa >> (8 * (3 - exponent));
  } else {
    v = mantissa;
    v <<= 8 * (exponent - 3);
  }
  // A sign bit with a zero mantissa still yields 0.
  if (negative && mantissa != 0) v = -v;
  return v;
}

uint32_t BigToCompact(const BigInt& target) {
  if (target == 0) return 0;
  const BigInt mag = abs(target);
  uint32_t size = static_cast<uint32_t>((mpz_sizeinbase(mag.get_mpz_t(), 2) + 7) / 8);
  uint32_t mantissa;
  if (size <= 3) {
    mantissa = static_cast<uint32_t>(mag.get_ui()) << (8 * (3 - size));
  } else {
    mantissa = static_cast<uint32_t>(BigInt(mag >> (8 * (size - 3))).get_ui());
  }
  // If bit 23 were set, it would read as the sign, so one byte moves into the exponent. Example:
  // 0x80 has size 1 and mantissa 0x800000, which becomes 0x8000 with size 2, i.e. 0x02008000, and
  // CompactToBig maps that back to 0x80.
  if (mantissa & 0x00800000) {
    mantissa >>= 8;
    ++size;
  }
  uint32_t compact = size << 24 | mantissa;
  if (target < 0) compact |= 0x00800000;
  return compact;
}

util::Hash QVANHash(const primitives::BlockHeader& header) { return header.Hash(); }

bool HashMeetsDifficulty(uint32_t bits, const util::Hash& hash) { return meets(prepareTarget(bits), hash); }

BigInt compactWork(uint32_t bits) {
  const BigInt target = CompactToBig(bits);
  if (target <= 0) return 0;
  // The +1 keeps the divisor positive, and the largest 256-bit target (2^256 − 1) gives work
  // exactly 1.
  return BigInt(BigInt(1) << 256) / (target + 1);
}

uint32_t NextRequiredBitsLWMA(std::span<const primitives::BlockHeader> window, int64_t blockTime,
                              uint32_t powLimitBits) {
  // 61 headers are needed because each of the 60 solvetimes is a difference from the header before
  // it.
  if (window.size() < LWMAWindow + 1 || blockTime <= 0) return powLimitBits;
  const auto w = window.last(LWMAWindow + 1);
  // 128-bit arithmetic: equal to the 64-bit sums for every sane block time
  // and timestamp, and free of overflow for the rest.
  const __int128 t = blockTime;
  BigInt sumTarget = 0;
  __int128 sumWeighted = 0;
  for (int i = 1; i <= LWMAWindow; ++i) {
    sumTarget += CompactToBig(w[i].Bits);
    __int128 solvetime = __int128{w[i].Timestamp} - w[i - 1].Timestamp;
    // For example, with T = 600 each solvetime is held between −3000 and 3600 seconds.
    solvetime = std::clamp<__int128>(solvetime, LWMASolvetimeLowMult * t, LWMASolvetimeHighMult * t);
    // Weight i grows toward the newest block, so the newest solvetime counts 60 times as much as
    // the oldest.
    sumWeighted += i * solvetime;
  }
  // k is the weighted sum if every solvetime were exactly T: 60·61/2·T = 1830·T.
  const __int128 k = __int128{LWMAWindow} * (LWMAWindow + 1) / 2 * t;
  // The floor at k/4 keeps the next target at no less than about a quarter of the average target.
  sumWeighted = std::max(sumWeighted, k / 4);
  const BigInt avg = sumTarget / LWMAWindow;
  // Multiplying before dividing keeps precision. Blocks that averaged 2T apart give sumWeighted =
  // 2k, which doubles the average target.
  BigInt next = avg * fromI128(sumWeighted) / fromI128(k);
  if (next <= 0) return powLimitBits;
  const BigInt limit = CompactToBig(powLimitBits);
  if (next > limit) next = limit;
  return BigToCompact(next);
}

int64_t CalcMedianTimePast(std::span<const primitives::BlockHeader> headers) {
  if (headers.empty()) return 0;
  const auto last = headers.last(std::min<size_t>(headers.size(), 11));
  std::vector<int64_t> times;
  times.reserve(last.size());
  for (const auto& h : last) times.push_back(h.Timestamp);
  std::sort(times.begin(), times.end());
  // With an even count the upper middle is taken; for 4 sorted timestamps that is index 2.
  return times[times.size() / 2];
}

bool MineBlock(const std::atomic<bool>& cancel, primitives::BlockHeader& header,
               const std::function<void(uint64_t nonce)>& progress) {
  using Clock = std::chrono::steady_clock;
  const PreparedTarget target = prepareTarget(header.Bits);
  // The search always starts from nonce 0, whatever nonce the header held.
  header.Nonce = 0;
  Clock::time_point lastReport = Clock::now();
  for (;;) {
    if (cancel.load(std::memory_order_acquire)) return false;
    if (meets(target, QVANHash(header))) return true;
    ++header.Nonce;
    if (progress) {
      const Clock::time_point now = Clock::now();
      // The clock is read only when a progress callback was given.
      if (now - lastReport > std::chrono::seconds(1)) {
        progress(header.Nonce);
        lastReport = now;
      }
    }
    // The nonce has wrapped back to 0, which was the first value tried, so every nonce has been
    // checked.
    if (header.Nonce == 0) return false;
  }
}

}  // namespace qvan::consensus
