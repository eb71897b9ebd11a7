/*
 * Tests resolveMinerKey, which accepts a hex key or generates and prints a new one, and
 * MiningSetup, which starts a CPU miner on a regtest chain after a sync wait supplied through
 * MiningHooks. A sink installed by the fixture copies every log line into the global gLog, so
 * tests can check which lines appeared and in what order. The hooks take the place of the network:
 * they count announced blocks, record the miner handed to RPC and decide how the sync wait ends.
 * That lets each Start outcome (started, failed or stopped) be driven without peers.
 */
#include "node/mining_setup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "crypto/address.h"
#include "crypto/keys.h"
#include "testutil/memdb.h"
#include "util/log.h"

namespace qvan::node {
namespace {

using namespace std::chrono_literals;

// Guards gLog, because the sink can be called from miner threads while the test reads the log.
std::mutex gLogMu;
std::vector<std::string> gLog;

// Drops the first 20 characters when the line is longer than 20, then strips trailing newlines.
// For example, a 25-character line ending in a newline keeps characters 20 to 23.
void captureLine(std::string_view line) {
  std::lock_guard lock(gLogMu);
  std::string s(line.substr(line.size() > 20 ? 20 : 0));
  while (!s.empty() && s.back() == '\n') s.pop_back();
  gLog.push_back(std::move(s));
}

// Returns a copy so callers can search it without holding the lock.
std::vector<std::string> logLines() {
  std::lock_guard lock(gLogMu);
  return gLog;
}

// Everything written to a temporary FILE.
std::string readAll(std::FILE* f) {
  // Rewinds first, since writing left the position at the end of the file.
  std::rewind(f);
  std::string out;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

// 62 hex digits decode to 31 bytes and 66 to 33. 63 digits are an odd count and "zz" is not hex,
// so those two fail at decoding, and only the message prefix is compared.
TEST(ResolveMinerKey, GivenKeys) {
  const std::string key64(64, 'a');
  const struct {
    std::string hex;
    std::string error;  // empty: the key decodes
  } cases[] = {
      {key64, ""},
      {std::string(62, 'a'), "miner key must be 32 bytes, got 31"},
      {std::string(66, 'a'), "miner key must be 32 bytes, got 33"},
      {std::string(63, 'a'), "decode miner key hex: "},
      {"zz" + std::string(62, 'a'), "decode miner key hex: "},
  };
  for (const auto& c : cases) {
    std::FILE* out = std::tmpfile();
    auto key = resolveMinerKey(c.hex, out);
    if (c.error.empty()) {
      ASSERT_TRUE(key.ok()) << c.hex;
      EXPECT_EQ(util::Hex(*key), c.hex);
    } else {
      ASSERT_FALSE(key.ok()) << c.hex;
      // rfind at position 0 returns 0 only when the message starts with the expected text.
      EXPECT_EQ(key.error().message().rfind(c.error, 0), 0u) << key.error().message();
    }
    EXPECT_EQ(readAll(out), "") << "a given key is never printed";
    std::fclose(out);
  }
}

TEST(ResolveMinerKey, NewKeyIsPrinted) {
  std::FILE* out = std::tmpfile();
  // An empty key makes resolveMinerKey generate a 32-byte key. The printed text must match
  // exactly, including the public key derived from that key.
  auto key = resolveMinerKey("", out);
  ASSERT_TRUE(key.ok());
  ASSERT_EQ(key->size(), 32u);
  const std::string pub = util::Hex(*crypto::PubKeyFromPrivKey(*key));
  EXPECT_EQ(readAll(out), "Generated miner private key: " + util::Hex(*key) +
                              "\nMiner public key:            " + pub +
                              "\nIMPORTANT: Save the private key above \u2014 it receives all mining rewards!\n\n");
  std::fclose(out);
}

class MiningSetupTest : public ::testing::Test {
 protected:
  // The log is cleared and the sink installed before the chain is built, so every line from this
  // fixture's lifetime is captured.
  MiningSetupTest() {
    {
      std::lock_guard lock(gLogMu);
      gLog.clear();
    }
    util::SetLogSink(&captureLine);
    bc = std::move(*chain::NewBlockchain(params, db));
  }
  // Unhooks the capture so that logging after the test no longer reaches gLog.
  ~MiningSetupTest() override { util::SetLogSink(nullptr); }

  testutil::MemDB db;
  std::shared_ptr<chain::ChainParams> params = std::make_shared<chain::ChainParams>(chain::RegTestParams());
  std::unique_ptr<chain::Blockchain> bc;
  std::shared_ptr<mempool::TxPool> pool = mempool::NewTxPool();
};

TEST_F(MiningSetupTest, StartsTheMinerAndStopsItFirst) {
  config::Config cfg;
  cfg.MinerKey = std::string(64, '1');
  cfg.MineThreads = 0;  // runs one thread, reports the configured 0
  std::atomic<int> announced{0}, synced{0};
  mining::CpuMiner* rpcMiner = nullptr;
  MiningHooks hooks;
  hooks.announceBlock = [&](const primitives::Block&) { ++announced; };
  hooks.setRPCMiner = [&](mining::CpuMiner* m) { rpcMiner = m; };
  // Counts calls and returns an empty error, which lets Start go on to start the miner.
  hooks.waitForInitialSync = [&](std::chrono::steady_clock::time_point) {
    ++synced;
    return util::Error();
  };
  MiningSetup setup(cfg, *params, *bc, *pool, hooks);
  EXPECT_FALSE(setup.Mining());
  ASSERT_EQ(setup.Start(), 0);
  EXPECT_TRUE(setup.Mining());
  ASSERT_NE(setup.CurrentMiner(), nullptr);
  EXPECT_EQ(setup.CurrentMiner(), rpcMiner);
  EXPECT_EQ(setup.CurrentMiner()->Threads(), 1);
  // Polls until the miner has extended the chain to height 3 or 60s have passed.
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       bc->BestHeight() < 3 && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(10ms);
  // Both stops are called, yet "Stopping miner..." must be logged only once, as checked below.
  setup.StopMiner();
  setup.StopAll();
  EXPECT_FALSE(setup.CurrentMiner()->IsRunning());
  EXPECT_GE(bc->BestHeight(), 3u);
  EXPECT_GE(announced.load(), 3);
  EXPECT_EQ(synced.load(), 1);

  const auto pub = *crypto::PubKeyFromPrivKey(*util::ParseHex(cfg.MinerKey));
  const auto lines = logLines();
  auto indexOf = [&](const std::string& line) {
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i] == line) return static_cast<int>(i);
    return -1;
  };
  const int address = indexOf("Mining reward address: " + *crypto::PubKeyToAddress(pub, 111));
  // This cfg sets no SyncWaitTimeout, unlike the next test, and the chain is still at height 0
  // when Start runs.
  const int waiting = indexOf("Waiting up to 5m0s for initial chain sync before mining (tip=0)...");
  const int started = indexOf("CPU miner started with 0 thread(s)");
  const int stopping = indexOf("Stopping miner...");
  EXPECT_GE(address, 0);
  // The index comparisons require the reward address, the wait notice, the miner start and the
  // stop to appear in that order.
  EXPECT_GT(waiting, address);
  EXPECT_GT(started, waiting);
  EXPECT_GT(stopping, started);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Stopping miner..."), 1);
}

TEST_F(MiningSetupTest, SyncWaitOutcomes) {
  const struct {
    const char* name;
    bool failBeforeDeadline;  // else the wait runs into its deadline
    int status;
    std::string line;
  } cases[] = {
      {"deadline passes", false, 0,
       "WARNING: initial sync did not complete within 50ms; starting miner anyway at tip=0 \u2014 blocks may be "
       "orphaned if the network advances past us"},
      {"peer server stopped", true, 1, "Wait for initial sync: peer server stopped"},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.MinerKey = std::string(64, '2');
    cfg.MineThreads = 1;
    cfg.GPU = true;
    cfg.SyncWaitTimeout = 50ms;
    MiningHooks hooks;
    // Either sleeps to the deadline that Start passes in and then reports a deadline error, or
    // fails at once. The first only warns and starts the miner with status 0; the second is fatal
    // with status 1.
    hooks.waitForInitialSync = [&](std::chrono::steady_clock::time_point deadline) {
      if (!c.failBeforeDeadline) std::this_thread::sleep_until(deadline);
      return util::Error::New(c.failBeforeDeadline ? "peer server stopped" : "context deadline exceeded");
    };
    MiningSetup setup(cfg, *params, *bc, *pool, hooks);
    EXPECT_EQ(setup.Start(), c.status) << c.name;
    setup.StopAll();
    const auto lines = logLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << c.name;
    if (c.status == 0) {
      // GPU is set, so the start line mentions the GPU next to the one CPU thread.
      EXPECT_NE(std::find(lines.begin(), lines.end(), "Miner started: 1 CPU thread(s) + GPU (if OpenCL device available)"),
                lines.end());
    }
  }
}

TEST_F(MiningSetupTest, StopRequestDuringTheSyncWaitStartsNoMiner) {
  config::Config cfg;
  cfg.MinerKey = std::string(64, '2');
  cfg.MineThreads = 1;
  MiningHooks hooks;
  // A stop request during the wait yields kStopped with no miner and neither the wait-error line
  // nor a start line. StopMiner and StopAll must then cope with no miner.
  hooks.waitForInitialSync = [](std::chrono::steady_clock::time_point) { return ErrStopRequested; };
  MiningSetup setup(cfg, *params, *bc, *pool, hooks);
  EXPECT_EQ(setup.Start(), MiningSetup::kStopped);
  EXPECT_EQ(setup.CurrentMiner(), nullptr);
  EXPECT_FALSE(setup.Mining());
  for (const std::string& line : logLines()) {
    EXPECT_EQ(line.find("Wait for initial sync"), std::string::npos) << line;
    EXPECT_EQ(line.find("miner started"), std::string::npos) << line;
  }
  setup.StopMiner();
  setup.StopAll();
}

TEST_F(MiningSetupTest, BadKeyIsFatal) {
  config::Config cfg;
  cfg.MinerKey = std::string(62, 'a');
  // Built without hooks. The bad key fails Start with status 1, and the resolver's error is the
  // only line logged.
  MiningSetup setup(cfg, *params, *bc, *pool);
  EXPECT_EQ(setup.Start(), 1);
  EXPECT_EQ(setup.CurrentMiner(), nullptr);
  EXPECT_EQ(logLines(), (std::vector<std::string>{"Resolve miner key: miner key must be 32 bytes, got 31"}));
}

}  // namespace
}  // namespace qvan::node
