// The GPU library on whatever OpenCL device the machine has (PoCL's CPU
// device in CI), checked against the node's own hash.
#include "qvan_gpu.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <random>

#include "crypto/hash.h"
#include "testutil/testutil.h"

namespace qvan::gpu {
namespace {

using Header = std::array<uint8_t, 96>;
using Target = std::array<uint8_t, 32>;
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

util::Hash HashAt(Header h, uint64_t nonce) {
  for (int i = 0; i < 8; ++i) h[80 + i] = static_cast<uint8_t>(nonce >> (8 * i));
  return crypto::DoubleSHA3256(h);
}

bool Meets(const util::Hash& hash, const Target& target) { return std::memcmp(hash.data(), target.data(), 32) <= 0; }

// The lowest nonce of [start, start + count - 1] (ending at 2^64 - 1) that
// meets the target, by the node's own hash.
std::optional<uint64_t> CpuSearch(const Header& h, const Target& t, uint64_t start, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) {
    if (Meets(HashAt(h, start + i), t)) return start + i;
    if (start + i == kMax) break;
  }
  return std::nullopt;
}

// A target whose first `zeroBytes` bytes are 0 and whose others are 0xff.
Target Easy(int zeroBytes) {
  Target t;
  t.fill(0xff);
  for (int i = 0; i < zeroBytes; ++i) t[i] = 0;
  return t;
}

Header FixedHeader() {
  Header h;
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(i * 7 + 3);
  return h;
}

struct Outcome {
  int rc = -1;
  std::optional<uint64_t> nonce;
};

constexpr uint64_t kUntouched = 0xdeadbeefcafef00d;

Outcome Mine(const Header& h, const Target& t, uint64_t start, uint64_t count) {
  uint64_t nonce = kUntouched;
  int flag = -1;
  Outcome o;
  o.rc = qvan_gpu_mine(h.data(), t.data(), start, count, &nonce, &flag);
  EXPECT_TRUE(o.rc != 0 || flag == 0 || flag == 1) << flag;
  if (o.rc == 0 && flag == 1) o.nonce = nonce;
  if (o.rc == 0 && flag == 0) {
    EXPECT_EQ(nonce, kUntouched);  // left alone without a hit
  }
  return o;
}

class GpuLibrary : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { initRc = qvan_gpu_init(); }
  static void TearDownTestSuite() { qvan_gpu_shutdown(); }
  void SetUp() override {
    if (initRc == QVAN_GPU_ERR_NO_PLATFORM) GTEST_SKIP() << "no OpenCL platform installed (ocl-icd with PoCL)";
    ASSERT_EQ(initRc, QVAN_GPU_OK);
  }
  static int initRc;
};
int GpuLibrary::initRc = -1;

TEST_F(GpuLibrary, FindsTheNonceTheCpuFinds) {
  const Header h = FixedHeader();
  struct Case {
    const char* name;
    uint64_t start, count;
    Target target;
  };
  const Case cases[] = {
      {"from zero", 0, 4096, Easy(1)},
      {"from an odd start", 1001, 4096, Easy(1)},
      {"hard target, no hit", 0, 3000, Easy(3)},
      {"empty range", 0, 0, Easy(0)},
      {"every nonce meets", 77, 1 << 24, Easy(0)},
      {"crossing a launch boundary", (uint64_t{1} << 18) - 300, 2000, Easy(1)},
      {"the last 3000 nonces of the space", kMax - 2999, 1 << 24, Easy(1)},
      {"the very last nonce", kMax, 1 << 24, Easy(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome got = Mine(h, c.target, c.start, c.count);
    ASSERT_EQ(got.rc, QVAN_GPU_OK);
    EXPECT_EQ(got.nonce, CpuSearch(h, c.target, c.start, c.count));
    if (got.nonce) {
      EXPECT_TRUE(Meets(HashAt(h, *got.nonce), c.target));
    }
  }
}

TEST_F(GpuLibrary, AgreesWithTheCpuOnRandomHeaders) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 8; ++round) {
    Header h;
    for (auto& b : h) b = static_cast<uint8_t>(rng());
    Target t = Easy(1);
    t[1] = static_cast<uint8_t>(rng());  // hits about 1 in 256 * 256 / t[1]
    const uint64_t start = rng();
    const Outcome got = Mine(h, t, start, 2048);
    ASSERT_EQ(got.rc, QVAN_GPU_OK);
    EXPECT_EQ(got.nonce, CpuSearch(h, t, start, 2048)) << "round " << round;
  }
}

