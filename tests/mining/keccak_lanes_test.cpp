#include "mining/keccak_lanes.h"

#include <gtest/gtest.h>

#include <random>

#include "consensus/pow.h"
#include "crypto/hash.h"

namespace qvan::mining {
namespace {

using primitives::BlockHeader;

BlockHeader randomHeader(std::mt19937_64& rng) {
  BlockHeader h;
  h.Version = static_cast<uint32_t>(rng());
  for (auto& b : h.PreviousHash) b = static_cast<uint8_t>(rng());
  for (auto& b : h.MerkleRoot) b = static_cast<uint8_t>(rng());
  h.Timestamp = static_cast<int64_t>(rng());
  h.Bits = static_cast<uint32_t>(rng());
  h.Height = rng();
  return h;
}

// The reference: two one-shot SHA3-256 calls of the crypto library.
util::Hash reference(BlockHeader h, uint64_t nonce) {
  h.Nonce = nonce;
  const auto bytes = h.Serialize();
  return crypto::SHA3256(crypto::SHA3256(bytes));
}

TEST(KeccakLanes, EveryLaneMatchesSHA3) {
  std::mt19937_64 rng(7);
  const std::vector<KeccakImpl> impls = SupportedKeccakImpls();
  ASSERT_EQ(impls.front(), KeccakImpl::kPortable);
  for (KeccakImpl impl : impls) {
    for (int round = 0; round < 20; ++round) {
      const BlockHeader h = randomHeader(rng);
      const HeaderHasher hasher(h, impl);
      ASSERT_EQ(hasher.Impl(), impl);
      // Random starts, and starts whose lanes wrap past the top of the
      // nonce space.
      const uint64_t start = round % 4 == 0 ? UINT64_MAX - 2 : rng();
      util::Hash got[HeaderHasher::kMaxLanes];
      hasher.Hash(start, got);
      for (size_t j = 0; j < hasher.Lanes(); ++j)
        EXPECT_EQ(util::Hex(got[j]), util::Hex(reference(h, start + j)))
            << KeccakImplName(impl) << " lane " << j << " round " << round;
    }
  }
}

TEST(KeccakLanes, ImplementationsAndWidths) {
  const struct {
    KeccakImpl impl;
    const char* name;
    size_t lanes;
  } cases[] = {{KeccakImpl::kPortable, "portable", 1}, {KeccakImpl::kAVX2, "avx2", 4}, {KeccakImpl::kAVX512, "avx512", 8}};
  for (const auto& c : cases) {
    EXPECT_EQ(KeccakImplName(c.impl), c.name);
    if (!KeccakImplSupported(c.impl)) continue;
    EXPECT_EQ(HeaderHasher(BlockHeader{}, c.impl).Lanes(), c.lanes) << c.name;
  }
  EXPECT_TRUE(KeccakImplSupported(BestKeccakImpl()));
  EXPECT_EQ(SupportedKeccakImpls().back(), BestKeccakImpl());
}

// The search finds the same nonce as the plain one-nonce-at-a-time search,
// with every implementation.
TEST(KeccakLanes, SearchAgreesWithMineBlock) {
  std::mt19937_64 rng(11);
  for (KeccakImpl impl : SupportedKeccakImpls()) {
    for (uint32_t bits : {0x207fffffu, 0x2000ffffu, 0x1f7fffffu}) {
      BlockHeader h = randomHeader(rng);
      h.Bits = bits;
      BlockHeader want = h;
      std::atomic<bool> cancel{false};
      ASSERT_TRUE(consensus::MineBlock(cancel, want));
      BlockHeader got = h;
      ASSERT_TRUE(SearchNonces(got, cancel, {}, {}, impl));
      EXPECT_EQ(got.Nonce, want.Nonce) << KeccakImplName(impl) << " bits " << std::hex << bits;
    }
  }
}

TEST(KeccakLanes, SearchStops) {
  BlockHeader h;
  h.Bits = 0x03000001;  // a target of 1: never met
  std::atomic<bool> cancel{true};
  EXPECT_FALSE(SearchNonces(h, cancel));
  EXPECT_EQ(h.Nonce, 0u) << "cancelled before the first batch";

  // A stale template ends the search at the next poll; the nonce counts the
  // hashes done.
  cancel = false;
  int polls = 0;
  EXPECT_FALSE(SearchNonces(h, cancel, {}, [&] { return ++polls == 2; }));
  EXPECT_EQ(polls, 2);
  EXPECT_GT(h.Nonce, 0u);

  // A negative target is met by no hash.
  h.Bits = 0x04923456;
  EXPECT_FALSE(SearchNonces(h, cancel, {}, [] { return true; }));
}

}  // namespace
}  // namespace qvan::mining
