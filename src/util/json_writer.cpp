/*
 * Serializes values to the compact JSON form the header describes, either from a nlohmann::json
 * tree (AppendJSON, WriteJSON) or piece by piece through JSONStream. Both paths use the same
 * helpers: appendString escapes strings, formatFloat applies the number rule and hexDigits turns
 * bytes into lowercase hexadecimal, so they give identical text. JSONStream stages short pieces in
 * its fixed buffer through room() and put(). Before any helper appends straight to the output
 * string, JSONStream flushes that buffer, which keeps the bytes in order.
 */
#include "util/json_writer.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qvan::util {

namespace {

void appendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size(); ++i) {
    // Runs of plain bytes (hexadecimal texts are nothing else) in one append.
    size_t run = i;
    while (run < s.size() && JSONPlainByte(static_cast<unsigned char>(s[run]))) ++run;
    if (run > i) {
      out.append(s.substr(i, run - i));
      i = run;
      if (i == s.size()) break;
    }
    // Here s[i] is a byte JSONPlainByte rejects; it passes the switch only when it is a control
    // byte other than \n \r \t, or a 0xe2.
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
      // Skips the two continuation bytes; the loop's ++i then moves past the third.
      i += 2;
      continue;
    }
    // Reached only by a 0xe2 that does not begin 80 a8 or 80 a9; it is copied unchanged and the
    // bytes after it go through the plain-run loop.
    out.push_back(static_cast<char>(c));
  }
  out.push_back('"');
}

// The number rule into buf (at least 32 bytes); returns the length.
size_t formatFloat(double v, char* buf) {
  if (!std::isfinite(v)) {
    std::memcpy(buf, "null", 4);
    return 4;
  }
  char* const end = buf + 32;
  const double a = std::fabs(v);
  // With no precision given, to_chars writes the shortest text that reads back to v, so 50.0 gives
  // "50" and 0.1 gives "0.1".
  if (a == 0 || (a >= 1e-6 && a < 1e21)) return static_cast<size_t>(std::to_chars(buf, end, v, std::chars_format::fixed).ptr - buf);
  // Values outside that range take exponent form, e.g. 1e21 gives "1e+21"; to_chars writes at
  // least two exponent digits.
  auto r = std::to_chars(buf, end, v, std::chars_format::scientific);
  size_t n = static_cast<size_t>(r.ptr - buf);
  // "1e-07" -> "1e-7": no leading zero in the exponent.
  const char* e = static_cast<const char*>(std::memchr(buf, 'e', n));
  if (e != nullptr) {
    const size_t at = static_cast<size_t>(e - buf);
    // buf[at + 1] is the sign, so buf[at + 2] is the first exponent digit. For "1e-07" (n 5, at
    // 1), the final digit moves left one place and n drops to 4.
    if (at + 3 < n && buf[at + 2] == '0') {
      std::memmove(buf + at + 2, buf + at + 3, n - at - 3);
      --n;
    }
  }
  return n;
}

void appendFloat(std::string& out, double v) {
  char buf[32];
  out.append(buf, formatFloat(v, buf));
}

// Lowercase hexadecimal of in[0, n) into out[0, 2n): 16 bytes at a time
// with SSE2 where the target has it, two digits per byte from one table for
// the rest. Hexadecimal is most of what block and transaction objects hold.
void hexDigits(const uint8_t* in, size_t n, char* out) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i low4 = _mm_set1_epi8(0x0f);
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i zero = _mm_set1_epi8('0');
  const __m128i letters = _mm_set1_epi8('a' - '0' - 10);
  // Adds '0' to each nibble, plus 39 ('a' - '0' - 10) where the nibble exceeds 9: nibble 10 gives
  // 58 + 39 = 97, 'a'.
  auto digits = [&](__m128i nibbles) {
    __m128i d = _mm_add_epi8(nibbles, zero);
    return _mm_add_epi8(d, _mm_and_si128(_mm_cmpgt_epi8(nibbles, nine), letters));
  };
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    // The 16-bit shift pulls bits in from the neighbouring byte, and the mask discards them,
    // leaving each byte's upper nibble.
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(v, 4), low4);
    const __m128i lo = _mm_and_si128(v, low4);
    // Unpacking interleaves upper and lower nibbles byte by byte, so 16 input bytes become 32
    // digits; byte 0xab yields 'a' then 'b'.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), digits(_mm_unpacklo_epi8(hi, lo)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i + 16), digits(_mm_unpackhi_epi8(hi, lo)));
  }
#endif
  static constexpr auto kPairs = [] {
    std::array<char, 512> t{};
    constexpr char kDigits[] = "0123456789abcdef";
    for (size_t b = 0; b < 256; ++b) {
      // Entry 2b holds byte b's two digits, e.g. 0x3c at 120 and 121 gives "3c".
      t[2 * b] = kDigits[b >> 4];
      t[2 * b + 1] = kDigits[b & 15];
    }
    return t;
  }();
  // Finishes the bytes the 16-byte loop left, or all of them without SSE2.
  for (; i < n; ++i) std::memcpy(out + 2 * i, &kPairs[2 * size_t{in[i]}], 2);
}

