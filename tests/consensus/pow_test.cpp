#include "consensus/pow.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "testutil/testutil.h"

namespace qvan::consensus {
namespace {

using primitives::BlockHeader;

BigInt big(const char* hex) { return BigInt(hex, 16); }

util::Hash hashOf(std::string_view hex) { return *util::ParseHexArray<32>(hex); }

TEST(Compact, RoundTripsAndKnownValues) {
  struct Case {
    uint32_t bits;
    BigInt target;
    uint32_t back;  // BigToCompact(target)
  } cases[] = {
      {0x1d00ffff, BigInt(0xffff) << (8 * 26), 0x1d00ffff},
      {0x207fffff, BigInt(0x7fffff) << (8 * 29), 0x207fffff},
      {0x1e0ffff0, BigInt(0x0ffff0) << (8 * 27), 0x1e0ffff0},
      {0x03123456, 0x123456, 0x03123456},
      {0x02123456, 0x1234, 0x02123400},
      {0x01123456, 0x12, 0x01120000},
      {0x00123456, 0, 0},
      {0x04123456, 0x12345600, 0x04123456},
      {0x05009234, 0x92340000, 0x05009234},
      {0x01003456, 0, 0},
      {0x00800000, 0, 0},               // sign flag with zero mantissa: zero
      {0x04923456, -0x12345600, 0x04923456},  // sign flag: negative
      {0x01fedcba, -0x7e, 0x01fe0000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompactToBig(c.bits), c.target) << std::hex << c.bits;
    EXPECT_EQ(BigToCompact(c.target), c.back) << std::hex << c.bits;
  }
  // The mantissa would have bit 23 set, so it moves one byte down.
  EXPECT_EQ(BigToCompact(0x80), 0x02008000u);
  EXPECT_EQ(BigToCompact(big("800000")), 0x04008000u);
  EXPECT_EQ(BigToCompact(0), 0u);
  // Only the three most significant bytes are kept.
  EXPECT_EQ(BigToCompact(big("123456789a")), 0x05123456u);
}

TEST(Compact, HashMeetsDifficulty) {
  const uint32_t easiest = 0x207fffff;  // 0x7fffff followed by 29 zero bytes
  struct Case {
    const char* name;
    uint32_t bits;
    const char* hash;
    bool want;
  } cases[] = {
      {"equal to the target", 0x1d00ffff, "00000000ffff0000000000000000000000000000000000000000000000000000", true},
      {"one above the target", 0x1d00ffff, "00000000ffff0000000000000000000000000000000000000000000000000001", false},
      // Read big-endian: first byte 0x00 makes it small. Reversed it would be huge.
      {"first byte most significant", easiest, "00000000000000000000000000000000000000000000000000000000000000ff", true},
      {"byte-reversed reading would pass", easiest, "ff00000000000000000000000000000000000000000000000000000000000000",
       false},
      {"zero hash meets target zero", 0x00800000, "0000000000000000000000000000000000000000000000000000000000000000",
       true},
      {"negative target is met by none", 0x04923456, "0000000000000000000000000000000000000000000000000000000000000000",
       false},
      {"target above 2^256 is met by all", 0x22010000, "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(HashMeetsDifficulty(c.bits, hashOf(c.hash)), c.want) << c.name;
}

TEST(Compact, Work) {
  EXPECT_EQ(compactWork(0x1d00ffff), BigInt(4295032833u));
  EXPECT_EQ(compactWork(0x1e0ffff0), BigInt(1048592));
  EXPECT_EQ(compactWork(0x207fffff), BigInt(2));
  EXPECT_EQ(compactWork(0), BigInt(0));
  EXPECT_EQ(compactWork(0x04923456), BigInt(0));  // negative target
  EXPECT_EQ(compactWork(0x01010000), BigInt(1) << 255);  // target 1
}

// A window of `n` headers spaced `spacing` seconds apart, all with `bits`.
std::vector<BlockHeader> window(size_t n, int64_t spacing, uint32_t bits) {
  std::vector<BlockHeader> w(n);
  for (size_t i = 0; i < n; ++i) {
    w[i].Height = i;
    w[i].Timestamp = 1'000'000 + static_cast<int64_t>(i) * spacing;
    w[i].Bits = bits;
  }
  return w;
}

TEST(Lwma, WindowAndLimits) {
  const uint32_t limit = 0x1e0ffff0;
  const uint32_t bits = 0x1d00ffff;
  const int64_t t = 120;
  EXPECT_EQ(NextRequiredBitsLWMA(window(60, t, bits), t, limit), limit) << "60 headers";
  EXPECT_EQ(NextRequiredBitsLWMA({}, t, limit), limit) << "empty";
  EXPECT_EQ(NextRequiredBitsLWMA(window(61, t, bits), 0, limit), limit) << "block time 0";
  EXPECT_EQ(NextRequiredBitsLWMA(window(61, t, bits), -1, limit), limit) << "negative block time";
  // On-target solvetimes keep the difficulty; only the last 61 headers count.
  EXPECT_EQ(NextRequiredBitsLWMA(window(61, t, bits), t, limit), bits);
  auto longer = window(100, t, bits);
  for (size_t i = 0; i < 39; ++i) longer[i].Bits = limit;
  EXPECT_EQ(NextRequiredBitsLWMA(longer, t, limit), bits);
}

TEST(Lwma, SolvetimeClampsAndFloor) {
  const uint32_t limit = 0x207fffff;
  const uint32_t bits = 0x1d00ffff;
  const int64_t t = 120;
  const BigInt avg = CompactToBig(bits);
  // Slow blocks clamp at 6T: six times the average target.
  EXPECT_EQ(NextRequiredBitsLWMA(window(61, 10 * t, bits), t, limit), BigToCompact(avg * 6));
  // ... but never above the limit.
  EXPECT_EQ(NextRequiredBitsLWMA(window(61, 10 * t, 0x1f7fffff), t, 0x1f7fffff), 0x1f7fffffu);
  // Timestamps running backwards: the weighted sum is raised to k/4.
  EXPECT_EQ(NextRequiredBitsLWMA(window(61, -t, bits), t, limit), BigToCompact(avg * 54900 / 219600));
  // Twice as fast: half the target.
  EXPECT_EQ(NextRequiredBitsLWMA(window(61, t / 2, bits), t, limit), BigToCompact(avg / 2));
}

TEST(Lwma, WeightsRecentBlocksMore) {
  const uint32_t bits = 0x1d00ffff, limit = 0x207fffff;
  const int64_t t = 120;
  // One slow block (6T) among on-target ones: newest weighs 60, oldest 1.
  auto newestSlow = window(61, t, bits);
  newestSlow[60].Timestamp += 5 * t;
  auto oldestSlow = window(61, t, bits);
  for (size_t i = 1; i < 61; ++i) oldestSlow[i].Timestamp += 5 * t;
  const BigInt avg = CompactToBig(bits);
  EXPECT_EQ(NextRequiredBitsLWMA(newestSlow, t, limit), BigToCompact(avg * (219600 + 60 * 5 * t) / 219600));
  EXPECT_EQ(NextRequiredBitsLWMA(oldestSlow, t, limit), BigToCompact(avg * (219600 + 1 * 5 * t) / 219600));
  // Mixed bits: the plain average of the 60 targets is used.
  auto mixed = window(61, t, bits);
  for (size_t i = 1; i < 61; i += 2) mixed[i].Bits = 0x1c00ffff;
  const BigInt mixedAvg = (CompactToBig(0x1d00ffff) * 30 + CompactToBig(0x1c00ffff) * 30) / 60;
  EXPECT_EQ(NextRequiredBitsLWMA(mixed, t, limit), BigToCompact(mixedAvg));
}

TEST(Lwma, ExtremeTimestampsDoNotOverflow) {
  auto w = window(61, 120, 0x1d00ffff);
  w[59].Timestamp = INT64_MIN;
  w[60].Timestamp = INT64_MAX;
  const uint32_t got = NextRequiredBitsLWMA(w, 120, 0x207fffff);
  EXPECT_NE(got, 0u);
  EXPECT_LE(CompactToBig(got), CompactToBig(0x207fffff));
}

TEST(MedianTimePast, Cases) {
  auto at = [](std::vector<int64_t> times) {
    std::vector<BlockHeader> hs(times.size());
    for (size_t i = 0; i < times.size(); ++i) hs[i].Timestamp = times[i];
    return CalcMedianTimePast(hs);
  };
  EXPECT_EQ(at({}), 0);
  EXPECT_EQ(at({42}), 42);
  EXPECT_EQ(at({1, 2, 3, 4}), 3);  // even count: upper middle
  EXPECT_EQ(at({5, 1, 3}), 3);     // sorted first
  // Only the last 11 count: the first two (huge) are ignored.
  EXPECT_EQ(at({1000, 1000, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}), 6);
}

TEST(Mine, FindsANonceThatMeetsTheTarget) {
  BlockHeader h;
  h.Version = 1;
  h.Timestamp = 1745452800;
  h.Bits = 0x207fffff;  // about one hash in two meets it
  h.Nonce = 12345;      // the search starts from 0 whatever is set
  std::atomic<bool> cancel{false};
  ASSERT_TRUE(MineBlock(cancel, h));
  EXPECT_TRUE(HashMeetsDifficulty(h.Bits, QVANHash(h)));
  for (uint64_t n = 0; n < h.Nonce; ++n) {
    BlockHeader earlier = h;
    earlier.Nonce = n;
    EXPECT_FALSE(HashMeetsDifficulty(h.Bits, QVANHash(earlier))) << "nonce " << n << " won first";
  }
  EXPECT_EQ(QVANHash(h), h.Hash());
}

TEST(Mine, CancelledBeforeTheFirstAttempt) {
  BlockHeader h;
  h.Bits = 0x207fffff;
  std::atomic<bool> cancel{true};
  EXPECT_FALSE(MineBlock(cancel, h));
  EXPECT_EQ(h.Nonce, 0u);
}

TEST(MineConcurrent, CancelStopsAnImpossibleSearchAndReportsProgress) {
  BlockHeader h;
  h.Bits = 0x04923456;  // negative target: nothing meets it
  std::atomic<bool> cancel{false};
  std::atomic<int> reports{0};
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(2300));
    cancel.store(true);
  });
  uint64_t lastNonce = 0;
  const bool found = MineBlock(cancel, h, [&](uint64_t nonce) {
    EXPECT_GT(nonce, lastNonce);
    lastNonce = nonce;
    reports.fetch_add(1);
  });
  stopper.join();
  EXPECT_FALSE(found);
  // At most one report per second; the exact count depends on scheduling.
  EXPECT_GE(reports.load(), 1);
  EXPECT_LE(reports.load(), 2);
  EXPECT_GE(h.Nonce, lastNonce);
}

}  // namespace
}  // namespace qvan::consensus
