#include "config/duration.h"

#include <array>
#include <cstdint>

#include "config/quote.h"

namespace qvan::config {

namespace {

constexpr uint64_t kLimit = uint64_t{1} << 63;  // magnitude of the most negative duration

struct Unit {
  std::string_view name;
  uint64_t nanos;
};
constexpr std::array<Unit, 8> kUnits{{
    {"ns", 1},
    {"us", 1'000},
    {"\u00b5s", 1'000},  // micro sign
    {"\u03bcs", 1'000},  // Greek small letter mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
}};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Appends the digits of v/10^prec after the decimal point to the front of
// `out` (which is built right to left), without trailing zeros and without
// the point when the fraction is zero; returns v/10^prec.
uint64_t prependFraction(std::string& out, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    char digit = static_cast<char>('0' + v % 10);
    print = print || digit != '0';
    if (print) out.insert(out.begin(), digit);
    v /= 10;
  }
  if (print) out.insert(out.begin(), '.');
  return v;
}

}  // namespace

util::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  auto invalid = [&] { return util::Errorf("invalid duration {}", Quote(text)); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();

  uint64_t total = 0;
  while (!s.empty()) {
    if (s[0] != '.' && !isDigit(s[0])) return invalid();

    // Whole part; more than 2^63 is out of range.
    uint64_t whole = 0;
    size_t n = 0;
    for (; n < s.size() && isDigit(s[n]); ++n) {
      if (whole > kLimit / 10) return invalid();
      whole = whole * 10 + static_cast<uint64_t>(s[n] - '0');
      if (whole > kLimit) return invalid();
    }
    bool has_whole = n > 0;
    s.remove_prefix(n);

    // Fraction; digits beyond what 63 bits hold are dropped (they are far
    // below one nanosecond).
    uint64_t fraction = 0;
    double scale = 1;
    bool has_fraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool saturated = false;
      for (n = 0; n < s.size() && isDigit(s[n]); ++n) {
        if (saturated || fraction > (kLimit - 1) / 10) {
          saturated = true;
          continue;
        }
        uint64_t next = fraction * 10 + static_cast<uint64_t>(s[n] - '0');
        if (next > kLimit) {
          saturated = true;
          continue;
        }
        fraction = next;
        scale *= 10;
      }
      has_fraction = n > 0;
      s.remove_prefix(n);
    }
    if (!has_whole && !has_fraction) return invalid();

    // Unit: everything up to the next number.
    for (n = 0; n < s.size() && s[n] != '.' && !isDigit(s[n]); ++n) {
    }
    if (n == 0) return util::Errorf("missing unit in duration {}", Quote(text));
    std::string_view name = s.substr(0, n);
    s.remove_prefix(n);
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits)
      if (u.name == name) unit = &u;
    if (unit == nullptr) return util::Errorf("unknown unit {} in duration {}", Quote(name), Quote(text));

    if (whole > kLimit / unit->nanos) return invalid();
    uint64_t value = whole * unit->nanos;
    if (fraction > 0) {
      value += static_cast<uint64_t>(static_cast<double>(fraction) * (static_cast<double>(unit->nanos) / scale));
      if (value > kLimit) return invalid();
    }
    total += value;
    if (total > kLimit) return invalid();
  }
  if (negative) return std::chrono::nanoseconds(static_cast<int64_t>(-total));
  if (total > kLimit - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t count = d.count();
  // Magnitude as unsigned, so that the most negative value works too.
  uint64_t u = count < 0 ? uint64_t{0} - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);
  std::string out;
  if (u == 0) return "0s";
  if (u < 1'000'000'000) {
    // Below one second: the largest of ns, µs and ms, with a fraction.
    int prec;
    if (u < 1'000) {
      out = "ns";
      prec = 0;
    } else if (u < 1'000'000) {
      out = "\u00b5s";
      prec = 3;
    } else {
      out = "ms";
      prec = 6;
    }
    u = prependFraction(out, u, prec);
    out.insert(0, std::to_string(u));
  } else {
    out = "s";
    u = prependFraction(out, u, 9);
    out.insert(0, std::to_string(u % 60));
    u /= 60;
    if (u > 0) {
      out.insert(0, std::to_string(u % 60) + "m");
      u /= 60;
      if (u > 0) out.insert(0, std::to_string(u) + "h");
    }
  }
  if (count < 0) out.insert(out.begin(), '-');
  return out;
}

}  // namespace qvan::config
