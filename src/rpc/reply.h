// What a method handler answers: a result value or a JSON-RPC error, and the
// error codes clients see in "error"."code".
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>

namespace qvan::rpc {

using json = nlohmann::json;

inline constexpr int errCodeParse = -32700;           // unreadable body or not a request object
inline constexpr int errCodeInvalidRequest = -32600;  // defined for clients; nothing produces it
inline constexpr int errCodeMethodNotFound = -32601;
inline constexpr int errCodeInvalidParams = -32602;   // missing or malformed parameter
inline constexpr int errCodeInternal = -32603;        // a failed chain, pool, index or store operation
inline constexpr int errCodeTxNotFound = -5;          // getrawtransaction
inline constexpr int errCodeRejected = -25;           // submitblock; unknown input of sendrawtransaction
inline constexpr int errCodeTxRefused = -26;          // sendrawtransaction refused

struct RPCError {
  int code = 0;
  std::string message;
  friend bool operator==(const RPCError&, const RPCError&) = default;
};

inline RPCError newRPCError(int code, std::string message) { return RPCError{code, std::move(message)}; }

// A handler's answer: the result (null on error) or the error.
struct Reply {
  Reply(json r) : result(std::move(r)) {}           // NOLINT: implicit on purpose
  Reply(RPCError e) : error(std::move(e)) {}        // NOLINT: implicit on purpose
  json result;
  std::optional<RPCError> error;
};

}  // namespace qvan::rpc