template <typename T>
void appendInt(std::string& out, T v) {
  // 24 bytes cover the 20 characters of the longest int64_t or uint64_t.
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
    // Discarded values, like binary ones below, are written as null.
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
      // Members come out in the tree's iteration order; the ascending-name rule rests on
      // nlohmann::json keeping objects sorted.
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

void JSONStream::put(const char* p, size_t n) {
  // Pieces larger than the whole buffer bypass it; flushing first keeps the buffered bytes ahead
  // of them.
  if (n > kBufferSize) {
    flush();
    out_.append(p, n);
    return;
  }
  std::memcpy(room(n), p, n);
  len_ += n;
}

void JSONStream::debugCheckKey(std::string_view name) {
#ifndef NDEBUG
  // std::string comparison orders characters as unsigned bytes, which gives the byte order; an
  // object's first name has nothing to compare against.
  assert(levels_.back().empty || lastKeys_.back() < name);  // ascending, no name twice
  lastKeys_.back().assign(name);
#else
  (void)name;
#endif
}

JSONStream& JSONStream::escapedKey(std::string_view name) {
  Level& l = beginKey(name);
  // The comma goes into the buffer before flush(), so it reaches out_ ahead of the name
  // appendString writes there directly.
  if (!l.empty) put(',');
  flush();
  appendString(out_, name);
  put(':');
  l.empty = false;
  afterKey_ = true;
  return *this;
}

JSONStream& JSONStream::Null() {
  separate();
  put("null", 4);
  done();
  return *this;
}

JSONStream& JSONStream::Bool(bool v) {
  separate();
  if (v) {
    put("true", 4);
  } else {
    put("false", 5);
  }
  done();
  return *this;
}

JSONStream& JSONStream::Int(int64_t v) {
  separate();
  char* p = room(24);
  len_ += static_cast<size_t>(std::to_chars(p, p + 24, v).ptr - p);
  done();
  return *this;
}

JSONStream& JSONStream::Float(double v) {
  separate();
  // room(32) matches the 32 bytes formatFloat may write.
  len_ += formatFloat(v, room(32));
  done();
  return *this;
}

JSONStream& JSONStream::Decimal(int64_t units, unsigned scale) {
  static constexpr uint64_t kPow10[] = {1,
                                        10,
                                        100,
                                        1000,
                                        10000,
                                        100000,
                                        1000000,
                                        10000000,
                                        100000000,
                                        1000000000,
                                        10000000000,
                                        100000000000,
                                        1000000000000,
                                        10000000000000,
                                        100000000000000,
                                        1000000000000000};
  assert(scale <= 15);
  // Negating through uint64_t gives the magnitude even for INT64_MIN, whose negation overflows
  // int64_t.
  const uint64_t mag = units < 0 ? 0 - static_cast<uint64_t>(units) : static_cast<uint64_t>(units);
  // A decimal of at most 15 significant digits reads back from the nearest
  // double and no shorter decimal does, so the shortest form of that double
  // is the decimal itself. Plain notation needs |value| >= 1e-6.
  const uint64_t plainFrom = scale > 6 ? kPow10[scale - 6] : 1;
  // Falls back to Float for 16 or more digits or values below 1e-6: units -5 at scale 8 gives
  // "-5e-8". Zero also lands here, and Float writes "0".
  if (mag >= kPow10[15] || mag < plainFrom) return Float(static_cast<double>(units) / static_cast<double>(kPow10[scale]));
  separate();
  // Room for a sign, up to 15 digits and a point.
  char* const start = room(40);
  char* p = start;
  if (units < 0) *p++ = '-';
  const uint64_t whole = mag / kPow10[scale];
  uint64_t frac = mag % kPow10[scale];
  p = std::to_chars(p, p + 20, whole).ptr;
  // Example: units 150000000, scale 8 gives whole 1 and frac 50000000; trailing zeros strip to
  // frac 5, digits 1, giving "1.5". A zero fraction writes no point, so 100000000 gives "1".
  if (frac != 0) {
    unsigned digits = scale;
    while (frac % 10 == 0) frac /= 10, --digits;
    *p++ = '.';
    // Digits are filled from the last position back, so the fraction's leading zeros survive:
    // units 1005, scale 3 gives "1.005".
    for (unsigned i = digits; i > 0; --i) p[i - 1] = static_cast<char>('0' + frac % 10), frac /= 10;
    p += digits;
  }
  len_ += static_cast<size_t>(p - start);
  done();
  return *this;
}

JSONStream& JSONStream::String(std::string_view v) {
  separate();
  // The escaped text is appended straight to out_, so the buffer must be emptied first.
  flush();
  appendString(out_, v);
  done();
  return *this;
}

JSONStream& JSONStream::Hex(std::span<const uint8_t> bytes) {
  separate();
  put('"');
  // Each 2048-byte chunk needs 4096 digits, well within what room() can grant; an empty span
  // writes "".
  constexpr size_t kChunk = kBufferSize / 4;
  while (!bytes.empty()) {
    const size_t n = std::min(bytes.size(), kChunk);
    hexDigits(bytes.data(), n, room(2 * n));
    len_ += 2 * n;
    bytes = bytes.subspan(n);
  }
  put('"');
  done();
  return *this;
}

JSONStream& JSONStream::Value(const nlohmann::json& v) {
  separate();
  flush();
  AppendJSON(out_, v);
  done();
  return *this;
}

JSONStream& JSONStream::Raw(std::string_view json) {
  separate();
  // Copied without any check; put() sends texts larger than the buffer straight to out_.
  put(json.data(), json.size());
  done();
  return *this;
}

}  // namespace qvan::util
