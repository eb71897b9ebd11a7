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

// A result already written as JSON text by util::JSONStream (or WriteJSON),
// sent as it is. Large results are written this way instead of being built
// as a tree first.
struct RawJSON {
  std::string text;
};

// A handler's answer: the result, built as a value or written as text, or
// the error.
struct Reply {
  Reply(json r) : result(std::move(r)) {}           // NOLINT: implicit on purpose
  Reply(RawJSON r) : raw(std::move(r.text)) {}      // NOLINT: implicit on purpose
  Reply(RPCError e) : error(std::move(e)) {}        // NOLINT: implicit on purpose
  json result;                     // null when the result is raw or there is an error
  std::optional<std::string> raw;  // the result's text, when written as text
  std::optional<RPCError> error;

  // The result as a value, whichever way it was made (raw text is parsed).
  json Value() const { return raw ? json::parse(*raw) : result; }
};

}  // namespace qvan::rpc
