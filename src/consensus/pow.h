// Proof of work: compact targets ("bits"), the proof-of-work hash and its
// comparison with a target, the work a target represents, the linearly
// weighted moving-average difficulty rule, the median time past and the
// brute-force nonce search.
//
// None of these reads the chain or the network parameters: callers pass
// the values (bits, block time, limits). All are pure and safe from any
// thread; MineBlock only touches the header it is given.
#pragma once

#include <gmpxx.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>

#include "primitives/block.h"
#include "util/bytes.h"

namespace qvan::consensus {

// Arbitrary-precision signed integer for targets and work.
using BigInt = mpz_class;

// Number of blocks averaged by the difficulty rule.
inline constexpr int LWMAWindow = 60;
// Solvetimes are clamped to [LWMASolvetimeLowMult * T, LWMASolvetimeHighMult * T].
inline constexpr int64_t LWMASolvetimeLowMult = -5;
inline constexpr int64_t LWMASolvetimeHighMult = 6;
// The reference target of the difficulty ratio shown by RPC; no rule uses it.
inline constexpr uint32_t InitialBits = 0x207fffff;

// mantissa * 256^(exponent - 3) with the mantissa in the low 23 bits, the
// exponent in the top byte and bit 23 the sign (a negative result only when
// the mantissa is non-zero).
BigInt CompactToBig(uint32_t bits);

// The inverse of CompactToBig keeping the 3 most significant bytes; 0 for 0.
// Exponents above 255 (targets of 256^255 and more) are not representable
// and wrap; no caller produces them.
uint32_t BigToCompact(const BigInt& target);

// DoubleSHA3256 of the 96-byte header encoding; the block hash.
util::Hash QVANHash(const primitives::BlockHeader& header);

// True when `hash`, read as a big-endian unsigned number, is at most
// CompactToBig(bits). A negative target is met by no hash.
bool HashMeetsDifficulty(uint32_t bits, const util::Hash& hash);

// floor(2^256 / (target + 1)) for the target of `bits`; 0 when the target
// is 0 or negative.
BigInt compactWork(uint32_t bits);

// The bits the next block needs after `window` (oldest first): the average
// target of the last 60 blocks scaled by their linearly weighted solvetimes
// against `blockTime`, clamped to the limit. powLimitBits for fewer than 61
// headers, a blockTime of 0 or less, or a non-positive result.
uint32_t NextRequiredBitsLWMA(std::span<const primitives::BlockHeader> window, int64_t blockTime,
                              uint32_t powLimitBits);

// Median of the timestamps of the last 11 headers (fewer when the list is
// shorter), the upper middle value for an even count; 0 for no headers.
int64_t CalcMedianTimePast(std::span<const primitives::BlockHeader> headers);

// Searches nonces from 0 upwards for a header hash that meets header.Bits.
// Returns true with the winning nonce left in `header`; false when `cancel`
// becomes true (checked before every attempt) or every nonce was tried.
// `progress`, when given, is called with the current nonce at most once per
// second from the calling thread.
bool MineBlock(const std::atomic<bool>& cancel, primitives::BlockHeader& header,
               const std::function<void(uint64_t nonce)>& progress = {});

}  // namespace qvan::consensus
