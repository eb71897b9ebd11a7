// Runs the real node binary and checks what it prints, what it creates
// and how it ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "chain/blockchain.h"
#include "primitives/merkle.h"
#include "storage/disk_db.h"
#include "testutil/testutil.h"

extern char** environ;

namespace qvan::node {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The node as a child process; its standard output and error are read
// through pipes. A child still running at destruction is killed.
class NodeProcess {
 public:
  explicit NodeProcess(const std::vector<std::string>& args) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);

    // Every node listens for peers on a port the system picks, so that
    // tests running at the same time never collide.
    std::vector<std::string> all = {QVAN_NODE_BINARY, "--p2p-addr", "127.0.0.1:0"};
    all.insert(all.end(), args.begin(), args.end());
    pid_ = testutil::Spawn(all, &actions);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    fds_[0] = out[0];
    fds_[1] = err[0];
  }

  ~NodeProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : fds_)
      if (fd >= 0) close(fd);
  }

  bool started() const { return pid_ > 0; }
  const std::string& out() const { return text_[0]; }
  const std::string& err() const { return text_[1]; }

  // Reads output until `done` holds; false when the time is up or both
  // pipes closed first.
  bool ReadUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s) {
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
      if (fds_[0] < 0 && fds_[1] < 0) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) return false;
      pollfd p[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
      if (poll(p, 2, static_cast<int>(left.count())) < 0) return false;
      for (int i = 0; i < 2; ++i) {
        if (fds_[i] < 0 || p[i].revents == 0) continue;
        char buf[4096];
        ssize_t n = read(fds_[i], buf, sizeof buf);
        if (n > 0) {
          text_[i].append(buf, static_cast<size_t>(n));
        } else {
          close(fds_[i]);
          fds_[i] = -1;
        }
      }
    }
    return true;
  }

  // Waits until a log line contains `text`.
  bool WaitForLog(const std::string& text) {
    return ReadUntil([&] { return err().find(text) != std::string::npos; });
  }

  void Signal(int sig) { kill(pid_, sig); }
  pid_t pid() const { return pid_; }

  // Reads all output and reaps the child: its exit status, 128 + signal
  // number when a signal ended it, -1 when it did not end in time (it is
  // then killed).
  int Finish(std::chrono::milliseconds timeout = 30s) {
    bool closed = ReadUntil([&] { return fds_[0] < 0 && fds_[1] < 0; }, timeout);
    if (!closed) kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    if (!closed) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int fds_[2] = {-1, -1};
  std::string text_[2];
};

// True when `line` starts with "YYYY/MM/DD HH:MM:SS ".
bool hasTimePrefix(const std::string& line) {
  constexpr std::string_view kShape = "0000/00/00 00:00:00 ";
  if (line.size() < kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (kShape[i] == '0' ? !digit : line[i] != kShape[i]) return false;
  }
  return true;
}

// The log messages without their time prefix; every line must have it.
std::vector<std::string> logMessages(const std::string& err) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < err.size()) {
    size_t end = err.find('\n', start);
    EXPECT_NE(end, std::string::npos) << "unterminated log line: " << err.substr(start);
    if (end == std::string::npos) end = err.size();
    std::string line = err.substr(start, end - start);
    EXPECT_TRUE(hasTimePrefix(line)) << "no time prefix: " << line;
    out.push_back(line.size() >= 20 ? line.substr(20) : line);
    start = end + 1;
  }
  return out;
}

// True when `want` appears in `got` in this order (other lines may come between).
bool inOrder(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  size_t i = 0;
  for (const auto& line : got)
    if (i < want.size() && line == want[i]) ++i;
  return i == want.size();
}

std::string banner(const std::string& data_dir) {
  return "\n"
         "  Zeridoded v0.2.0\n"
         "  Network:      testnet\n"
         "  Data dir:     " + data_dir + "\n"
         "  P2P:          127.0.0.1:0\n"
         "  RPC:          127.0.0.1:19332\n"
         "\n";
}

mode_t currentUmask() {
  mode_t m = umask(0);
  umask(m);
  return m;
}

