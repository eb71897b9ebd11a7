// The command line of zeridode-cli: options, the method and its arguments,
// the JSON-or-text rule for arguments, addresses and the indented output.
#include <gtest/gtest.h>

#include "cli/args.h"
#include "cli/rpc_client.h"

namespace qvan::cli {
namespace {

using nlohmann::json;

// An argument that parses entirely as JSON becomes that value; anything else, including "",
// "00ff", "[1," and "5 6", is passed as the raw text in a string.
TEST(CliArgs, ArgumentIsJSONWhenItParses) {
  const struct {
    std::string arg;
    json want;
  } cases[] = {
      {"5", json(5)},
      {"-3", json(-3)},
      {"1.5", json(1.5)},
      {"true", json(true)},
      {"null", json(nullptr)},
      {"[1,\"a\"]", json::array({1, "a"})},
      {"{\"a\":1}", json{{"a", 1}}},
      {"\"quoted\"", json("quoted")},
      {"abc", json("abc")},
      {"00ff", json("00ff")},  // not a JSON number: leading zero
      {"mhmdd3iZkLPDD968s6AonXfYEhHf8pc9ov", json("mhmdd3iZkLPDD968s6AonXfYEhHf8pc9ov")},
      {"", json("")},
      {"[1,", json("[1,")},
      {"5 6", json("5 6")},
  };
  for (const auto& c : cases) EXPECT_EQ(ArgToJSON(c.arg), c.want) << "arg " << c.arg;
}

// Each network brings its own default RPC address, and both "-name value" and "--name=value" forms
// are accepted.
TEST(CliArgs, OptionsMethodAndArguments) {
  const struct {
    std::vector<std::string> args;
    std::string network, addr, user, pass, method;
    std::vector<std::string> rest;
  } cases[] = {
      {{"getblockcount"}, "testnet", "127.0.0.1:19332", "", "", "getblockcount", {}},
      {{"-network", "mainnet", "getblockhash", "0"}, "mainnet", "127.0.0.1:9332", "", "", "getblockhash", {"0"}},
      {{"--network=regtest", "getblock", "ab", "2"}, "regtest", "127.0.0.1:29332", "", "", "getblock", {"ab", "2"}},
      {{"-rpc-addr", "127.0.0.1:4000", "-rpc-user", "u", "-rpc-pass=p", "stop"},
       "testnet", "127.0.0.1:4000", "u", "p", "stop", {}},
      // Arguments after the method are never options.
      {{"estimatesmartfee", "-1", "--network", "x"}, "testnet", "127.0.0.1:19332", "", "", "estimatesmartfee",
       {"-1", "--network", "x"}},
      {{"--", "-odd"}, "testnet", "127.0.0.1:19332", "", "", "-odd", {}},
  };
  // The network name is checked both as chosen and as the name of the loaded parameters.
  for (const auto& c : cases) {
    ParsedArgs p = ParseArgs(c.args);
    ASSERT_EQ(p.flags.status, config::FlagOutcome::Status::kOk) << c.method << ": " << p.flags.text;
    EXPECT_EQ(p.options.Network, c.network) << c.method;
    EXPECT_EQ(p.options.Params.Name, c.network) << c.method;
    EXPECT_EQ(p.options.RPCAddr, c.addr) << c.method;
    EXPECT_EQ(p.options.RPCUser, c.user) << c.method;
    EXPECT_EQ(p.options.RPCPass, c.pass) << c.method;
    EXPECT_EQ(p.options.Method, c.method);
    EXPECT_EQ(p.options.Args, c.rest) << c.method;
  }
}

// Each error text starts with the reason on its own line and also carries the usage text; network
// names are case-sensitive.
TEST(CliArgs, BadCommandLines) {
  const struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{}, "missing METHOD"},
      {{"-network", "regtest"}, "missing METHOD"},
      {{"-network", "Testnet", "x"}, "unknown network \"Testnet\" (use mainnet, testnet or regtest)"},
      {{"-bogus", "x"}, "flag provided but not defined: -bogus"},
      {{"-rpc-addr"}, "flag needs an argument: -rpc-addr"},
  };
  for (const auto& c : cases) {
    ParsedArgs p = ParseArgs(c.args);
    ASSERT_EQ(p.flags.status, config::FlagOutcome::Status::kError) << c.line;
    EXPECT_EQ(p.flags.text.substr(0, c.line.size() + 1), c.line + "\n");
    EXPECT_NE(p.flags.text.find("Usage: zeridode-cli"), std::string::npos);
  }
  // -h yields the help status rather than an error, and its text lists the createpayment
  // arguments.
  ParsedArgs help = ParseArgs({"-h"});
  EXPECT_EQ(help.flags.status, config::FlagOutcome::Status::kHelp);
  EXPECT_NE(help.flags.text.find("createpayment PRIVKEYHEX UTXOS DESTADDR AMOUNT_ATOMS [FEE_ATOMS]"), std::string::npos);
}

// The port must be digits in 1 to 65535, the host must not be empty, and an IPv6 host needs
// brackets directly followed by ":port".
TEST(CliArgs, HostAndPort) {
  const struct {
    std::string addr;
    std::string host;
    int port;  // 0: an error
  } cases[] = {
      {"127.0.0.1:19332", "127.0.0.1", 19332},
      {"localhost:1", "localhost", 1},
      {"[::1]:8080", "::1", 8080},
      {"127.0.0.1", "", 0},
      {"127.0.0.1:", "", 0},
      {":80", "", 0},
      {"127.0.0.1:0", "", 0},
      {"127.0.0.1:65536", "", 0},
      {"127.0.0.1:12x", "", 0},
      {"::1:80", "", 0},
      {"[::1]80", "", 0},
  };
  for (const auto& c : cases) {
    auto hp = SplitHostPort(c.addr);
    // A zero port in the table means the address must be rejected, so host and port are not
    // checked.
    if (c.port == 0) {
      EXPECT_FALSE(hp.ok()) << c.addr;
      continue;
    }
    ASSERT_TRUE(hp.ok()) << c.addr << ": " << hp.error().message();
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
  }
}

TEST(CliArgs, IndentedOutput) {
  const struct {
    json v;
    std::string want;
  } cases[] = {
      {json(7), "7"},
      {json(50.0), "50"},
      {json("a<b"), "\"a\\u003cb\""},
      {json::array(), "[]"},
      {json::object(), "{}"},
      {json::array({1, 2}), "[\n  1,\n  2\n]"},
      {json{{"b", json::array({true})}, {"a", json::object()}}, "{\n  \"a\": {},\n  \"b\": [\n    true\n  ]\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatIndented(c.v), c.want) << c.want;
}

}  // namespace
}  // namespace qvan::cli
