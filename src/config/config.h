// The node's configuration: defaults, the command line, and the rules that
// turn them into the settings the node runs with. There is no configuration
// file; everything comes from the command line.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "config/flags.h"
#include "util/error.h"

namespace qvan::config {

struct Config {
  std::string DataDir;  // after LoadConfig: expanded and joined with the network name
  std::string Network = "mainnet";
  std::string RPCAddr = "127.0.0.1:9332";
  std::string RPCUser;
  std::string RPCPass;
  std::string P2PAddr = "0.0.0.0:9333";
  bool Mine = false;
  std::string MinerKey;  // hexadecimal
  std::vector<std::string> SeedPeers;
  std::string LogLevel = "info";  // stored only
  int MaxPeers = 125;
  int MaxMempool = 300;  // megabytes; stored only
  int MineThreads = 0;   // DefaultConfig sets the number of logical processors
  bool GPU = false;
  std::string PayoutAddr;
  int64_t PayoutThresholdAtoms = 100'000'000'000;  // 1000 QVAN
  std::string HeartbeatURL;
  std::string HeartbeatWorker;
  int UTXOCacheMB = 450;  // memory budget of the in-memory UTXO cache, megabytes
  bool SyncBeforeMine = true;
  std::chrono::nanoseconds SyncWaitTimeout = std::chrono::seconds(300);

  friend bool operator==(const Config&, const Config&) = default;
};

// The program name shown in the option list.
inline constexpr std::string_view kProgramName = "zeridoded";

// The defaults: defaultDataDir() as data directory and the number of
// logical processors (at least 1) as mining threads; the rest as above.
Config DefaultConfig();

// The outcome of LoadConfig.
struct LoadResult {
  // When flags.status is not kOk the caller prints flags.text (the option
  // list for kHelp, the error and the list for kError, which goes to
  // standard error) and ends with flags.ExitCode(); nothing else is valid.
  FlagOutcome flags;
  // Otherwise: the configuration, unless `err` is set. The only error is
  // "unknown network %q (use mainnet or testnet)".
  Config config;
  util::Error err;
};

// Defaults, then the options in `args` (program name excluded), then:
// `seeds` split on every comma with each piece trimmed (empty pieces stay);
// on "testnet" the default addresses 127.0.0.1:9332 and 0.0.0.0:9333 become
// 127.0.0.1:19332 and 0.0.0.0:19333 (also when given explicitly), on
// "regtest" 127.0.0.1:29332 and 0.0.0.0:29333; DataDir becomes
// expandPath(DataDir) joined with the network name, which must be exactly
// "mainnet", "testnet" or "regtest". The heartbeat-token option is accepted
// and ignored. Reads the environment; safe to call from any thread as long
// as nobody changes the environment meanwhile.
LoadResult LoadConfig(const std::vector<std::string>& args);
LoadResult LoadConfig(int argc, const char* const* argv);  // skips argv[0]

// The per-user base directory: $APPDATA/Zeridode when APPDATA is set,
// else $USERPROFILE/.zeridode when USERPROFILE is set, else
// $HOME/.zeridode, and ".zeridode" when no home directory is known.
std::string defaultDataDir();

// "~" becomes the home directory ($HOME) and nothing else is done;
// "~/rest" becomes the home directory joined with rest; then every $NAME
// and ${NAME} is replaced by that environment variable (empty when unset).
// Without a known home directory a leading "~" stays as it is.
std::string expandPath(const std::string& path);

}  // namespace qvan::config
