// The GPU worker's rules, with the library's three functions replaced by
// fakes that record their calls.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "consensus/pow.h"
#include "fixtures.h"
#include "mining/cpu_miner.h"
#include "mining/gpu_library.h"

namespace qvan::mining {
namespace {

using namespace fixtures;
using namespace std::chrono_literals;

// What the fake library does and what it saw.
struct FakeGpu {
  // kNothing reports no hit. kFalseHit claims nonce 12345 without checking it. kKernelError
  // returns rc 5. kRealHit searches for a genuine nonce on the CPU.
  enum class Mine { kNothing, kFalseHit, kKernelError, kRealHit };
  // One mutex guards every field, because the fakes run on the miner's GPU thread while the test
  // thread reads calls and shutdowns.
  std::mutex mu;
  int initResult = 0;
  Mine mode = Mine::kNothing;
  int shutdowns = 0;
  struct Call {
    // This is the serialised header exactly as the worker handed it to the kernel. Keeping it lets
    // tests deserialize it or read its Merkle root bytes.
    std::array<uint8_t, 96> header;
    uint64_t start, count;
  };
  std::vector<Call> calls;

  // The fakes are plain function pointers with no context, so their state must live in this
  // function-local singleton. Reset clears it before each miner starts.
  static FakeGpu& Get() {
    static FakeGpu g;
    return g;
  }
  void Reset(int init, Mine m) {
    std::lock_guard lock(mu);
    initResult = init;
    mode = m;
    shutdowns = 0;
    calls.clear();
  }
  std::vector<Call> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  int Shutdowns() {
    std::lock_guard lock(mu);
    return shutdowns;
  }
};

int fakeInit() {
  std::lock_guard lock(FakeGpu::Get().mu);
  return FakeGpu::Get().initResult;
}

// Every call is recorded before the mode is applied. The target argument is ignored, and the 1 ms
// sleep paces the worker's batches.
int fakeMine(const uint8_t* header, const uint8_t* /*target*/, uint64_t start, uint64_t count, uint64_t* foundNonce,
             int* foundFlag) {
  FakeGpu& g = FakeGpu::Get();
  std::lock_guard lock(g.mu);
  FakeGpu::Call call{};
  std::copy(header, header + 96, call.header.begin());
  call.start = start;
  call.count = count;
  g.calls.push_back(call);
  std::this_thread::sleep_for(1ms);
  switch (g.mode) {
    case FakeGpu::Mine::kNothing:
      return 0;
    case FakeGpu::Mine::kKernelError:
      return 5;
    case FakeGpu::Mine::kFalseHit:
      *foundFlag = 1;
      *foundNonce = 12345;
      return 0;
    // The fake deserializes the header it was given and runs the CPU search on it. It reports the
    // nonce SearchNonces left in that header, or rc 1 if the search returns false.
    case FakeGpu::Mine::kRealHit: {
      auto h = primitives::DeserializeBlockHeader(util::ByteSpan(header, 96));
      std::atomic<bool> cancel{false};
      if (!SearchNonces(*h, cancel)) return 1;
      *foundFlag = 1;
      *foundNonce = h->Nonce;
      return 0;
    }
  }
  return 0;
}

void fakeShutdown() {
  std::lock_guard lock(FakeGpu::Get().mu);
  ++FakeGpu::Get().shutdowns;
}

GpuLibrary fakeLibrary() { return GpuLibrary{fakeInit, fakeMine, fakeShutdown, nullptr}; }

// With these bits the GPU tests expect the CPU thread to mine nothing while they run;
// AFalseHitIsNotSubmitted checks that BestHeight stays 0.
chain::ChainParams hardRegTest() {
  chain::ChainParams p = chain::RegTestParams();
  p.PowLimitBits = 0x1d00ffff;
  return p;
}

// RootFor derives its coinbase script from this same key, so its Merkle roots can match the
// templates the miner builds.
util::Bytes minerKey() { return util::Bytes(32, 0x02); }

class GpuWorkerConcurrentTest : public MinerChainTest {
 protected:
  explicit GpuWorkerConcurrentTest(chain::ChainParams p = hardRegTest()) : MinerChainTest(std::move(p)) {}

