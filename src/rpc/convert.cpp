/*
 * Turns JSON request parameters into hashes, integers and booleans, and reports failures with a
 * type name from TypeName. toInt reuses toUint64 and reinterprets its 64 bits, so a negative JSON
 * integer survives the round trip.
 */
#include "rpc/convert.h"

#include <cmath>

#include "util/error.h"

namespace qvan::rpc {

using util::Errorf;

// Every JSON number kind is reported as "float64".
std::string TypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "<nil>";
    case json::value_t::boolean: return "bool";
    case json::value_t::string: return "string";
    case json::value_t::number_float:
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "float64";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    default: return "unknown";
  }
}

util::Result<util::Hash> parseHash(const json& v) {
  if (!v.is_string()) return Errorf("expected string, got {}", TypeName(v));
  auto bytes = util::ParseHex(v.get_ref<const std::string&>());
  if (!bytes.ok()) return util::Wrapf(bytes.error(), "invalid hex");
  // A hash must be exactly 64 hex digits, that is 32 bytes. They are copied in the order they
  // appear in the string.
  if (bytes->size() != 32) return Errorf("expected 32-byte hash, got {} bytes", bytes->size());
  util::Hash h{};
  std::copy(bytes->begin(), bytes->end(), h.begin());
  return h;
}

namespace {

// Conversion of a double toward zero to the 64 bits of an integer: through a
// signed integer below 2^63, through subtraction of 2^63 above. Values out of
// range saturate instead of invoking undefined behaviour.
uint64_t doubleToUint64(double d) {
  // For example, 1.8e19 is at least 2^63: the part above 2^63 is converted and the top bit is set.
  // -1.5 truncates to -1 and so becomes UINT64_MAX. Anything below -2^63 gives exactly 2^63.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (std::isnan(d)) return 0;
  if (d >= kTwo63) {
    double rest = d - kTwo63;
    if (rest >= kTwo63) return UINT64_MAX;
    return static_cast<uint64_t>(static_cast<int64_t>(rest)) | (uint64_t{1} << 63);
  }
  if (d < -kTwo63) return uint64_t{1} << 63;
  return static_cast<uint64_t>(static_cast<int64_t>(d));
}

util::Result<uint64_t> parseDecimal(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  if (i == s.size()) return Errorf("EOF");
  size_t start = i;
  uint64_t n = 0;
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    uint64_t digit = static_cast<uint64_t>(s[i] - '0');
    // The loop keeps consuming digits after an overflow, so the error message quotes the whole
    // digit run.
    if (n > (UINT64_MAX - digit) / 10) overflow = true;
    n = n * 10 + digit;
  }
  if (i == start) return Errorf("expected integer");
  if (overflow) return Errorf("integer overflow on token {}", s.substr(start, i - start));
  return n;
}

}  // namespace

util::Result<uint64_t> toUint64(const json& v) {
  switch (v.type()) {
    case json::value_t::number_float: return doubleToUint64(v.get<double>());
    // A negative integer wraps: -1 becomes 2^64-1.
    case json::value_t::number_integer: return static_cast<uint64_t>(v.get<int64_t>());
    case json::value_t::number_unsigned: return v.get<uint64_t>();
    case json::value_t::string: return parseDecimal(v.get_ref<const std::string&>());
    default: return Errorf("cannot convert {} to uint64", TypeName(v));
  }
}

util::Result<int64_t> toInt(const json& v) {
  auto u = toUint64(v);
  if (!u.ok()) return u.error();
  // The cast reverses that wrap. The string "18446744073709551615" therefore also yields -1.
  return static_cast<int64_t>(*u);
}

util::Result<bool> toBool(const json& v) {
  switch (v.type()) {
    case json::value_t::boolean: return v.get<bool>();
    // Strings are not accepted, so "true" gives an error rather than true.
    case json::value_t::number_float: return v.get<double>() != 0;
    case json::value_t::number_integer: return v.get<int64_t>() != 0;
    case json::value_t::number_unsigned: return v.get<uint64_t>() != 0;
    default: return Errorf("cannot convert {} to bool", TypeName(v));
  }
}

}  // namespace qvan::rpc
