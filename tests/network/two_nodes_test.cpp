// Two real node processes on loopback: the second, seeded with the first,
// catches up with the chain the first was started with.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <regex>

#include "net_fixtures.h"
#include "storage/disk_db.h"
#include "testutil/testutil.h"

extern char** environ;

namespace qvan::network {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

// The node binary as a child process whose standard error is collected.
// A child still running at destruction is killed.
class NodeProcess {
 public:
  // Standard input and output go to /dev/null, and standard error goes to the pipe's write end.
  // The parent closes its own copy of the write end so that the read end reports EOF once the
  // child exits. O_CLOEXEC keeps the raw pipe descriptors out of the child, and the dup2 onto
  // descriptor 2 gives the child an inheritable copy. If pipe2 fails, pid_ and fd_ stay -1.
  explicit NodeProcess(const std::vector<std::string>& args) {
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> all = {QVAN_NODE_BINARY};
    all.insert(all.end(), args.begin(), args.end());
    pid_ = testutil::Spawn(all, &actions);
    posix_spawn_file_actions_destroy(&actions);
    close(err[1]);
    fd_ = err[0];
  }
  // Killing and reaping any child still running keeps a failed test from leaving a node behind.
  ~NodeProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }

  const std::string& err() const { return text_; }

  // Reads standard error until `pattern` matches; the match, or nullopt
  // when the time is up or the pipe closed first.
  std::optional<std::smatch> WaitFor(const std::regex& pattern, std::chrono::seconds timeout = 60s) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      std::smatch m;
      if (std::regex_search(text_, m, pattern)) return m;
      if (fd_ < 0) return std::nullopt;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n > 0) {
        text_.append(buf, static_cast<size_t>(n));
      } else {
        close(fd_);
        fd_ = -1;
      }
    }
  }

  // Interrupts the node and returns its exit status (-1 when it hangs).
  int Stop() {
    kill(pid_, SIGINT);
    auto done = WaitFor(std::regex("Closing database\\.\\.\\.\n"), 30s);
    int status = 0;
    if (!done) kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return done && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string text_;
};

// 620 blocks are written straight into A's store before A runs, so B can reach that tip only by
// syncing it from A.
TEST(TwoNodesTest, SecondProcessReachesTheFirstOnesTip) {
  testutil::TempDir dirA, dirB;
  auto gen = Gen(11);
  const auto blocks = gen->Extend(gen->Genesis().Header.Hash(), 620);
  {
    const std::string chaindata = dirA.str() + "/testnet/chaindata";
    std::filesystem::create_directories(chaindata);
    auto db = storage::OpenDiskDB(chaindata);
    ASSERT_TRUE(db.ok()) << db.error().message();
    auto bc = chain::NewBlockchain(std::make_shared<chain::ChainParams>(chain::TestNetParams()), **db);
    ASSERT_TRUE(bc.ok());
    for (const auto& b : blocks) ASSERT_TRUE((*bc)->ProcessBlock(b).ok());
    ASSERT_TRUE((*bc)->Flush().ok());
  }
  const std::string tip = util::Hex(blocks.back().Header.Hash());

  // Port 0 lets the system pick the port. The chosen address is parsed from A's log and given to B
  // as its only seed.
  NodeProcess a({"--network", "testnet", "--data-dir", dirA.str(), "--p2p-addr", "127.0.0.1:0", "--rpc-addr",
                 "127.0.0.1:0"});
  auto listening = a.WaitFor(std::regex("\\[p2p\\] listening on (127\\.0\\.0\\.1:[0-9]+)\n"));
  ASSERT_TRUE(listening) << a.err();
  const std::string addrA = (*listening)[1];
  EXPECT_NE(a.err().find("Blockchain initialized: height=620 tip=" + tip), std::string::npos) << a.err();

  NodeProcess b({"--network", "testnet", "--data-dir", dirB.str(), "--p2p-addr", "127.0.0.1:0", "--rpc-addr",
                 "127.0.0.1:0", "--seeds", addrA});
  ASSERT_TRUE(b.WaitFor(std::regex("Connecting to 1 seed peer\\(s\\)\\.\\.\\.\n"))) << b.err();
  // The longer timeout allows B to fetch and accept all 620 blocks.
  ASSERT_TRUE(b.WaitFor(std::regex("\\[p2p\\] accepted block " + tip + " height=620 from " + addrA), 120s))
      << b.err();
  EXPECT_EQ(b.Stop(), 0) << b.err();
  EXPECT_EQ(a.Stop(), 0) << a.err();
  EXPECT_NE(b.err().find("Stopping P2P server...\n"), std::string::npos);
}

}  // namespace
}  // namespace qvan::network