  // Reset must come before Start, because the worker thread may call fakeInit as soon as the miner
  // starts.
  std::unique_ptr<CpuMiner> StartMiner(int init, FakeGpu::Mine mode) {
    FakeGpu::Get().Reset(init, mode);
    auto miner = std::make_unique<CpuMiner>(*bc, *pool, minerKey(), 1);
    miner->SetGPU(true);
    miner->SetGPULibrary(fakeLibrary());
    miner->Start();
    return miner;
  }
  // The Merkle root of the template built with `extraNonce` on the tip.
  util::Hash RootFor(uint64_t extraNonce) {
    // The template is rebuilt on the current tip and pool, so it matches the worker's only while
    // neither has changed. The tests pass 2^32 and 2^32+1 as the extra nonces they expect for the
    // GPU worker's first and second templates.
    return (*NewBlockTemplate(bc.get(), *pool, *CpuMiner::CoinbaseScriptFor(minerKey()), extraNonce))
        ->Header.MerkleRoot;
  }
  // Takes the 32 bytes at offset 36 of the captured header, the bytes these tests compare with a
  // template's Merkle root.
  static util::Hash RootOf(const FakeGpu::Call& call) {
    util::Hash h;
    std::copy(call.header.begin() + 36, call.header.begin() + 68, h.begin());
    return h;
  }
  std::vector<std::string> GpuLines() { return log.Matching("[miner/gpu]"); }

