#include "rpc/envelope.h"

#include <vector>

#include "util/json_writer.h"

namespace qvan::rpc {

namespace {

// The deepest nesting of arrays and objects in the text, counted outside
// strings; stops counting once past `limit`.
int nestingDepth(std::string_view s, int limit) {
  int depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (char c : s) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
      if (deepest > limit) return deepest;
    } else if (c == ']' || c == '}') --depth;
  }
  return deepest;
}

// Every integer becomes a double, as in a generic decode. Iterative.
void numbersToDoubles(json& root) {
  std::vector<json*> todo{&root};
  while (!todo.empty()) {
    json* v = todo.back();
    todo.pop_back();
    if (v->is_number_integer()) *v = v->get<double>();
    else if (v->is_array() || v->is_object())
      for (auto& e : *v) todo.push_back(&e);
  }
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::optional<rpcRequest> ParseRequest(std::string_view body) {
  if (nestingDepth(body, kMaxRequestDepth) > kMaxRequestDepth) return std::nullopt;
  json doc = json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  rpcRequest req;
  for (auto& [key, value] : doc.items()) {
    if (equalFold(key, "id")) {
      req.ID = std::move(value);
      numbersToDoubles(req.ID);
    } else if (equalFold(key, "method")) {
      if (value.is_null()) continue;
      if (!value.is_string()) return std::nullopt;
      req.Method = value.get<std::string>();
    } else if (equalFold(key, "params")) {
      if (value.is_null()) continue;
      if (!value.is_array()) return std::nullopt;
      req.Params = std::move(value);
      numbersToDoubles(req.Params);
    }
  }
  return req;
}

std::string WriteResponse(const json& id, Reply&& reply) {
  if (!reply.raw || reply.error) return WriteResponse(id, static_cast<const Reply&>(reply));
  // The result text becomes the response: the envelope's head moves in
  // front of it within the string's own room, which result writers reserve,
  // so a large result is not copied into a second buffer.
  std::string head = "{\"id\":";
  util::AppendJSON(head, id);
  head += ",\"result\":";
  std::string out = std::move(*reply.raw);
  out.insert(0, head);
  out += ",\"error\":null}\n";
  return out;
}

std::string WriteResponse(const json& id, const Reply& reply) {
  std::string out = "{\"id\":";
  util::AppendJSON(out, id);
  out += ",\"result\":";
  if (reply.error) {
    out += "null,\"error\":";
    util::AppendJSON(out, json{{"code", reply.error->code}, {"message", reply.error->message}});
  } else {
    if (reply.raw) {
      out.reserve(out.size() + reply.raw->size() + 32);
      out += *reply.raw;
    } else {
      util::AppendJSON(out, reply.result);
    }
    out += ",\"error\":null";
  }
  out += "}\n";
  return out;
}

}  // namespace qvan::rpc
