// The client against a small loopback HTTP server that answers like the
// node: results, RPC errors, refused credentials, and no server at all.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "cli/cli.h"
#include "cli/rpc_client.h"
#include "util/thread_annotations.h"

namespace qvan::cli {
namespace {

using nlohmann::json;

// Answers every POST from a table of method -> reply body; requires Basic
// auth "u:p" when `auth` is set. Stopped and joined on destruction.
class FakeNode {
 public:
  explicit FakeNode(bool auth) {
    // The handler runs on the server thread, so it stores the last request under `mu_` for
    // `last()` to read from the test thread.
    server_.Post("/", [this, auth](const httplib::Request& req, httplib::Response& res) {
      // A header that doesn't equal the fixed Basic string gets a 401 challenge with no JSON body.
      // The Credentials test satisfies it with -rpc-user u and -rpc-pass p.
      if (auth && req.get_header_value("Authorization") != "Basic dTpw") {
        res.status = 401;
        res.set_header("WWW-Authenticate", "Basic realm=\"jsonrpc\"");
        return;
      }
      json r = json::parse(req.body);
      {
        util::MutexLock lock(mu_);
        last_ = r;
      }
      const std::string m = r.at("method");
      // The reply echoes the request id with `result` and `error` both null, then fills exactly
      // one of them by method.
      json reply = {{"id", r.at("id")}, {"result", nullptr}, {"error", nullptr}};
      if (m == "echo") reply["result"] = r.at("params");
      else if (m == "stop") reply["result"] = "Quorvan node stopping.";
      else if (m == "getblockcount") reply["result"] = 42;
      else reply["error"] = {{"code", -32601}, {"message", "Method not found"}};
      res.set_content(reply.dump(), "application/json");
    });
    // Binding picks a free loopback port before listening starts, so `addr()` is valid as soon as
    // the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FakeNode() {
    // stop() only ends a server that is already listening.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server_.stop();
    thread_.join();
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  json last() {
    util::MutexLock lock(mu_);
    return last_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  util::Mutex mu_;
  json last_ GUARDED_BY(mu_);
};

struct Ran {
  int status;
  std::string out, err;
};
// Runs the CLI with empty standard input and captures status, stdout and stderr.
Ran run(const std::vector<std::string>& args) {
  std::istringstream in;
  std::ostringstream out, err;
  int status = Run(args, in, out, err);
  return {status, out.str(), err.str()};
}

TEST(CliClient, AnswersOfTheNode) {
  FakeNode node(false);
  // `echo` returns its params, showing the CLI sends "abc" as a string, "5" as a number and "[1]"
  // as an array, then prints results as indented JSON. An RPC error goes to stderr with status 1.
  const struct {
    std::vector<std::string> call;
    int status;
    std::string out, err;
  } cases[] = {
      {{"stop"}, 0, "Quorvan node stopping.\n", ""},
      {{"getblockcount"}, 0, "42\n", ""},
      {{"echo", "abc", "5", "[1]"}, 0, "[\n  \"abc\",\n  5,\n  [\n    1\n  ]\n]\n", ""},
      {{"nosuchmethod"}, 1, "", "error code -32601: Method not found\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-rpc-addr", node.addr()};
    args.insert(args.end(), c.call.begin(), c.call.end());
    Ran r = run(args);
    EXPECT_EQ(r.status, c.status) << c.call[0];
    EXPECT_EQ(r.out, c.out) << c.call[0];
    EXPECT_EQ(r.err, c.err) << c.call[0];
  }
  // The last request belongs to the final case; a call without arguments sends an empty params
  // array, not null.
  EXPECT_EQ(node.last().at("method"), "nosuchmethod");
  EXPECT_EQ(node.last().at("params"), json::array());
}

TEST(CliClient, Credentials) {
  FakeNode node(true);
  Ran ok = run({"-rpc-addr", node.addr(), "-rpc-user", "u", "-rpc-pass", "p", "getblockcount"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "42\n");
  // Both missing credentials and a wrong password get the 401, which the client reports as an
  // authentication failure with status 1.
  for (const auto& creds : {std::vector<std::string>{}, std::vector<std::string>{"-rpc-user", "u", "-rpc-pass", "x"}}) {
    std::vector<std::string> args = {"-rpc-addr", node.addr()};
    args.insert(args.end(), creds.begin(), creds.end());
    args.push_back("getblockcount");
    Ran r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "authentication failed at " + node.addr() + ": check -rpc-user and -rpc-pass (HTTP 401)\n");
  }
}

TEST(CliClient, NodeUnreachable) {
  std::string addr;
  {
    // The server is started and destroyed inside this scope, leaving a port on which nothing
    // listens.
    FakeNode gone(false);
    addr = gone.addr();
  }
  Ran r = run({"-rpc-addr", addr, "getblockcount"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("cannot reach the node at " + addr + ": ", 0), 0u) << r.err;

  // An address without a port is rejected before any connection, with the same status 2 as an
  // unreachable node.
  Ran bad = run({"-rpc-addr", "nowhere", "getblockcount"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "invalid -rpc-addr: invalid address \"nowhere\": want host:port\n");
}

}  // namespace
}  // namespace qvan::cli