  LogCapture log;
};

// With init returning 7, the worker logs exactly two lines and never calls mine or shutdown. The
// extra 50 ms shows the miner keeps running on the CPU afterwards.
TEST_F(GpuWorkerConcurrentTest, InitFailureFallsBackToTheCPU) {
  auto miner = StartMiner(7, FakeGpu::Mine::kNothing);
  ASSERT_TRUE(eventually([&] { return miner->TemplatesBuilt() >= 1 && GpuLines().size() >= 2; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(miner->IsRunning()) << "the CPU threads go on";
  miner->Stop();
  EXPECT_EQ(GpuLines(), (std::vector<std::string>{"[miner/gpu] initializing CUDA device...",
                                                  "[miner/gpu] init failed (rc=7) \u2014 falling back to CPU-only"}));
  EXPECT_TRUE(FakeGpu::Get().Calls().empty());
  EXPECT_EQ(FakeGpu::Get().Shutdowns(), 0);
}

// Batch i starts at i·2^24 and covers 2^24 nonces, so for example call 3 starts at 50331648. Every
// call carries the identical header, and shutdown runs exactly once at Stop.
TEST_F(GpuWorkerConcurrentTest, BatchesWalkTheNonceSpaceOfOneTemplate) {
  auto miner = StartMiner(0, FakeGpu::Mine::kNothing);
  ASSERT_TRUE(eventually([&] { return FakeGpu::Get().Calls().size() >= 4; }));
  miner->Stop();
  const auto calls = FakeGpu::Get().Calls();
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].start, i * 16777216) << i;
    EXPECT_EQ(calls[i].count, 16777216u);
    EXPECT_EQ(calls[i].header, calls[0].header) << "one template, serialised once";
  }
  EXPECT_EQ(RootOf(calls[0]), RootFor(uint64_t{1} << 32));
  // The hash count grows by each batch's count. Four calls therefore mean at least 67108864
  // hashes.
  EXPECT_GE(miner->TotalHashes(), static_cast<int64_t>(calls.size() * 16777216));
  EXPECT_EQ(FakeGpu::Get().Shutdowns(), 1);
  const auto lines = GpuLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "[miner/gpu] worker running");
  EXPECT_EQ(lines[2], "[miner/gpu] worker stopped");
}

TEST_F(GpuWorkerConcurrentTest, AFalseHitIsNotSubmitted) {
  auto miner = StartMiner(0, FakeGpu::Mine::kFalseHit);
  ASSERT_TRUE(eventually([&] { return FakeGpu::Get().Calls().size() >= 2; }));
  miner->Stop();
  EXPECT_EQ(bc->BestHeight(), 0u);
  const auto calls = FakeGpu::Get().Calls();
  // Each false hit drops the template; the next one has the next extra nonce.
  EXPECT_EQ(RootOf(calls[0]), RootFor(uint64_t{1} << 32));
  EXPECT_EQ(RootOf(calls[1]), RootFor((uint64_t{1} << 32) + 1));
  // A new template restarts its nonce walk at zero.
  EXPECT_EQ(calls[1].start, 0u);

  const auto lines = GpuLines();
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(lines[2], "[miner/gpu] BUG: kernel reported hit at nonce=12345 but CPU says no \u2014 dumping state");
  // The expected dump lines are built from the first template's header with the reported nonce
  // 12345 put in.
  primitives::BlockHeader h = *primitives::DeserializeBlockHeader(calls[0].header);
  h.Nonce = 12345;
  EXPECT_EQ(lines[3], "[miner/gpu] header:  " + util::Hex(h.Serialize()));
  // The target is printed as 64 hex digits: the 12 shown here followed by 52 zeros.
  EXPECT_EQ(lines[4], "[miner/gpu] target:  00000000ffff" + std::string(52, '0'));
  EXPECT_EQ(lines[5], "[miner/gpu] cpu hash:" + util::Hex(h.Hash()));
  EXPECT_EQ(lines[6], "[miner/gpu] hash>=target: true");
}

// A nonzero kernel return code is logged and drops the template just as a false hit does, so the
// next call carries extra nonce 2^32+1.
TEST_F(GpuWorkerConcurrentTest, AKernelErrorDropsTheTemplate) {
  auto miner = StartMiner(0, FakeGpu::Mine::kKernelError);
  ASSERT_TRUE(eventually([&] { return FakeGpu::Get().Calls().size() >= 2; }));
  miner->Stop();
  const auto calls = FakeGpu::Get().Calls();
  EXPECT_EQ(RootOf(calls[0]), RootFor(uint64_t{1} << 32));
  EXPECT_EQ(RootOf(calls[1]), RootFor((uint64_t{1} << 32) + 1));
  EXPECT_EQ(GpuLines()[2], "[miner/gpu] kernel error rc=5");
}

// Plain regtest bits let the CPU search inside fakeMine find a real nonce quickly.
class EasyGpuWorkerConcurrentTest : public GpuWorkerConcurrentTest {
 protected:
  EasyGpuWorkerConcurrentTest() : GpuWorkerConcurrentTest(chain::RegTestParams()) {}
};

TEST_F(EasyGpuWorkerConcurrentTest, ARealHitIsSubmitted) {
  auto miner = StartMiner(0, FakeGpu::Mine::kRealHit);
  // The CPU thread mines the same easy chain, so a hit may lose the race
  // for its height; what counts is that a real hit is checked and handed
  // to block processing.
  ASSERT_TRUE(eventually([&] {
    return !log.Matching("[miner/gpu] block ").empty() || !log.Matching("[miner/gpu] ProcessBlock failed").empty();
  }));
  miner->Stop();
  // A "found block" line must appear whichever way block processing went. The absence of a BUG
  // line shows the CPU check accepted the kernel's nonce.
  const auto found = log.Matching("[miner/gpu] found block height=");
  ASSERT_FALSE(found.empty());
  EXPECT_TRUE(log.Matching("[miner/gpu] BUG").empty());
}

// An explicit path wins over the environment variable, which wins over the default name. The
// variable is unset before and after so neither the inherited environment nor other tests
// interfere.
TEST(GpuLibraryLoad, PathAndMissingPieces) {
  EXPECT_EQ(GpuLibraryPath("/opt/x.so"), "/opt/x.so");
  ::unsetenv(kGpuLibraryEnv);
  EXPECT_EQ(GpuLibraryPath(), "libqvan_gpu.so");
  ::setenv(kGpuLibraryEnv, "/tmp/other.so", 1);
  EXPECT_EQ(GpuLibraryPath(), "/tmp/other.so");
  ::unsetenv(kGpuLibraryEnv);

  auto missing = LoadGpuLibrary("/nonexistent/libqvan_gpu.so");
  ASSERT_FALSE(missing.ok());
  // rfind with position 0 is a prefix test; the rest of the message comes from the loader.
  EXPECT_EQ(missing.error().message().rfind("load /nonexistent/libqvan_gpu.so: ", 0), 0u);
  // A library without the functions.
  auto libc = LoadGpuLibrary("libc.so.6");
  // libc loads but lacks the library's functions, and the error names qvan_gpu_init as the missing
  // symbol.
  ASSERT_FALSE(libc.ok());
  EXPECT_EQ(libc.error().message(), "libc.so.6: missing symbol qvan_gpu_init");
}

// Without a loadable library the worker logs why and the init failure line.
TEST_F(GpuWorkerConcurrentTest, NoLibraryFallsBack) {
  // This uses the real loading path instead of SetGPULibrary. A failed load logs the load error
  // and then falls back with rc -1, giving exactly three lines.
  auto miner = std::make_unique<CpuMiner>(*bc, *pool, minerKey(), 1);
  miner->SetGPU(true);
  miner->SetGPULibraryPath("/nonexistent/libqvan_gpu.so");
  miner->Start();
  ASSERT_TRUE(eventually([&] { return GpuLines().size() >= 3; }));
  miner->Stop();
  const auto lines = GpuLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].rfind("[miner/gpu] load /nonexistent/libqvan_gpu.so: ", 0), 0u);
  EXPECT_EQ(lines[2], "[miner/gpu] init failed (rc=-1) \u2014 falling back to CPU-only");
}

}  // namespace
}  // namespace qvan::mining
