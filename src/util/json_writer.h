// The one JSON writer for every byte another program reads from this node
// (RPC responses, heartbeat reports). Its rules:
//   - object members in ascending byte order of their names (nlohmann::json
//     keeps objects sorted already; ordered_json is not accepted);
//   - integers in decimal;
//   - floating-point numbers in the shortest form that reads back to the
//     same value: plain decimal when 1e-6 <= |v| < 1e21 (an integral value
//     without a fraction, 50.0 is "50"), exponent form otherwise with a sign
//     after the e and no leading zero in the exponent ("1e+21", "1e-7");
//     NaN and infinities, which JSON cannot hold, are written as null;
//   - inside strings, < > & are written \u003c \u003e \u0026, U+2028 and
//     U+2029 as \u2028 and \u2029, control characters as \n \r \t or \u00XX;
//   - compact: no spaces, no line feed at the end (callers add one where
//     their format wants it).
// WriteJSON and AppendJSON write a built value; JSONStream writes the same
// text straight from the caller's data, for results too large to build as a
// tree first. The functions are pure and safe from any number of threads; a
// JSONStream belongs to one thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cassert>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qvan::util {

std::string WriteJSON(const nlohmann::json& v);

// Appends the writer's form of v to out.
void AppendJSON(std::string& out, const nlohmann::json& v);

// The number rule alone: the text WriteJSON gives a floating-point value.
std::string FormatJSONFloat(double v);

// True for the bytes written as they are inside strings (0xe2 may begin
// U+2028 or U+2029, which are escaped).
constexpr bool JSONPlainByte(unsigned char c) {
  return c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&' && c != 0xe2;
}

// Appends one JSON value to a string, piece by piece, in exactly the form
// WriteJSON gives the equivalent tree. The caller opens and closes objects
// and arrays in matching pairs and gives each object's members in ascending
// byte order of their names (the writer does not sort; debug builds check
// the order and the nesting). Every call returns the stream so that calls
// chain:
//
//   JSONStream w(out);
//   w.BeginObject().Key("n").Uint(0).Key("value").Float(0.5).EndObject();
//
// The stream gathers its text in a buffer of its own and appends it to the
// string in large pieces: the string holds the whole value once the value
// is complete (see Complete) or the stream is destroyed, and may lag behind
// before that.
class JSONStream {
 public:
  explicit JSONStream(std::string& out) : out_(out) {}
  ~JSONStream() { flush(); }
  JSONStream(const JSONStream&) = delete;
  JSONStream& operator=(const JSONStream&) = delete;

  // The small, frequent calls are defined here so that they inline: a
  // block's objects make hundreds of thousands of them.
  JSONStream& BeginObject() {
    separate();
    put('{');
    levels_.push_back(Level{true, true});
#ifndef NDEBUG
    lastKeys_.emplace_back();
#endif
    return *this;
  }
  JSONStream& EndObject() {
    assert(!levels_.empty() && levels_.back().object && !afterKey_);
    put('}');
    levels_.pop_back();
#ifndef NDEBUG
    lastKeys_.pop_back();
#endif
    done();
    return *this;
  }
  JSONStream& BeginArray() {
    separate();
    put('[');
    levels_.push_back(Level{false, true});
    return *this;
  }
  JSONStream& EndArray() {
    assert(!levels_.empty() && !levels_.back().object && !afterKey_);
    put(']');
    levels_.pop_back();
    done();
    return *this;
  }
  // The next member's name; the member's value follows.
  [[gnu::always_inline]] JSONStream& Key(std::string_view name) {
    // Names are short and almost always plain, and literals: the comma,
    // the quoted name and the colon are then stored in one piece.
    if (name.size() > kPlainNameMax || !plainName(name)) return escapedKey(name);
    Level& l = beginKey(name);
    char* const start = room(name.size() + 4);
    char* p = start;
    if (!l.empty) *p++ = ',';
    *p++ = '"';
    std::memcpy(p, name.data(), name.size());
    p += name.size();
    *p++ = '"';
    *p++ = ':';
    len_ += static_cast<size_t>(p - start);
    l.empty = false;
    afterKey_ = true;
    return *this;
  }

  JSONStream& Null();
  JSONStream& Bool(bool v);
  JSONStream& Int(int64_t v);
  JSONStream& Uint(uint64_t v) {
    separate();
    char* p = room(24);
    len_ += static_cast<size_t>(std::to_chars(p, p + 24, v).ptr - p);
    done();
    return *this;
  }
  JSONStream& Float(double v);
  // The number units / 10^scale (scale <= 15), written exactly as
  // Float(static_cast<double>(units) / 10^scale) writes it, but without the
  // floating-point formatting where the decimal digits of `units` are the
  // shortest form already: amounts in coins from integer atoms.
  JSONStream& Decimal(int64_t units, unsigned scale);
  JSONStream& String(std::string_view v);
  // The lowercase hexadecimal of `bytes` as a string value.
  JSONStream& Hex(std::span<const uint8_t> bytes);
  // A built value, written by AppendJSON.
  JSONStream& Value(const nlohmann::json& v);
  // A value already in this writer's form (from another JSONStream or
  // WriteJSON), copied as it is.
  JSONStream& Raw(std::string_view json);

  // True once one complete value has been written and every object and
  // array is closed.
  bool Complete() const { return levels_.empty() && written_; }

 private:
  struct Level {
    bool object = false;
    bool empty = true;
  };
  static constexpr size_t kBufferSize = 8192;
  static constexpr size_t kPlainNameMax = 64;

  static constexpr bool plainName(std::string_view name) {
    for (char c : name)
      if (!JSONPlainByte(static_cast<unsigned char>(c))) return false;
    return true;
  }
  // Checks (debug builds) and returns the object a name is written into.
  Level& beginKey(std::string_view name) {
    assert(!levels_.empty() && levels_.back().object && !afterKey_);
#ifndef NDEBUG
    debugCheckKey(name);
#else
    (void)name;
#endif
    return levels_.back();
  }
  void debugCheckKey(std::string_view name);
  JSONStream& escapedKey(std::string_view name);

  // Writes the comma before a value or a member where one is due.
  void separate() {
    assert(!written_ || !levels_.empty());  // one value per stream
    if (afterKey_) {
      afterKey_ = false;
      return;
    }
    if (levels_.empty()) return;
    Level& l = levels_.back();
    assert(!l.object);  // an object's values come after their names
    if (!l.empty) put(',');
    l.empty = false;
  }
  // Marks a value as written; a complete top-level value reaches out_.
  void done() {
    written_ = true;
    if (levels_.empty()) flush();
  }
  // Room for n <= kBufferSize more bytes at the end of the buffer.
  char* room(size_t n) {
    if (kBufferSize - len_ < n) flush();
    return buf_ + len_;
  }
  void put(const char* p, size_t n);
  void put(char c) { *room(1) = c, ++len_; }
  void flush() {
    out_.append(buf_, len_);
    len_ = 0;
  }

  std::string& out_;
  char buf_[kBufferSize];
  size_t len_ = 0;
  std::vector<Level> levels_;
  std::vector<std::string> lastKeys_;  // per open object; debug builds only
  bool afterKey_ = false;
  bool written_ = false;
};

}  // namespace qvan::util
