// A JSON-RPC call to the node over HTTP (cpp-httplib's client), and the
// text and exit status zeridode-cli makes of its outcome.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

namespace qvan::cli {

// Exit statuses of zeridode-cli.
inline constexpr int ExitOK = 0;
inline constexpr int ExitFailure = 1;      // RPC error, refused credentials, failed offline command
inline constexpr int ExitUnreachable = 2;  // no node at the address (also bad usage)
inline constexpr int ExitUsage = 2;

struct CallTarget {
  std::string addr;  // host:port or [v6]:port
  std::string user;  // Basic auth is sent when user or pass is non-empty
  std::string pass;
  std::chrono::seconds connectTimeout{5};
  std::chrono::seconds readTimeout{300};  // dumpsnapshot and friends may take a while
};

// What a call gives the program: its exit status, the text for standard
// output (ending with a newline, empty on failure) and the line for
// standard error (empty on success).
struct CallOutcome {
  int status = ExitOK;
  std::string out;
  std::string err;
};

// POSTs {"jsonrpc":"1.0","id":1,"method":method,"params":params} to
// http://addr/ and interprets the answer:
//   a string result            -> the bare text, status 0;
//   any other result           -> FormatIndented(result), status 0;
//   an error member            -> "error code N: message", status 1;
//   HTTP 401                   -> "authentication failed at ADDR: ...", status 1;
//   another status / bad body  -> "unexpected answer from ADDR: ...", status 1;
//   no connection              -> "cannot reach the node at ADDR: <cause>", status 2;
//   a malformed addr           -> "invalid -rpc-addr: ...", status 2.
// Blocks for at most the time-outs; safe from any thread.
CallOutcome Call(const CallTarget& target, const std::string& method, const nlohmann::json& params);

// The value as JSON indented by two spaces, leaves written by util::WriteJSON
// (its number and string rules); empty arrays and objects as [] and {}.
std::string FormatIndented(const nlohmann::json& v);

}  // namespace qvan::cli