TEST_F(GpuLibrary, DoesNotWrapPastTheLastNonce) {
  // A target met somewhere in the first nonces of the space but by none of
  // the last ten: a search that wrapped to 0 would report a hit.
  const Header h = FixedHeader();
  util::Hash lowest;
  lowest.fill(0xff);
  for (uint64_t n = 0; n < 4000; ++n) lowest = std::min(lowest, HashAt(h, n));
  Target t;
  std::copy(lowest.begin(), lowest.end(), t.begin());
  ASSERT_FALSE(CpuSearch(h, t, kMax - 9, 10)) << "pick another header: the last nonces meet the target";
  ASSERT_TRUE(CpuSearch(h, t, 0, 4000));

  EXPECT_EQ(Mine(h, t, kMax - 9, 4096).nonce, std::nullopt);
  EXPECT_EQ(Mine(h, t, 0, 4000).nonce, CpuSearch(h, t, 0, 4000));
}

TEST_F(GpuLibrary, RefusesBadCallsAndRestarts) {
  const Header h = FixedHeader();
  const Target t = Easy(0);
  uint64_t nonce = 0;
  int flag = 0;
  EXPECT_EQ(qvan_gpu_mine(nullptr, t.data(), 0, 1, &nonce, &flag), QVAN_GPU_ERR_ARGUMENT);
  EXPECT_EQ(qvan_gpu_mine(h.data(), nullptr, 0, 1, &nonce, &flag), QVAN_GPU_ERR_ARGUMENT);
  EXPECT_EQ(qvan_gpu_mine(h.data(), t.data(), 0, 1, nullptr, &flag), QVAN_GPU_ERR_ARGUMENT);
  EXPECT_EQ(qvan_gpu_mine(h.data(), t.data(), 0, 1, &nonce, nullptr), QVAN_GPU_ERR_ARGUMENT);
  EXPECT_EQ(qvan_gpu_init(), QVAN_GPU_OK);  // already ready

  qvan_gpu_shutdown();
  qvan_gpu_shutdown();
  EXPECT_EQ(qvan_gpu_mine(h.data(), t.data(), 0, 1, &nonce, &flag), QVAN_GPU_ERR_NOT_INITIALIZED);
  ASSERT_EQ(qvan_gpu_init(), QVAN_GPU_OK);
  EXPECT_EQ(Mine(h, t, 5, 1).nonce, 5u);
}

// Runs in a fresh process (the threadsafe death-test style re-executes the
// binary), so the OpenCL loader sees the empty vendor folder first.
TEST(GpuLibraryDeathTest, InitFailsCleanlyWithoutAPlatform) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testutil::TempDir empty;
  EXPECT_EXIT(
      {
        setenv("OCL_ICD_VENDORS", empty.str().c_str(), 1);
        const int rc = qvan_gpu_init();
        uint64_t nonce = 0;
        int flag = 0;
        const Header h{};
        const Target t{};
        const int mineRc = qvan_gpu_mine(h.data(), t.data(), 0, 1, &nonce, &flag);
        qvan_gpu_shutdown();
        std::exit(rc == QVAN_GPU_ERR_NO_PLATFORM && mineRc == QVAN_GPU_ERR_NOT_INITIALIZED ? 0 : 100 + rc);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qvan::gpu
