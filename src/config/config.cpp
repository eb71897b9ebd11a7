/*
 * Builds the node's Config from defaults and the command line, and expands paths that use "~" or
 * environment variables. LoadConfig starts from DefaultConfig and binds each option in a Flag
 * table to a Config field, or to a local for the seeds and the ignored heartbeat token; ParseFlags
 * then fills them in. Only after a successful parse does LoadConfig split the seeds, move the
 * default addresses to the network's ports, check the network name and the cache size, and turn
 * DataDir into an expanded path ending in the network name. Every environment read goes through a
 * helper, so an unset variable and an empty one behave the same.
 */
#include "config/config.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "config/quote.h"

namespace qvan::config {

namespace {

std::string getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::optional<std::string> homeDir() {
  std::string home = getenv("HOME");
  if (home.empty()) return std::nullopt;
  return home;
}

// `a` joined with `b`, cleaned: "." and ".." resolved where possible, no
// doubled or trailing separators. An empty `a` gives `b` alone.
std::string joinPath(const std::string& a, const std::string& b) {
  // lexically_normal folds ".", ".." and doubled separators without touching the filesystem, and
  // an absolute `b` replaces `a`. The loop strips trailing separators but keeps a lone "/".
  // Example: ("/home/u", "x/../y/") gives "/home/u/y".
  std::string s = (std::filesystem::path(a) / b).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool isNameChar(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The shell's one-character special names ($1, $$, $?, ...).
bool isSpecialName(char c) { return std::string_view("*#$@!?-0123456789").find(c) != std::string_view::npos; }

// Replaces $NAME and ${NAME} with the environment's values. A "$" followed
// by no name stays; malformed braces ("${", "${}") are dropped.
std::string expandEnv(std::string_view s) {
  // Worked cases: "${HOME}x" reads rest "{HOME}x", where close is 5, so the name is "HOME" and 7
  // characters are consumed. "${}" consumes 3 characters and yields nothing. "${A" drops only "${"
  // and keeps "A". "$/" keeps "$" and then "/".
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    // A "$" that is the last character is copied as it is.
    if (s[i] != '$' || i + 1 == s.size()) {
      out.push_back(s[i++]);
      continue;
    }
    std::string_view rest = s.substr(i + 1);
    std::string_view name;
    size_t used = 0;  // characters after the "$"
    if (rest[0] == '{') {
      size_t close = rest.find('}');
      // Without a closing brace, only the "{" is skipped, and the text after it is copied
      // literally.
      used = close == std::string_view::npos ? 1 : close + 1;
      if (close != std::string_view::npos && close > 1) name = rest.substr(1, close - 1);
      else if (close == 1) used = 2;
    } else if (isSpecialName(rest[0])) {
      name = rest.substr(0, 1);
      used = 1;
    } else {
      while (used < rest.size() && isNameChar(rest[used])) ++used;
      name = rest.substr(0, used);
    }
    if (!name.empty()) out += getenv(std::string(name).c_str());
    else if (used == 0) out.push_back('$');
    i += 1 + used;
  }
  return out;
}

// Trims the C locale's six whitespace characters from both ends; text made only of whitespace
// gives "".
std::string trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(kSpace);
  return std::string(s.substr(b, e - b + 1));
}

// Every comma splits, so "a, ,b" gives {"a","","b"}, a trailing comma adds an empty last piece,
// and text without a comma gives one piece.
std::vector<std::string> splitSeeds(std::string_view s) {
  std::vector<std::string> out;
  for (;;) {
    size_t comma = s.find(',');
    out.push_back(trimSpace(s.substr(0, comma)));
    if (comma == std::string_view::npos) return out;
    s.remove_prefix(comma + 1);
  }
}

}  // namespace

std::string defaultDataDir() {
  if (std::string appdata = getenv("APPDATA"); !appdata.empty()) return joinPath(appdata, "Zeridode");
  if (std::string profile = getenv("USERPROFILE"); !profile.empty()) return joinPath(profile, ".zeridode");
  // With neither variable nor HOME set, joinPath("", ".zeridode") gives the relative ".zeridode".
  return joinPath(homeDir().value_or(""), ".zeridode");
}

std::string expandPath(const std::string& path) {
  std::string p = path;
  // Only "~" alone or "~/" is expanded, so "~user" is left as written. Tilde expansion runs before
  // variable expansion, and only the "~/" case passes through joinPath's normalising.
  if (p == "~" || p.starts_with("~/")) {
    if (auto home = homeDir()) {
      if (p == "~") return *home;
      p = joinPath(*home, p.substr(2));
    }
  }
  return expandEnv(p);
}

Config DefaultConfig() {
  Config c;
  c.DataDir = defaultDataDir();
  // hardware_concurrency returns 0 when the count is unknown, so the result is at least 1.
  c.MineThreads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return c;
}

LoadResult LoadConfig(const std::vector<std::string>& args) {
  LoadResult r;
  Config& c = r.config;
  // Defaults are in place before the table is built, so the usage text that ParseFlags renders
  // shows them.
  c = DefaultConfig();
  std::string seeds;
  std::string heartbeat_token;  // accepted for old command lines, never used
  // The targets point into `r` and into locals of this call, so the table must not outlive
  // LoadConfig.
  const Flag flags[] = {
      {"data-dir", "Directory for blockchain data and database", &c.DataDir},
      {"network", "Network to use: mainnet or testnet", &c.Network},
      {"rpc-addr", "JSON-RPC server listen address (must be localhost)", &c.RPCAddr},
      {"rpc-user", "Username for RPC HTTP Basic Auth (empty = no auth)", &c.RPCUser},
      {"rpc-pass", "Password for RPC HTTP Basic Auth (empty = no auth)", &c.RPCPass},
      {"p2p-addr", "P2P listen address", &c.P2PAddr},
      {"mine", "Enable CPU miner", &c.Mine},
      {"miner-key", "Hex-encoded private key for mining rewards (generated if empty)", &c.MinerKey},
      {"seeds", "Comma-separated list of seed peer addresses (host:port)", &seeds},
      {"log-level", "Log verbosity: debug, info, warn, error", &c.LogLevel},
      {"max-peers", "Maximum number of simultaneous peer connections", &c.MaxPeers},
      {"max-mempool", "Maximum mempool size in megabytes", &c.MaxMempool},
      {"mine-threads", "Number of parallel CPU mining threads (default: number of logical CPUs)", &c.MineThreads},
      {"gpu", "Enable GPU mining (OpenCL; falls back to CPU-only if no device available)", &c.GPU},
      {"payout-addr",
       "Optional destination address for auto-payout sweeps. When set, the node sweeps mined coins to this address "
       "whenever balance >= --payout-threshold",
       &c.PayoutAddr},
      {"payout-threshold",
       "Sweep threshold in atoms (default 100_000_000_000 = 1000 QVAN). Ignored when --payout-addr is empty",
       &c.PayoutThresholdAtoms},
      {"heartbeat-url",
       "Explorer endpoint that receives miner status pings. When empty no heartbeats are sent. Auth uses the pubkey "
       "derived from --miner-key \u2014 no separate API token needed",
       &c.HeartbeatURL},
      {"heartbeat-token", "Deprecated: ignored. The node now authenticates with its pubkey derived from --miner-key",
       &heartbeat_token},
      {"heartbeat-worker", "Optional worker identifier used when reporting to --heartbeat-url (e.g. \"gpu-rig-1\")",
       &c.HeartbeatWorker},
      {"utxo-cache",
       "Memory budget in megabytes of the UTXO cache; changes beyond it are written to the database",
       &c.UTXOCacheMB},
      {"sync-before-mine",
       "When true (default), wait for the local chain to catch up to the best peer before starting the miner. "
       "Prevents a fresh install from mining an orphan fork on top of genesis",
       &c.SyncBeforeMine},
      {"sync-wait-timeout",
       "Maximum time to wait for initial sync before starting the miner anyway (set to 0 to skip the wait "
       "entirely). Only relevant when --mine and --sync-before-mine are set",
       &c.SyncWaitTimeout},
  };
  r.flags = ParseFlags(flags, args, kProgramName);
  // On help or error the config is returned half-filled; callers must use only `flags`.
  if (r.flags.status != FlagOutcome::Status::kOk) return r;

  if (!seeds.empty()) c.SeedPeers = splitSeeds(seeds);
  // Only the exact mainnet default addresses are rewritten, whether they were defaulted or typed;
  // any other address is left alone. An unknown network skips both branches and fails just below.
  if (c.Network == "testnet") {
    if (c.RPCAddr == "127.0.0.1:9332") c.RPCAddr = "127.0.0.1:19332";
    if (c.P2PAddr == "0.0.0.0:9333") c.P2PAddr = "0.0.0.0:19333";
  } else if (c.Network == "regtest") {
    if (c.RPCAddr == "127.0.0.1:9332") c.RPCAddr = "127.0.0.1:29332";
    if (c.P2PAddr == "0.0.0.0:9333") c.P2PAddr = "0.0.0.0:29333";
  }
  // The comparison is exact and case-sensitive, so "Testnet" is rejected.
  if (c.Network != "mainnet" && c.Network != "testnet" && c.Network != "regtest") {
    r.err = util::Errorf("unknown network {} (use mainnet or testnet)", Quote(c.Network));
    return r;
  }
  // Zero or a negative cache budget is rejected.
  if (c.UTXOCacheMB < 1) {
    r.err = util::Errorf("invalid --utxo-cache {} (at least 1 megabyte)", c.UTXOCacheMB);
    return r;
  }
  // Example: "~/data" with HOME=/home/u on testnet becomes "/home/u/data/testnet".
  c.DataDir = joinPath(expandPath(c.DataDir), c.Network);
  return r;
}

LoadResult LoadConfig(int argc, const char* const* argv) {
  std::vector<std::string> args;
  // Starts at 1 to skip argv[0], the program name.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return LoadConfig(args);
}

}  // namespace qvan::config
