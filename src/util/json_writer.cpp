#include "util/json_writer.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>

namespace qvan::util {

namespace {

// True for the bytes written as they are.
bool plainByte(unsigned char c) {
  return c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&' && c != 0xe2;
}

void appendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size(); ++i) {
    // Runs of plain bytes (hexadecimal texts are nothing else) in one append.
    size_t run = i;
    while (run < s.size() && plainByte(static_cast<unsigned char>(s[run]))) ++run;
    if (run > i) {
      out.append(s.substr(i, run - i));
      i = run;
      if (i == s.size()) break;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '<': out += "\\u003c"; continue;
      case '>': out += "\\u003e"; continue;
      case '&': out += "\\u0026"; continue;
      default: break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) end lines in JavaScript.
    if (c == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xa8 || static_cast<unsigned char>(s[i + 2]) == 0xa9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out.push_back(static_cast<char>(c));
  }
  out.push_back('"');
}

void appendFloat(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  const double a = std::fabs(v);
  if (a == 0 || (a >= 1e-6 && a < 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out.append(buf, r.ptr);
    return;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  // "1e-07" -> "1e-7": no leading zero in the exponent.
  const size_t e = s.find('e');
  if (e != std::string_view::npos && e + 3 < s.size() && s[e + 2] == '0') {
    out.append(s.substr(0, e + 2));
    out.append(s.substr(e + 3));
    return;
  }
  out.append(s);
}

// Lowercase hexadecimal of `in` into out[0, 2 * in.size()), two digits per
// byte from one table: hexadecimal is most of what block and transaction
// objects hold.
void hexDigits(std::span<const uint8_t> in, char* out) {
  static constexpr auto kPairs = [] {
    std::array<char, 512> t{};
    constexpr char kDigits[] = "0123456789abcdef";
    for (size_t b = 0; b < 256; ++b) {
      t[2 * b] = kDigits[b >> 4];
      t[2 * b + 1] = kDigits[b & 15];
    }
    return t;
  }();
  for (size_t i = 0; i < in.size(); ++i) std::memcpy(out + 2 * i, &kPairs[2 * size_t{in[i]}], 2);
}

template <typename T>
void appendInt(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

std::string FormatJSONFloat(double v) {
  std::string out;
  appendFloat(out, v);
  return out;
}

void AppendJSON(std::string& out, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded: out += "null"; return;
    case T::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case T::number_integer: appendInt(out, v.get<int64_t>()); return;
    case T::number_unsigned: appendInt(out, v.get<uint64_t>()); return;
    case T::number_float: appendFloat(out, v.get<double>()); return;
    case T::string: appendString(out, v.get_ref<const std::string&>()); return;
    case T::binary: out += "null"; return;
    case T::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        AppendJSON(out, e);
      }
      out.push_back(']');
      return;
    }
    case T::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        appendString(out, k);
        out.push_back(':');
        AppendJSON(out, e);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string WriteJSON(const nlohmann::json& v) {
  std::string out;
  AppendJSON(out, v);
  return out;
}

void JSONStream::separate() {
  assert(!written_ || !levels_.empty());  // one value per stream
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& l = levels_.back();
  assert(!l.object);  // an object's values come after their names
  if (!l.empty) out_.push_back(',');
  l.empty = false;
}

JSONStream& JSONStream::BeginObject() {
  separate();
  out_.push_back('{');
  levels_.push_back(Level{true, true});
#ifndef NDEBUG
  lastKeys_.emplace_back();
#endif
  return *this;
}

JSONStream& JSONStream::EndObject() {
  assert(!levels_.empty() && levels_.back().object && !afterKey_);
  out_.push_back('}');
  levels_.pop_back();
#ifndef NDEBUG
  lastKeys_.pop_back();
#endif
  written_ = true;
  return *this;
}

JSONStream& JSONStream::BeginArray() {
  separate();
  out_.push_back('[');
  levels_.push_back(Level{false, true});
  return *this;
}

JSONStream& JSONStream::EndArray() {
  assert(!levels_.empty() && !levels_.back().object && !afterKey_);
  out_.push_back(']');
  levels_.pop_back();
  written_ = true;
  return *this;
}

JSONStream& JSONStream::Key(std::string_view name) {
  assert(!levels_.empty() && levels_.back().object && !afterKey_);
  Level& l = levels_.back();
#ifndef NDEBUG
  assert(l.empty || lastKeys_.back() < name);  // ascending, no name twice
  lastKeys_.back().assign(name);
#endif
  // Names are short and almost always plain: one append for the comma, the
  // quoted name and the colon.
  char buf[64];
  size_t n = 0;
  if (name.size() + 4 <= sizeof buf &&
      std::all_of(name.begin(), name.end(), [](char c) { return plainByte(static_cast<unsigned char>(c)); })) {
    if (!l.empty) buf[n++] = ',';
    buf[n++] = '"';
    std::memcpy(buf + n, name.data(), name.size());
    n += name.size();
    buf[n++] = '"';
    buf[n++] = ':';
    out_.append(buf, n);
  } else {
    if (!l.empty) out_.push_back(',');
    appendString(out_, name);
    out_.push_back(':');
  }
  l.empty = false;
  afterKey_ = true;
  return *this;
}

JSONStream& JSONStream::Null() {
  separate();
  out_ += "null";
  written_ = true;
  return *this;
}

JSONStream& JSONStream::Bool(bool v) {
  separate();
  out_ += v ? "true" : "false";
  written_ = true;
  return *this;
}

JSONStream& JSONStream::Int(int64_t v) {
  separate();
  appendInt(out_, v);
  written_ = true;
  return *this;
}

JSONStream& JSONStream::Uint(uint64_t v) {
  separate();
  appendInt(out_, v);
  written_ = true;
  return *this;
}

JSONStream& JSONStream::Float(double v) {
  separate();
  appendFloat(out_, v);
  written_ = true;
  return *this;
}

JSONStream& JSONStream::String(std::string_view v) {
  separate();
  appendString(out_, v);
  written_ = true;
  return *this;
}

JSONStream& JSONStream::Hex(std::span<const uint8_t> bytes) {
  separate();
  out_.push_back('"');
  char buf[512];
  while (!bytes.empty()) {
    const size_t n = std::min(bytes.size(), sizeof buf / 2);
    hexDigits(bytes.first(n), buf);
    out_.append(buf, 2 * n);
    bytes = bytes.subspan(n);
  }
  out_.push_back('"');
  written_ = true;
  return *this;
}

JSONStream& JSONStream::Value(const nlohmann::json& v) {
  separate();
  AppendJSON(out_, v);
  written_ = true;
  return *this;
}

JSONStream& JSONStream::Raw(std::string_view json) {
  separate();
  out_.append(json);
  written_ = true;
  return *this;
}

}  // namespace qvan::util
