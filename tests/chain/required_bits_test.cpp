#include <gtest/gtest.h>

#include <ctime>

#include "consensus_fixtures.h"

namespace qvan::chain {
namespace {

using namespace fixtures;
using primitives::BlockHeader;

// Blocks a minute apart: from height 61 on the moving average asks for
// twice the work of the easiest target (bits 0x203fffff).
constexpr uint32_t kLWMABits = 0x203fffff;
constexpr uint32_t kLimit = 0x207fffff;

ChainParams RecentTestNet() {
  ChainParams p = TestNetParams();
  p.GenesisTimestamp = static_cast<int64_t>(std::time(nullptr)) - 60 * 60 - 100;  // height 60 is 100 s old
  return p;
}

class RequiredBitsTest : public GenChainTest {
 protected:
  RequiredBitsTest() : GenChainTest(RecentTestNet()) {}

  // Single-threaded tests call the lock-holding operations directly.
  Result<std::vector<BlockHeader>> Window(const BlockHeader* end, int count) NO_THREAD_SAFETY_ANALYSIS {
    return bc->fetchPrevHeaderWindow(end, count);
  }
  Result<uint32_t> Expected(uint64_t height, const BlockHeader* prev, int64_t ts) NO_THREAD_SAFETY_ANALYSIS {
    return bc->calcExpectedBits(height, prev, ts);
  }
};

TEST_F(RequiredBitsTest, HeaderWindow) {
  const auto chain = Grow(5, {.txs = 0});
  const BlockHeader& h5 = chain.back().Header;
  struct Case {
    const BlockHeader* end;
    int count;
    std::vector<uint64_t> heights;
  };
  const std::vector<Case> cases = {
      {&h5, 61, {0, 1, 2, 3, 4, 5}}, {&h5, 3, {3, 4, 5}}, {&h5, 1, {5}}, {&h5, 0, {}}, {nullptr, 5, {}},
  };
  for (const Case& c : cases) {
    auto w = Window(c.end, c.count);
    ASSERT_TRUE(w.ok()) << w.error().message();
    std::vector<uint64_t> heights;
    for (const auto& h : *w) heights.push_back(h.Height);
    EXPECT_EQ(heights, c.heights) << "count " << c.count;
  }

  BlockHeader stray = h5;
  stray.PreviousHash[0] ^= 1;
  auto w = Window(&stray, 2);
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(w.error().Is(storage::ErrNotFound));
  EXPECT_EQ(w.error().message().substr(0, 40), "walk prev from height 5: get block heade");
}

TEST_F(RequiredBitsTest, ExpectedBits) {
  const auto chain = Grow(60, {.txs = 0, .spacing = 60});
  const BlockHeader& h60 = chain.back().Header;
  const BlockHeader& h29 = chain[28].Header;
  struct Case {
    const char* name;
    uint64_t height;
    const BlockHeader* prev;
    int64_t timestamp;
    uint32_t want;
  };
  const std::vector<Case> cases = {
      {"genesis", 0, nullptr, 0, params->GenesisBits},
      {"height 30, quick", 30, &h29, h29.Timestamp + 1, kLimit},
      {"height 30, late", 30, &h29, h29.Timestamp + 10000, kLimit},
      {"height 61, 240 s after parent", 61, &h60, h60.Timestamp + 240, kLWMABits},
      {"height 61, 241 s after parent", 61, &h60, h60.Timestamp + 241, kLimit},
  };
  for (const Case& c : cases) {
    auto bits = Expected(c.height, c.prev, c.timestamp);
    ASSERT_TRUE(bits.ok()) << c.name;
    EXPECT_EQ(*bits, c.want) << c.name;
  }

  // Block processing holds a block to exactly those bits.
  const Block late = gen.Next(Tip(), {.txs = 0, .spacing = 241, .bits = kLWMABits});
  EXPECT_EQ(bc->ProcessBlock(late).message(), "block bits 203fffff does not match expected 207fffff at height 61");
  Grow(1, {.txs = 0, .spacing = 240});
  EXPECT_EQ(bc->BestHeader().Bits, kLWMABits);
}

TEST_F(RequiredBitsTest, NextBitsOnTheTip) {
  Grow(59, {.txs = 0, .spacing = 60});
  EXPECT_EQ(*bc->CalcNextBits(), kLimit) << "tip at height 59";
  Grow(1, {.txs = 0, .spacing = 60});
  EXPECT_EQ(*bc->CalcNextBits(), kLWMABits) << "tip at height 60, 100 s old";
}

// On testnet's own genesis time every generated tip is long past: the next
// block may use the easiest target whatever the average says.
class StaleTipTest : public GenChainTest {};

TEST_F(StaleTipTest, NextBitsAfterAStaleTip) {
  Grow(60, {.txs = 0, .spacing = 60});
  EXPECT_EQ(*bc->CalcNextBits(), kLimit);
}

// Regtest: quick blocks never raise the difficulty and late blocks are no
// exception either: every block after genesis carries the easiest target.
ChainParams RecentRegTest() {
  ChainParams p = RegTestParams();
  p.GenesisTimestamp = static_cast<int64_t>(std::time(nullptr)) - 70 * 60;
  return p;
}

class RegTestBitsTest : public GenChainTest {
 protected:
  RegTestBitsTest() : GenChainTest(RecentRegTest()) {}
  Result<uint32_t> Expected(uint64_t height, const BlockHeader* prev, int64_t ts) NO_THREAD_SAFETY_ANALYSIS {
    return bc->calcExpectedBits(height, prev, ts);
  }
};

TEST_F(RegTestBitsTest, EveryBlockCarriesTheLimit) {
  const auto chain = Grow(70, {.txs = 0, .spacing = 60});
  EXPECT_EQ(bc->BestHeader().Bits, kLimit);
  EXPECT_EQ(*bc->CalcNextBits(), kLimit);
  const BlockHeader& h70 = chain.back().Header;
  for (int64_t after : {1, 240, 241, 100000}) EXPECT_EQ(*Expected(71, &h70, h70.Timestamp + after), kLimit) << after;
  EXPECT_EQ(*Expected(0, nullptr, 0), params->GenesisBits);
  // A harder block than required is refused like on any network.
  const Block hard = gen.Next(Tip(), {.txs = 0, .spacing = 60, .bits = kLWMABits});
  EXPECT_EQ(bc->ProcessBlock(hard).message(), "block bits 203fffff does not match expected 207fffff at height 71");
}

}  // namespace
}  // namespace qvan::chain
