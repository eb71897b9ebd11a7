/*
 * Tests how LoadConfig turns command-line options and environment variables into a Config:
 * defaults, each option's field, per-network addresses and data directory, path expansion, seed
 * splitting, and error and help outcomes. Tests that read the environment first install a
 * ScopedEnv, usually homeEnv(), so HOME, APPDATA, USERPROFILE and two test variables hold known
 * values and are restored at scope end. mustLoad fails the test on either a flag error or a
 * configuration error and returns the Config. Results are compared whole with operator== or field
 * by field.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qvan::config {
namespace {

using namespace std::chrono_literals;

// Sets (or with nullptr clears) environment variables for one scope and
// restores the old values afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name);
      // The old value is copied into a string because the pointer getenv returns may not survive
      // the setenv that follows.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      set(name, value);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    // Restoring in reverse order means a name listed twice ends up with its value from before the
    // scope.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) set(it->first, it->second ? it->second->c_str() : nullptr);
  }

 private:
  static void set(const char* name, const char* value) {
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// The environment most tests run in: a home directory and no Windows variables.
ScopedEnv homeEnv() {
  // This returns a prvalue, relying on guaranteed copy elision since ScopedEnv cannot be copied.
  // QVAN_VAR is "/v" for the expansion cases, and QVAN_UNSET is cleared so it expands to nothing.
  return ScopedEnv{{"APPDATA", nullptr}, {"USERPROFILE", nullptr}, {"HOME", "/home/u"}, {"QVAN_VAR", "/v"},
                   {"QVAN_UNSET", nullptr}};
}

// Brackets around each argument make empty arguments visible in failure messages.
std::string join(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += "[" + a + "]";
  return s;
}

Config mustLoad(const std::vector<std::string>& args) {
  LoadResult r = LoadConfig(args);
  // Flag parsing and configuration checks report separately, so both must succeed.
  EXPECT_EQ(r.flags.status, FlagOutcome::Status::kOk) << join(args) << ": " << r.flags.error;
  EXPECT_TRUE(r.err.ok()) << join(args) << ": " << r.err.message();
  return r.config;
}

TEST(ConfigTest, Defaults) {
  auto env = homeEnv();
  Config want;
  want.DataDir = "/home/u/.zeridode";
  // hardware_concurrency may return 0, so the default thread count is clamped to at least 1.
  want.MineThreads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  EXPECT_EQ(want.Network, "mainnet");
  EXPECT_EQ(want.RPCAddr, "127.0.0.1:9332");
  EXPECT_EQ(want.P2PAddr, "0.0.0.0:9333");
  EXPECT_EQ(want.LogLevel, "info");
  EXPECT_EQ(want.MaxPeers, 125);
  EXPECT_EQ(want.MaxMempool, 300);
  EXPECT_EQ(want.PayoutThresholdAtoms, 100'000'000'000);
  EXPECT_TRUE(want.SyncBeforeMine);
  EXPECT_EQ(want.SyncWaitTimeout, 300s);
  EXPECT_FALSE(want.Mine || want.GPU);
  // DefaultConfig keeps the base directory, while LoadConfig appends the network name, as the next
  // lines show.
  EXPECT_TRUE(DefaultConfig() == want);

  // No options: mainnet in the per-user directory.
  want.DataDir = "/home/u/.zeridode/mainnet";
  EXPECT_TRUE(mustLoad({}) == want);
}

TEST(ConfigTest, EveryOptionSetsItsField) {
  auto env = homeEnv();
  // Every option uses the "=" form. The heartbeat token has no matching field in `want`, so it
  // must not change anything. "1m30s" goes through duration parsing to 90s.
  Config got = mustLoad({"--data-dir=/d",
                         "--network=testnet",
                         "--rpc-addr=127.0.0.1:1",
                         "--rpc-user=u",
                         "--rpc-pass=p",
                         "--p2p-addr=0.0.0.0:2",
                         "--mine",
                         "--miner-key=ab",
                         "--seeds=s:1",
                         "--log-level=debug",
                         "--max-peers=3",
                         "--max-mempool=4",
                         "--mine-threads=5",
                         "--gpu",
                         "--payout-addr=addr",
                         "--payout-threshold=6000000000000",
                         "--heartbeat-url=http://127.0.0.1/h",
                         "--heartbeat-token=ignored",
                         "--heartbeat-worker=w",
                         "--sync-before-mine=false",
                         "--sync-wait-timeout=1m30s"});
  Config want{
      .DataDir = "/d/testnet",
      .Network = "testnet",
      .RPCAddr = "127.0.0.1:1",
      .RPCUser = "u",
      .RPCPass = "p",
      .P2PAddr = "0.0.0.0:2",
      .Mine = true,
      .MinerKey = "ab",
      .SeedPeers = {"s:1"},
      .LogLevel = "debug",
      .MaxPeers = 3,
      .MaxMempool = 4,
      .MineThreads = 5,
      .GPU = true,
      .PayoutAddr = "addr",
      .PayoutThresholdAtoms = 6'000'000'000'000,
      .HeartbeatURL = "http://127.0.0.1/h",
      .HeartbeatWorker = "w",
      .SyncBeforeMine = false,
      .SyncWaitTimeout = 90s,
  };
  EXPECT_TRUE(got == want);
}

TEST(ConfigTest, TestnetAddresses) {
  auto env = homeEnv();
  const struct {
    std::vector<std::string> args;
    const char* rpc;
    const char* p2p;
  } cases[] = {
      {{"--network", "testnet"}, "127.0.0.1:19332", "0.0.0.0:19333"},
      {{"--network", "testnet", "--rpc-addr", "127.0.0.1:9332"}, "127.0.0.1:19332", "0.0.0.0:19333"},
      {{"--rpc-addr", "127.0.0.1:9332", "--network", "testnet"}, "127.0.0.1:19332", "0.0.0.0:19333"},
      {{"--network", "testnet", "--rpc-addr", "127.0.0.1:9400"}, "127.0.0.1:9400", "0.0.0.0:19333"},
      {{"--network", "testnet", "--p2p-addr", "0.0.0.0:9333"}, "127.0.0.1:19332", "0.0.0.0:19333"},
      {{"--network", "testnet", "--p2p-addr", "127.0.0.1:9333"}, "127.0.0.1:19332", "127.0.0.1:9333"},
      {{"--network", "testnet", "--rpc-addr", "localhost:9332"}, "localhost:9332", "0.0.0.0:19333"},
      {{"--network", "mainnet", "--rpc-addr", "127.0.0.1:19332"}, "127.0.0.1:19332", "0.0.0.0:9333"},
      {{"--network", "regtest"}, "127.0.0.1:29332", "0.0.0.0:29333"},
      {{"--network", "regtest", "--rpc-addr", "127.0.0.1:9400"}, "127.0.0.1:9400", "0.0.0.0:29333"},
      {{"--network", "regtest", "--p2p-addr", "127.0.0.1:0"}, "127.0.0.1:29332", "127.0.0.1:0"},
  };
  for (const auto& c : cases) {
    Config got = mustLoad(c.args);
    EXPECT_EQ(got.RPCAddr, c.rpc) << join(c.args);
    EXPECT_EQ(got.P2PAddr, c.p2p) << join(c.args);
  }
}

// The directory is expanded for "~", "$VAR" and "${VAR}", cleaned of "//", "." and trailing "/",
// and then joined with the network name. "%VAR%", backslashes, "~user" and an inner "~" stay
// literal, and an empty directory gives the bare relative network name.
TEST(ConfigTest, DataDirIsExpandedAndPerNetwork) {
  auto env = homeEnv();
  const struct {
    const char* data_dir;
    const char* network;
    const char* want;
  } cases[] = {
      {"~", "mainnet", "/home/u/mainnet"},
      {"~", "testnet", "/home/u/testnet"},
      {"~/q", "mainnet", "/home/u/q/mainnet"},
      {"~/q/", "testnet", "/home/u/q/testnet"},
      {"$QVAN_VAR/x", "mainnet", "/v/x/mainnet"},
      {"${QVAN_VAR}x", "mainnet", "/vx/mainnet"},
      {"$QVAN_UNSET/x", "mainnet", "/x/mainnet"},
      {"%QVAN_VAR%", "mainnet", "%QVAN_VAR%/mainnet"},
      {"~\\q", "mainnet", "~\\q/mainnet"},
      {"~user/q", "mainnet", "~user/q/mainnet"},
      {"a~/b", "mainnet", "a~/b/mainnet"},
      {"/d", "testnet", "/d/testnet"},
      {"/d", "regtest", "/d/regtest"},
      {"/d//e/./f/", "testnet", "/d/e/f/testnet"},
      {"rel", "mainnet", "rel/mainnet"},
      {"", "mainnet", "mainnet"},
  };
  for (const auto& c : cases) {
    Config got = mustLoad({"--data-dir", c.data_dir, "--network", c.network});
    EXPECT_EQ(got.DataDir, c.want) << c.data_dir << " " << c.network;
  }
}

// "~" expands only alone or before "/", and that branch resolves "..". Plain variable expansion
// keeps doubled slashes ("a//v-b"). A "$" not followed by a name stays as it is.
TEST(ConfigTest, ExpandPath) {
  auto env = homeEnv();
  const struct {
    const char* path;
    const char* want;
  } cases[] = {
      {"~", "/home/u"},
      {"~/q", "/home/u/q"},
      {"~/q/../r", "/home/u/r"},
      {"$QVAN_VAR", "/v"},
      {"${QVAN_VAR}", "/v"},
      {"$QVAN_VAR$QVAN_VAR", "/v/v"},
      {"a/$QVAN_VAR-b", "a//v-b"},
      {"$HOME/x", "/home/u/x"},
      {"$", "$"},
      {"a$", "a$"},
      {"$/x", "$/x"},
      {"${QVAN_VAR", "QVAN_VAR"},  // an unclosed brace drops the "${"
      {"${}x", "x"},
      {"%QVAN_VAR%", "%QVAN_VAR%"},
  };
  for (const auto& c : cases) EXPECT_EQ(expandPath(c.path), c.want) << c.path;

  // With HOME unset, "~" stays literal while variables in the rest of the path still expand.
  ScopedEnv no_home{{"HOME", nullptr}};
  EXPECT_EQ(expandPath("~"), "~");
  EXPECT_EQ(expandPath("~/q"), "~/q");
  EXPECT_EQ(expandPath("~/$QVAN_VAR"), "~//v");
}

// APPDATA wins and gets "Zeridode" appended. Otherwise USERPROFILE, then HOME, get ".zeridode". An
// empty value counts as unset, a trailing slash is not doubled, and with none set the result is
// the relative ".zeridode".
TEST(ConfigTest, DefaultDataDir) {
  const struct {
    const char* appdata;
    const char* userprofile;
    const char* home;
    const char* want;
  } cases[] = {
      {"/a", "/p", "/h", "/a/Zeridode"},
      {"/a", nullptr, nullptr, "/a/Zeridode"},
      {"", "/p", "/h", "/p/.zeridode"},
      {nullptr, "/p", nullptr, "/p/.zeridode"},
      {nullptr, nullptr, "/h", "/h/.zeridode"},
      {"", "", "/h/", "/h/.zeridode"},
      {nullptr, nullptr, "", ".zeridode"},
      {nullptr, nullptr, nullptr, ".zeridode"},
  };
  for (const auto& c : cases) {
    ScopedEnv env{{"APPDATA", c.appdata}, {"USERPROFILE", c.userprofile}, {"HOME", c.home}};
    EXPECT_EQ(defaultDataDir(), c.want) << c.want;
    EXPECT_EQ(DefaultConfig().DataDir, c.want);
  }
}

// Network names are case-sensitive. The flag still parses as ok while the error lands in `err`,
// with the name quoted and escaped (quote and newline shown as \" and \n).
TEST(ConfigTest, UnknownNetwork) {
  auto env = homeEnv();
  const struct {
    const char* network;
    const char* error;
  } cases[] = {
      {"Testnet", "unknown network \"Testnet\" (use mainnet or testnet)"},
      {"MAINNET", "unknown network \"MAINNET\" (use mainnet or testnet)"},
      {"", "unknown network \"\" (use mainnet or testnet)"},
      {"a\"b\n", "unknown network \"a\\\"b\\n\" (use mainnet or testnet)"},
  };
  for (const auto& c : cases) {
    LoadResult r = LoadConfig({"--network", c.network});
    EXPECT_EQ(r.flags.status, FlagOutcome::Status::kOk);
    EXPECT_EQ(r.err.message(), c.error);
  }
}

// The value is split on commas and each piece trimmed of whitespace, but empty pieces are kept;
// only an entirely empty value yields no seeds.
TEST(ConfigTest, SeedsAreSplitAndTrimmed) {
  auto env = homeEnv();
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> want;
  } cases[] = {
      {{}, {}},
      {{"--seeds", ""}, {}},
      {{"--seeds", "a:1"}, {"a:1"}},
      {{"--seeds", " a:1 ,\tb:2\n"}, {"a:1", "b:2"}},
      {{"--seeds", " a:1 , ,b:2,,"}, {"a:1", "", "b:2", "", ""}},
      {{"--seeds", ","}, {"", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(mustLoad(c.args).SeedPeers, c.want) << join(c.args);
}

TEST(ConfigTest, HeartbeatTokenIsAcceptedAndDiscarded) {
  auto env = homeEnv();
  EXPECT_TRUE(mustLoad({"--heartbeat-token", "secret", "--mine"}) == mustLoad({"--mine"}));
}

// A bad option value gives kError and exit code 2, while -h gives kHelp with exit code 0. Each
// option must appear as a line "-name kind" followed by its description with the default. The
// data-dir default is the base directory without a network.
TEST(ConfigTest, OptionErrorsAndHelp) {
  auto env = homeEnv();
  LoadResult bad = LoadConfig({"--max-peers", "many"});
  EXPECT_EQ(bad.flags.status, FlagOutcome::Status::kError);
  EXPECT_EQ(bad.flags.ExitCode(), 2);
  EXPECT_EQ(bad.flags.error, "invalid value \"many\" for flag -max-peers: parse error");

  LoadResult help = LoadConfig({"-h"});
  EXPECT_EQ(help.flags.status, FlagOutcome::Status::kHelp);
  EXPECT_EQ(help.flags.ExitCode(), 0);
  const std::string& text = help.flags.text;
  EXPECT_EQ(text.rfind("Usage of zeridoded:\n", 0), 0u);
  const struct {
    const char* option;
    const char* kind;
    const char* shown;  // part of the help text and its default
  } options[] = {
      {"data-dir", "string", "Directory for blockchain data and database (default \"/home/u/.zeridode\")"},
      {"network", "string", "Network to use: mainnet or testnet (default \"mainnet\")"},
      {"rpc-addr", "string", "(must be localhost) (default \"127.0.0.1:9332\")"},
      {"rpc-user", "string", "Username for RPC HTTP Basic Auth (empty = no auth) (default \"\")"},
      {"rpc-pass", "string", "Password for RPC HTTP Basic Auth"},
      {"p2p-addr", "string", "P2P listen address (default \"0.0.0.0:9333\")"},
      {"mine", "bool", "Enable CPU miner (default false)"},
      {"miner-key", "string", "(generated if empty)"},
      {"seeds", "string", "Comma-separated list of seed peer addresses (host:port)"},
      {"log-level", "string", "debug, info, warn, error (default \"info\")"},
      {"max-peers", "int", "Maximum number of simultaneous peer connections (default 125)"},
      {"max-mempool", "int", "Maximum mempool size in megabytes (default 300)"},
      {"mine-threads", "int", "(default: number of logical CPUs)"},
      {"gpu", "bool", "falls back to CPU-only if no device available) (default false)"},
      {"payout-addr", "string", "whenever balance >= --payout-threshold (default \"\")"},
      {"payout-threshold", "int64", "Ignored when --payout-addr is empty (default 100000000000)"},
      {"heartbeat-url", "string", "derived from --miner-key \u2014 no separate API token needed"},
      {"heartbeat-token", "string", "Deprecated: ignored."},
      {"heartbeat-worker", "string", "(e.g. \"gpu-rig-1\") (default \"\")"},
      {"sync-before-mine", "bool", "on top of genesis (default true)"},
      {"sync-wait-timeout", "duration", "--sync-before-mine are set (default 5m0s)"},
  };
  for (const auto& o : options) {
    EXPECT_NE(text.find(std::string("\n  -") + o.option + " " + o.kind + "\n"), std::string::npos) << o.option;
    EXPECT_NE(text.find(o.shown), std::string::npos) << o.option;
  }
}

}  // namespace
}  // namespace qvan::config
