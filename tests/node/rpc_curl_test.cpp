// Drives the node's JSON-RPC with curl: a few methods of each group, the
// refusal without credentials, and "stop", which ends the node with 0.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testutil/testutil.h"

extern char** environ;

namespace qvan::node {
namespace {

using namespace std::chrono_literals;

// A loopback port that was free a moment ago.
int freePort() {
  // sin_port stays 0 from the value initialisation, so bind lets the kernel choose a free loopback
  // port, which getsockname reads back before the socket is closed and the port released.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// A child process with standard output and error in files; killed when
// still running at destruction.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::string& outFile, const std::string& errFile) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard input is /dev/null, so the node reads end-of-file instead of the test runner's
    // input.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // O_TRUNC empties the file first, so waitForText matches only lines this child writes.
    posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_ = testutil::Spawn(args, &fa);
    // The file actions are needed only during the spawn call itself.
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() {
    // Wait sets pid_ to -1 once the process is reaped, so only a child still running is killed and
    // reaped here.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  void Signal(int sig) { kill(pid_, sig); }
  // The exit status, or -1 when it has not ended within `timeout` (it is
  // then killed).
  int Wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    // WNOHANG returns 0 while the child runs; on timeout pid_ is kept, so the destructor kills it.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(20ms);
    }
    pid_ = -1;
    // An exit gives its code; death by a signal gives 128 plus the signal, for example 137 for
    // SIGKILL.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
};

// Runs curl with `args` and returns what it printed; -w prints the status
// after the body.
std::string curl(const std::string& args) {
  // -s hides progress while -S keeps errors, and 2>&1 puts them in the result; -w appends "|" and
  // the status, giving for example "unauthorized\n|401".
  std::string cmd = "curl -s -S --max-time 20 -w '|%{http_code}' " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Rereads the whole file every 20 ms, since the node writes its log while the test polls.
bool waitForText(const std::string& file, const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (testutil::ReadFile(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(NodeRPC, CurlCallsAndStop) {
  if (system("curl --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  testutil::TempDir dir;
  const std::string out = dir.str() + "/out", err = dir.str() + "/err";
  const int port = freePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  Child node({QVAN_NODE_BINARY, "--network", "testnet", "--data-dir", dir.str() + "/data", "--rpc-addr", addr,
              "--rpc-user", "op", "--rpc-pass", "pw", "--p2p-addr", "127.0.0.1:0"},
             out, err);
  ASSERT_TRUE(node.started());
  // Requests are sent only after the listening line appears.
  ASSERT_TRUE(waitForText(err, "[rpc] JSON-RPC server listening on " + addr, 30s)) << testutil::ReadFile(err);
  EXPECT_NE(testutil::ReadFile(err).find("[rpc] HTTP Basic Auth enabled"), std::string::npos);

  const std::string url = "http://" + addr + "/";
  auto call = [&](const std::string& body) {
    return curl("-u op:pw -H 'Content-Type: application/json' --data-binary '" + body + "' " + url);
  };
  // Missing or wrong credentials get 401, and the node keeps running, as the later calls show.
  EXPECT_EQ(curl("--data-binary '{\"method\":\"stop\"}' " + url), "unauthorized\n|401");
  EXPECT_EQ(curl("-u op:wrong --data-binary '{\"method\":\"stop\"}' " + url), "unauthorized\n|401");
  // Without --data-binary curl sends GET, which is answered with 405 even with the right
  // credentials.
  EXPECT_EQ(curl("-u op:pw " + url), "method not allowed\n|405");

  std::string info = call(R"({"id":1,"method":"getblockchaininfo"})");
  EXPECT_NE(info.find(R"("blocks":0)"), std::string::npos) << info;
  EXPECT_NE(info.find(R"("chain":"testnet")"), std::string::npos) << info;
  // The last five characters are the newline, "|" and the three-digit status.
  EXPECT_EQ(info.substr(info.size() - 5), "\n|200");
  EXPECT_NE(call(R"({"id":2,"method":"getmempoolinfo"})").find(R"("size":0)"), std::string::npos);
  EXPECT_NE(call(R"({"id":3,"method":"getmininginfo"})").find(R"("generate":false)"), std::string::npos);
  EXPECT_NE(call(R"({"id":4,"method":"getpeerinfo"})").find(R"("result":[])"), std::string::npos);
  EXPECT_NE(call(R"({"id":5,"method":"validateaddress","params":["x"]})").find(R"("isvalid":false)"),
            std::string::npos);

  EXPECT_EQ(call(R"({"id":9,"method":"stop"})"), "{\"id\":9,\"result\":\"Quorvan node stopping.\",\"error\":null}\n|200");
  // Wait returns 0 only for an exit with code 0.
  EXPECT_EQ(node.Wait(30s), 0) << testutil::ReadFile(err);
  const std::string log = testutil::ReadFile(err);
  const size_t requested = log.find("Shutdown requested via RPC"), stopping = log.find("Stopping RPC server..."),
               complete = log.find("Shutdown complete."), closing = log.find("Closing database...");
  // The lines must appear in order: the RPC request, the RPC server stopping, shutdown complete,
  // then the database closing.
  ASSERT_NE(requested, std::string::npos) << log;
  EXPECT_LT(requested, stopping);
  EXPECT_LT(stopping, complete);
  EXPECT_LT(complete, closing);
}

// A signal shuts down through the same sequence; without credentials on a
// non-loopback host the node warns.
TEST(NodeRPC, SignalShutdownAndNoAuthWarning) {
  testutil::TempDir dir;
  const std::string out = dir.str() + "/out", err = dir.str() + "/err";
  // A wildcard address with a user but no --rpc-pass, so the log shows no HTTP Basic Auth line.
  Child node({QVAN_NODE_BINARY, "--network", "testnet", "--data-dir", dir.str() + "/data", "--rpc-addr",
              "0.0.0.0:" + std::to_string(freePort()), "--rpc-user", "only-user", "--p2p-addr", "127.0.0.1:0"},
             out, err);
  ASSERT_TRUE(node.started());
  ASSERT_TRUE(waitForText(err, "[rpc] JSON-RPC server listening on", 30s)) << testutil::ReadFile(err);
  std::string log = testutil::ReadFile(err);
  EXPECT_NE(log.find("[rpc] WARNING: non-localhost RPC with no auth — set --rpc-user and --rpc-pass"), std::string::npos)
      << log;
  EXPECT_NE(log.find("[rpc] WARNING: binding RPC to non-localhost address 0.0.0.0"), std::string::npos) << log;
  EXPECT_EQ(log.find("[rpc] HTTP Basic Auth enabled"), std::string::npos) << log;
  node.Signal(SIGTERM);
  EXPECT_EQ(node.Wait(30s), 0);
  log = testutil::ReadFile(err);
  // "terminated" is the name SignalName gives SIGTERM.
  const size_t received = log.find("Received signal terminated, shutting down..."),
               stopping = log.find("Stopping RPC server..."), complete = log.find("Shutdown complete.");
  ASSERT_NE(received, std::string::npos) << log;
  EXPECT_LT(received, stopping);
  EXPECT_LT(stopping, complete);
}

}  // namespace
}  // namespace qvan::node