TEST(NodeTest, RunsUntilSignalledAndShutsDownInOrder) {
  const struct {
    int first, second;
    const char* name;
  } cases[] = {{SIGINT, SIGTERM, "interrupt"}, {SIGTERM, SIGINT, "terminated"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    const std::string data_dir = dir.str() + "/testnet";
    const std::string chaindata = data_dir + "/chaindata";
    NodeProcess node({"--network", "testnet", "--data-dir", dir.str()});
    ASSERT_TRUE(node.started());
    ASSERT_TRUE(node.WaitForLog("Database opened at " + chaindata + "\n")) << node.err();
    EXPECT_EQ(node.out(), banner(data_dir));
    struct stat st {};
    ASSERT_EQ(stat(chaindata.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0755 & ~currentUmask());

    node.Signal(c.first);
    ASSERT_TRUE(node.WaitForLog("Received signal")) << node.err();
    node.Signal(c.second);  // during shutdown: no further effect
    EXPECT_EQ(node.Finish(), 0) << node.err();

    std::vector<std::string> messages = logMessages(node.err());
    EXPECT_TRUE(inOrder(messages, {"Database opened at " + chaindata,
                                   std::string("Received signal ") + c.name + ", shutting down...",
                                   "Stopping P2P server...", "Shutdown complete.", "Closing database..."}))
        << node.err();
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) { return m.starts_with("Received signal"); }),
              1)
        << node.err();
    EXPECT_EQ(messages.back(), "Closing database...");
  }
}

TEST(NodeTest, ReopensItsStore) {
  testutil::TempDir dir;
  for (int run = 0; run < 2; ++run) {
    NodeProcess node({"-network=testnet", "-data-dir=" + dir.str()});
    ASSERT_TRUE(node.WaitForLog("Database opened at ")) << node.err();
    node.Signal(SIGINT);
    EXPECT_EQ(node.Finish(), 0) << node.err();
  }
}

// The first start writes the genesis block; a block added to the store
// between runs is the tip the next runs reload.
TEST(NodeTest, RestartReloadsTheSameTip) {
  testutil::TempDir dir;
  const std::string chaindata = dir.str() + "/testnet/chaindata";
  auto run = [&](const std::string& want) {
    NodeProcess node({"--network", "testnet", "--data-dir", dir.str()});
    EXPECT_TRUE(node.WaitForLog(want + "\n")) << node.err();
    node.Signal(SIGINT);
    EXPECT_EQ(node.Finish(), 0) << node.err();
  };
  const util::Hash genesis = chain::GenesisBlock(chain::TestNetParams()).Header.Hash();
  run("Blockchain initialized: height=0 tip=" + util::Hex(genesis));

  primitives::Block b;
  {
    auto db = storage::OpenDiskDB(chaindata);
    ASSERT_TRUE(db.ok()) << db.error().message();
    auto bc = chain::NewBlockchain(std::make_shared<chain::ChainParams>(chain::TestNetParams()), **db);
    ASSERT_TRUE(bc.ok()) << bc.error().message();
    primitives::Transaction cb;
    cb.Version = 1;
    cb.Inputs.push_back({{util::Hash{}, 0xffffffff}, {0x01, 0x01}, 0xffffffff, {}});
    cb.Outputs.push_back({1, {0x51}});
    b.Txs.push_back(std::make_shared<const primitives::Transaction>(cb));
    b.Header = {1, genesis, primitives::CalcMerkleRoot(b.Txs), 1745452920, 0x207fffff, 0, 1};
    ASSERT_TRUE((*bc)->ConnectBlockUnchecked(b).ok());
  }
  for (int i = 0; i < 2; ++i) run("Blockchain initialized: height=1 tip=" + util::Hex(b.Header.Hash()));

  // A damaged tip entry is a fatal start-up error.
  {
    auto db = storage::OpenDiskDB(chaindata);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE((*db)->Put(storage::Key("tip"), util::Bytes(31, 0)).ok());
  }
  NodeProcess node({"--network", "testnet", "--data-dir", dir.str()});
  EXPECT_EQ(node.Finish(), 1);
  EXPECT_NE(node.err().find("Initialize blockchain: invalid tip hash length: 31\n"), std::string::npos) << node.err();
}

