// Kills a process that is connecting generated blocks (a reorganisation
// included) at random moments, and checks after each kill that the store
// opens and that its tip, UTXO set and height index agree.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "chaingen/block_file.h"
#include "consensus_fixtures.h"

namespace qvan::chain {
namespace {

using namespace fixtures;

constexpr const char* kBlocksEnv = "QVAN_CRASH_BLOCKS";
constexpr const char* kDirEnv = "QVAN_CRASH_DIR";
constexpr const char* kCacheEnv = "QVAN_CRASH_CACHE_BYTES";

// The child: connects every block of the file to the store, then exits.
// Skipped unless the crash test started it.
TEST(CrashChild, ConnectBlocks) {
  const char* blocksPath = std::getenv(kBlocksEnv);
  const char* dir = std::getenv(kDirEnv);
  if (!blocksPath || !dir) GTEST_SKIP() << "started by CrashTest only";
  auto blocks = chaingen::ReadBlockFile(blocksPath);
  ASSERT_TRUE(blocks.ok()) << blocks.error().message();
  auto db = storage::OpenDiskDB(dir);
  ASSERT_TRUE(db.ok()) << db.error().message();
  ChainOptions opts;
  if (const char* cache = std::getenv(kCacheEnv)) opts.utxoCacheBytes = std::stoull(cache);
  auto bc = NewBlockchain(std::make_shared<ChainParams>(TestNetParams()), **db, opts);
  ASSERT_TRUE(bc.ok()) << bc.error().message();
  for (const Block& b : *blocks) (void)(*bc)->ProcessBlock(b);  // side blocks and repeats are refused
}

pid_t StartChild(const std::string& blocksPath, const std::string& dir, size_t cacheBytes) {
  const pid_t pid = fork();
  if (pid == 0) {
    setenv(kBlocksEnv, blocksPath.c_str(), 1);
    setenv(kDirEnv, dir.c_str(), 1);
    setenv(kCacheEnv, std::to_string(cacheBytes).c_str(), 1);
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execl("/proc/self/exe", "test_chain", "--gtest_filter=CrashChild.ConnectBlocks", nullptr);
    _exit(127);
  }
  return pid;
}

TEST(CrashTest, KilledWhileConnectingLeavesAConsistentStore) {
  // 130 blocks, the last 29 with spending transactions, then a heavier
  // branch of 6 blocks from 5 below the tip, so that kills also land in
  // the middle of a reorganisation.
  chaingen::ChainGen gen(TestNetParams(), {.seed = 21, .txs = 20});
  std::vector<Block> blocks = gen.Extend(gen.Genesis().Header.Hash(), 130);
  const Hash finalTip = [&] {
    auto branch = gen.Extend(blocks[124].Header.Hash(), 6);
    for (auto& b : branch) blocks.push_back(std::move(b));
    return blocks.back().Header.Hash();
  }();
  testutil::TempDir work;
  const std::string blocksPath = work.str() + "/blocks";
  ASSERT_TRUE(chaingen::WriteBlockFile(blocksPath, blocks).ok());

  std::mt19937 rng(4);
  int kills = 0, rounds = 0, runs = 0;
  std::string dir;
  auto newRound = [&] { dir = work.str() + "/store" + std::to_string(rounds++); };
  newRound();
  for (; kills < 24 && runs < 80; ++runs) {
    // Odd rounds flush the UTXO cache after every block, so that kills land
    // inside flushes; even rounds never flush before the end, so that
    // start-up reconnects everything since the genesis block.
    const size_t cacheBytes = rounds % 2 ? 1 : size_t{1} << 30;
    const pid_t pid = StartChild(blocksPath, dir, cacheBytes);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 400)(rng)));
    int status = 0;
    const bool killed = waitpid(pid, &status, WNOHANG) == 0;
    if (killed) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ++kills;
    } else {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child failed on its own";
    }

    auto db = storage::OpenDiskDB(dir);
    ASSERT_TRUE(db.ok()) << db.error().message();
    if (!(*db)->Get(storage::Key(kTipKey)).ok()) continue;  // killed before the genesis block was written
    {
      auto bc = NewBlockchain(std::make_shared<ChainParams>(TestNetParams()), **db);
      ASSERT_TRUE(bc.ok()) << "after run " << runs << ": " << bc.error().message();
      ASSERT_TRUE((*bc)->Flush().ok());  // start-up may have reorganised
      const uint64_t height = ExpectConsistentStore(**db);
      EXPECT_EQ((*bc)->BestHeight(), height);
      if (::testing::Test::HasFailure()) return;
      // Once the heavier branch is stored whole, start-up has finished any
      // reorganisation to it that the kill cut short.
      if ((*bc)->GetBlockHeader(finalTip).ok()) {
        EXPECT_EQ((*bc)->BestHash(), finalTip) << "after run " << runs;
      }
      // A finished run starts over in a fresh store.
      if ((*bc)->BestHash() == finalTip || !killed) newRound();
    }
  }
  EXPECT_GE(kills, 20) << "runs " << runs;
}

}  // namespace
}  // namespace qvan::chain
