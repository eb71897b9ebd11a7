// The command line of zeridode-cli:
//   zeridode-cli [-network N] [-rpc-addr host:port] [-rpc-user U -rpc-pass P] METHOD [ARG ...]
// Options use the node's option syntax (config/flags.h); parsing stops at
// METHOD, so arguments after it may start with a dash (negative numbers).
// Pure functions; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "chain/params.h"
#include "config/flags.h"
#include "util/result.h"

namespace qvan::cli {

inline constexpr std::string_view kProgramName = "zeridode-cli";
inline constexpr std::string_view kDefaultNetwork = "testnet";

struct Options {
  std::string Network{kDefaultNetwork};
  std::string RPCAddr;  // after ParseArgs: the given one, else 127.0.0.1:<network's RPC port>
  std::string RPCUser;
  std::string RPCPass;
  std::string Method;
  std::vector<std::string> Args;  // as written, after METHOD
  chain::ChainParams Params;      // of Network
};

// What ParseArgs decided.
struct ParsedArgs {
  // kHelp: print `flags.text` (usage) and end with 0; kError: print
  // `flags.text` to standard error and end with ExitUsage.
  config::FlagOutcome flags;
  Options options;
};

// Reads `args` (program name excluded). Besides the option parser's
// errors: "unknown network %q (use mainnet, testnet or regtest)" and
// "missing METHOD" (both kError, with the usage after the line).
ParsedArgs ParseArgs(const std::vector<std::string>& args);

// The usage text: the synopsis, the offline commands and the options.
std::string Usage();

// One ARG as a request parameter: its JSON value when the whole text is
// valid JSON, else the text as a JSON string ("abc" -> "abc", "5" -> 5,
// "[1,2]" -> [1,2], "00ff" -> "00ff").
nlohmann::json ArgToJSON(const std::string& arg);

// "host:port" or "[v6 host]:port" split in two; the port must be a decimal
// number 1..65535. Errors: "invalid address %q: want host:port",
// "invalid port in %q".
struct HostPort {
  std::string host;  // without brackets
  int port = 0;
};
util::Result<HostPort> SplitHostPort(const std::string& addr);

}  // namespace qvan::cli
