/*
 * Parses zeridode-cli's command line, renders its usage text and converts single arguments and
 * addresses. ParseArgs runs the option parser over a flag table bound to its own Options, resolves
 * the network to its parameters, fills the default RPC address, then rescans the arguments to find
 * where METHOD starts. Usage builds the same table on a throwaway Options so the listing matches
 * what is parsed. ArgToJSON and SplitHostPort are standalone helpers.
 */
#include "cli/args.h"

#include <fmt/format.h>

#include <charconv>

#include "config/quote.h"

namespace qvan::cli {

namespace {

// Each flag points into `o`, so the table is valid only while that Options lives; parsing writes
// the values through these pointers.
std::vector<config::Flag> flagTable(Options& o) {
  return {
      {"network", "Network of the node: mainnet, testnet or regtest", &o.Network},
      {"rpc-addr", "JSON-RPC address of the node as host:port; empty = 127.0.0.1 and the network's RPC port", &o.RPCAddr},
      {"rpc-user", "Username for RPC HTTP Basic Auth", &o.RPCUser},
      {"rpc-pass", "Password for RPC HTTP Basic Auth", &o.RPCPass},
  };
}

constexpr std::string_view kSynopsis =
    "Usage: zeridode-cli [options] METHOD [ARG ...]\n"
    "\n"
    "Calls METHOD on the node's JSON-RPC interface. Each ARG is sent as JSON when it\n"
    "parses as JSON (5, true, [1,2], {\"a\":1}), otherwise as a JSON string. A string\n"
    "result is printed as bare text, any other result as indented JSON.\n"
    "\n"
    "Offline commands (no node needed):\n"
    "  newkey                 a new key: {\"address\", \"privkey\", \"pubkey\"}\n"
    "  createpayment PRIVKEYHEX UTXOS DESTADDR AMOUNT_ATOMS [FEE_ATOMS]\n"
    "                         a signed transaction (hex) paying AMOUNT_ATOMS to DESTADDR\n"
    "                         from UTXOS (the result of getaddressutxos: inline JSON,\n"
    "                         @file, or - for standard input), change back to the key\n"
    "\n"
    "Exit status: 0 success; 1 RPC error, refused credentials or failed command;\n"
    "2 node unreachable or bad usage.\n"
    "\n";

}  // namespace

std::string Usage() {
  Options o;
  auto flags = flagTable(o);
  return std::string(kSynopsis) + config::FlagUsage(flags, kProgramName);
}

ParsedArgs ParseArgs(const std::vector<std::string>& args) {
  ParsedArgs out;
  Options& o = out.options;
  auto flags = flagTable(o);
  out.flags = config::ParseFlags(flags, args, kProgramName);
  // Turns a check made after option parsing into kError, puts the usage after the message and
  // returns the whole result by value.
  auto fail = [&](std::string line) {
    out.flags.status = config::FlagOutcome::Status::kError;
    out.flags.error = line;
    out.flags.text = line + "\n" + Usage();
    return out;
  };
  // Help returns the usage alone, before the network is resolved.
  if (out.flags.status == config::FlagOutcome::Status::kHelp) {
    out.flags.text = Usage();
    return out;
  }
  if (out.flags.status != config::FlagOutcome::Status::kOk) {
    out.flags.text = out.flags.error + "\n" + Usage();
    return out;
  }

  auto params = chain::ParamsForNetwork(o.Network);
  if (!params) return fail(fmt::format("unknown network {} (use mainnet, testnet or regtest)", config::Quote(o.Network)));
  o.Params = std::move(*params);
  // Needs the parameters from the lines above, so it must follow them.
  if (o.RPCAddr.empty()) o.RPCAddr = "127.0.0.1:" + o.Params.RPCPort;

  // The parser stopped at the first argument that is not an option: the
  // method. A lone "--" before it was consumed by the parser.
  size_t i = 0;
  // Steps over each option and, when it has no '=', over its value too: "-network regtest getblock
  // 5" stops at i = 2, giving Method "getblock" and Args ["5"].
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      ++i;
      break;
    }
    // A lone "-" or any word not starting with a dash is METHOD.
    if (a.size() < 2 || a[0] != '-') break;
    const std::string_view name = std::string_view(a).substr(a[1] == '-' ? 2 : 1);
    // "-name value" for the text options; "-name=value" is one argument.
    if (name.find('=') == std::string_view::npos) ++i;
  }
  // For example "-network regtest" alone ends with i = 2, equal to the size.
  if (i >= args.size()) return fail("missing METHOD");
  o.Method = args[i];
  o.Args.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
  return out;
}

nlohmann::json ArgToJSON(const std::string& arg) {
  // Parsing without exceptions; text that is not JSON comes back as a discarded value.
  nlohmann::json v = nlohmann::json::parse(arg, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return nlohmann::json(arg);
  return v;
}

util::Result<HostPort> SplitHostPort(const std::string& addr) {
  HostPort hp;
  std::string_view port;
  // Bracketed form: ':' must follow ']' directly, so "[::1]:80" gives host "::1" and port "80".
  if (!addr.empty() && addr[0] == '[') {
    const size_t close = addr.find(']');
    if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':')
      return util::Errorf("invalid address {}: want host:port", config::Quote(addr));
    hp.host = addr.substr(1, close - 1);
    port = std::string_view(addr).substr(close + 2);
  } else {
    const size_t colon = addr.rfind(':');
    // Without brackets exactly one colon is allowed, so a bare "::1:80" is refused.
    if (colon == std::string::npos || addr.find(':') != colon)
      return util::Errorf("invalid address {}: want host:port", config::Quote(addr));
    hp.host = addr.substr(0, colon);
    port = std::string_view(addr).substr(colon + 1);
  }
  if (hp.host.empty()) return util::Errorf("invalid address {}: want host:port", config::Quote(addr));
  // from_chars must consume the whole port: "80x" fails the end check, "0" or "70000" the range,
  // and a number too large for int fails with an error code.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), hp.port);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || hp.port < 1 || hp.port > 65535)
    return util::Errorf("invalid port in {}", config::Quote(addr));
  return hp;
}

}  // namespace qvan::cli