TEST(NodeTest, HelpListsOptionsAndExitsZero) {
  for (const char* flag : {"-h", "--help"}) {
    NodeProcess node({flag});
    EXPECT_EQ(node.Finish(), 0);
    EXPECT_TRUE(node.out().starts_with("Usage of zeridoded:\n")) << node.out();
    for (const char* option : {"  -data-dir string\n", "  -mine bool\n", "  -max-peers int\n",
                               "  -payout-threshold int64\n", "  -heartbeat-token string\n",
                               "  -sync-wait-timeout duration\n"})
      EXPECT_NE(node.out().find(option), std::string::npos) << option;
    EXPECT_EQ(node.err(), "");
  }
}

TEST(NodeTest, BadOptionsExitTwoWithTheOptionList) {
  const struct {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"--bogus"}, "flag provided but not defined: -bogus"},
      {{"--max-peers", "many"}, "invalid value \"many\" for flag -max-peers: parse error"},
      {{"--network"}, "flag needs an argument: -network"},
  };
  for (const auto& c : cases) {
    NodeProcess node(c.args);
    EXPECT_EQ(node.Finish(), 2);
    EXPECT_TRUE(node.err().starts_with(std::string(c.error) + "\nUsage of zeridoded:\n  -data-dir string\n"))
        << node.err();
    EXPECT_EQ(node.out(), "");
  }
}

TEST(NodeTest, FatalStartupErrorsExitOne) {
  testutil::TempDir dir;
  const std::string file = dir.str() + "/file";
  std::ofstream(file) << "x";
  const std::string locked = dir.str() + "/locked";
  NodeProcess holder({"--network", "testnet", "--data-dir", locked});
  ASSERT_TRUE(holder.WaitForLog("Database opened at ")) << holder.err();

  const struct {
    std::vector<std::string> args;
    std::string line;  // the whole last log message, or its start when `prefix_only`
    bool prefix_only;
    bool banner;
  } cases[] = {
      {{"--network", "Testnet", "--data-dir", dir.str()},
       "Failed to load config: unknown network \"Testnet\" (use mainnet or testnet)", false, false},
      {{"--network", "testnet", "--data-dir", file},
       "Create data dir " + file + "/testnet/chaindata: mkdir " + file + ": not a directory", false, true},
      {{"--network", "testnet", "--data-dir", locked}, "Open database at " + locked + "/testnet/chaindata: ", true,
       true},
  };
  for (const auto& c : cases) {
    NodeProcess node(c.args);
    EXPECT_EQ(node.Finish(), 1) << node.err();
    std::vector<std::string> messages = logMessages(node.err());
    ASSERT_EQ(messages.size(), 1u) << node.err();
    if (c.prefix_only) EXPECT_TRUE(messages[0].starts_with(c.line)) << messages[0];
    else EXPECT_EQ(messages[0], c.line);
    EXPECT_EQ(!node.out().empty(), c.banner) << node.out();
  }

  holder.Signal(SIGTERM);
  EXPECT_EQ(holder.Finish(), 0) << holder.err();
}

TEST(NodeTest, PeerServerThatCannotListenIsFatal) {
  testutil::TempDir dir;
  NodeProcess node({"--network", "testnet", "--data-dir", dir.str(), "--p2p-addr", "nonsense"});
  EXPECT_EQ(node.Finish(), 1) << node.err();
  std::vector<std::string> messages = logMessages(node.err());
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(),
            "Start P2P server on nonsense: listen on nonsense: listen tcp: address nonsense: missing port in address");
}

