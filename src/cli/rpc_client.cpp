/*
 * Sends one JSON-RPC 1.0 request over a fresh HTTP connection and turns the reply into a
 * CallOutcome for the command line. Call resolves the address, sets the time-outs and optional
 * Basic auth, and posts the request. It then checks, in this order, for a transport failure, HTTP
 * 401, a body that is not a JSON object, an error member, a non-200 status and a missing result. A
 * successful result is printed bare when it is a string and through FormatIndented otherwise;
 * FormatIndented's recursive helper indents each nesting level by two spaces.
 */
#include "cli/rpc_client.h"

#include <fmt/format.h>
#include <httplib.h>

#include "cli/args.h"
#include "util/json_writer.h"

namespace qvan::cli {

namespace {

// Scalars and empty containers are written in one piece; a non-empty container puts each item on
// its own line at (depth+1)*2 spaces and closes at depth*2. Example: {"a":[1]} at depth 0 gives
// "{\n  \"a\": [\n    1\n  ]\n}".
void appendIndented(std::string& out, const nlohmann::json& v, int depth) {
  const bool array = v.is_array();
  if ((!array && !v.is_object()) || v.empty()) {
    util::AppendJSON(out, v);
    return;
  }
  const std::string inner(static_cast<size_t>(depth + 1) * 2, ' ');
  out += array ? "[\n" : "{\n";
  bool first = true;
  for (const auto& [key, item] : v.items()) {
    if (!first) out += ",\n";
    first = false;
    out += inner;
    // Only object members print a key; for array items, items() yields an index key that is
    // ignored here.
    if (!array) {
      util::AppendJSON(out, nlohmann::json(key));
      out += ": ";
    }
    appendIndented(out, item, depth + 1);
  }
  out += '\n';
  out.append(static_cast<size_t>(depth) * 2, ' ');
  out += array ? ']' : '}';
}

// The standard-output text stays empty, as CallOutcome promises for failures.
CallOutcome failure(int status, std::string line) { return CallOutcome{status, "", std::move(line)}; }

// Why a request got no answer, in words.
std::string transportError(httplib::Error e) {
  switch (e) {
    case httplib::Error::Connection: return "connection refused or failed";
    case httplib::Error::ConnectionTimeout: return "connection timed out";
    case httplib::Error::Read: return "no answer (read failed or timed out)";
    case httplib::Error::Write: return "sending the request failed";
    // Any other transport error is described by httplib's own text.
    default: return httplib::to_string(e);
  }
}

// The error member as one line; its code and message when it has them.
std::string errorLine(const nlohmann::json& e) {
  // When code is not an integer or message is not a string, the whole error value is printed as
  // compact JSON instead.
  if (e.is_object() && e.contains("code") && e["code"].is_number_integer() && e.contains("message") &&
      e["message"].is_string())
    return fmt::format("error code {}: {}", e["code"].get<int64_t>(), e["message"].get<std::string>());
  return "error: " + util::WriteJSON(e);
}

}  // namespace

std::string FormatIndented(const nlohmann::json& v) {
  std::string out;
  appendIndented(out, v, 0);
  return out;
}

CallOutcome Call(const CallTarget& target, const std::string& method, const nlohmann::json& params) {
  auto hp = SplitHostPort(target.addr);
  if (!hp.ok()) return failure(ExitUsage, "invalid -rpc-addr: " + hp.error().message());

  httplib::Client client(hp->host, hp->port);
  client.set_connection_timeout(target.connectTimeout);
  client.set_read_timeout(target.readTimeout);
  client.set_write_timeout(target.readTimeout);
  // Keep-alive is off because each Call makes one request and drops the client.
  client.set_keep_alive(false);
  if (!target.user.empty() || !target.pass.empty()) client.set_basic_auth(target.user, target.pass);

  const nlohmann::json request = {{"jsonrpc", "1.0"}, {"id", 1}, {"method", method}, {"params", params}};
  auto res = client.Post("/", util::WriteJSON(request), "application/json");
  if (!res)
    return failure(ExitUnreachable, fmt::format("cannot reach the node at {}: {}", target.addr, transportError(res.error())));
  // A 401 is checked before the body is parsed, because its body need not be JSON.
  if (res->status == 401)
    return failure(ExitFailure, fmt::format("authentication failed at {}: check -rpc-user and -rpc-pass (HTTP 401)",
                                            target.addr));

  // Parsing without exceptions marks invalid text as discarded.
  nlohmann::json reply = nlohmann::json::parse(res->body, nullptr, /*allow_exceptions=*/false);
  if (reply.is_discarded() || !reply.is_object()) {
    if (res->status != 200)
      return failure(ExitFailure, fmt::format("unexpected answer from {}: HTTP {}", target.addr, res->status));
    return failure(ExitFailure, fmt::format("unexpected answer from {}: the body is not a JSON object", target.addr));
  }
  // The error member is checked before the status, so a non-200 reply that carries a JSON-RPC
  // error still reports the node's own code and message; a null error counts as none.
  if (auto e = reply.find("error"); e != reply.end() && !e->is_null()) return failure(ExitFailure, errorLine(*e));
  if (res->status != 200)
    return failure(ExitFailure, fmt::format("unexpected answer from {}: HTTP {}", target.addr, res->status));
  auto r = reply.find("result");
  if (r == reply.end())
    return failure(ExitFailure, fmt::format("unexpected answer from {}: no result member", target.addr));
  // A string result is printed without JSON quotes or escapes.
  if (r->is_string()) return CallOutcome{ExitOK, r->get<std::string>() + "\n", ""};
  return CallOutcome{ExitOK, FormatIndented(*r) + "\n", ""};
}

}  // namespace qvan::cli