// Mining on regtest from a fresh data directory: a new key is printed
// before the reward address is logged, blocks are found and accepted, and
// the miner stops first on shutdown.
TEST(NodeTest, MinesOnRegtest) {
  testutil::TempDir dir;
  // With no peers at all, the wait for the initial sync would hold mining back.
  NodeProcess node({"--network", "regtest", "--data-dir", dir.str(), "--mine", "--mine-threads", "1",
                    "--sync-wait-timeout", "0s"});
  ASSERT_TRUE(node.WaitForLog("[miner] block ")) << node.err();
  ASSERT_TRUE(node.ReadUntil([&] { return node.out().find("IMPORTANT: ") != std::string::npos; })) << node.out();
  node.Signal(SIGINT);
  EXPECT_EQ(node.Finish(), 0) << node.err();
  EXPECT_NE(node.out().find("  Network:      regtest\n"), std::string::npos) << node.out();
  EXPECT_NE(node.out().find("  Mine threads: 1\n"), std::string::npos) << node.out();
  EXPECT_NE(node.out().find("Generated miner private key: "), std::string::npos) << node.out();
  const std::vector<std::string> messages = logMessages(node.err());
  std::vector<std::string> milestones;
  for (const std::string& m : messages)
    for (const char* start : {"Mining reward address: ", "CPU miner started with 1 thread(s)", "[miner] starting 1 mining",
                              "Stopping miner...", "Shutdown complete.", "Closing database..."})
      if (m.starts_with(start) && (milestones.empty() || milestones.back() != start)) milestones.push_back(start);
  EXPECT_EQ(milestones, (std::vector<std::string>{"Mining reward address: ", "[miner] starting 1 mining",
                                                  "CPU miner started with 1 thread(s)", "Stopping miner...",
                                                  "Shutdown complete.", "Closing database..."}))
      << node.err();
  EXPECT_NE(node.err().find("[miner] thread 0 stopped"), std::string::npos);
}

// A payout address that does not decode disables the sweeper only.
TEST(NodeTest, BadPayoutAddressKeepsMining) {
  testutil::TempDir dir;
  NodeProcess node({"--network", "regtest", "--data-dir", dir.str(), "--mine", "--mine-threads", "1",
                    "--sync-wait-timeout", "0s", "--payout-addr", "not-an-address"});
  ASSERT_TRUE(node.WaitForLog("Payout sweeper disabled: payout: invalid destAddr: ")) << node.err();
  ASSERT_TRUE(node.WaitForLog("[miner] block ")) << node.err();
  node.Signal(SIGTERM);
  EXPECT_EQ(node.Finish(), 0) << node.err();
}

// A store write that fails (here: the file size limit, as a full disk
// would) stops the node in order with one fatal line and status 1, instead
// of mining on top of a block the store does not have.
TEST(NodeTest, FailedStoreWriteStopsTheNode) {
  testutil::TempDir dir;
  signal(SIGXFSZ, SIG_IGN);  // inherited: an oversized write fails with EFBIG instead of killing the child
  NodeProcess node({"--network", "regtest", "--data-dir", dir.str(), "--mine", "--mine-threads", "1",
                    "--sync-wait-timeout", "0s"});
  ASSERT_TRUE(node.WaitForLog("[miner] block ")) << node.err();
  const rlimit limit{256 << 10, 256 << 10};
  ASSERT_EQ(prlimit(node.pid(), RLIMIT_FSIZE, &limit, nullptr), 0);
  ASSERT_TRUE(node.WaitForLog("Fatal: chain store write failed, shutting down: store write failed: ")) << node.err();
  EXPECT_EQ(node.Finish(), 1) << node.err();
  signal(SIGXFSZ, SIG_DFL);
  const std::vector<std::string> messages = logMessages(node.err());
  size_t fatal = 0;
  for (const std::string& m : messages) fatal += m.starts_with("Fatal: ");
  EXPECT_EQ(fatal, 1u) << node.err();
  const auto at = [&](const char* m) { return std::find(messages.begin(), messages.end(), m) - messages.begin(); };
  EXPECT_LT(at("Stopping miner..."), at("Shutdown complete.")) << node.err();
  EXPECT_LT(at("Shutdown complete."), at("Closing database...")) << node.err();
  EXPECT_LT(at("Closing database..."), static_cast<long>(messages.size())) << node.err();
}

}  // namespace
}  // namespace qvan::node
