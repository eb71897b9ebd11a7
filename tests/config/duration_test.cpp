/*
 * Tests the duration text format. ParseDuration accepts an optional sign followed by one or more
 * decimal numbers, each with a unit (ns, us, µs, μs, ms, s, m, h), in any order, and sums them
 * into int64 nanoseconds. Fractions are kept exactly, and anything beyond the int64 range is an
 * error that quotes the input. FormatDuration writes hours, minutes and fractional seconds, or a
 * single sub-second unit, and every formatted value must parse back to the same count, including
 * both int64 extremes.
 */
#include "config/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace qvan::config {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

// These are the int64 nanosecond limits, about 2562047 hours either way, used to test both
// overflow edges.
constexpr nanoseconds kMax{std::numeric_limits<int64_t>::max()};
constexpr nanoseconds kMin{std::numeric_limits<int64_t>::min()};

// 9007199254740993 is 2^53 + 1, which a double cannot hold, so parsing must stay in integers. The
// split "s ms us ns" form must also reach kMax without overflowing in between.
TEST(DurationTest, Parse) {
  const struct {
    const char* text;
    nanoseconds want;
  } cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"0s", 0ns},
      {"5s", 5s},
      {"300s", 300s},
      {"-5s", -5s},
      {"+5s", 5s},
      {"5.6s", 5600ms},
      {"5.s", 5s},
      {".5s", 500ms},
      {"1.004s", 1004ms},
      {"100.00100s", 100001ms},
      {"10ns", 10ns},
      {"11us", 11us},
      {"12\u00b5s", 12us},
      {"12\u03bcs", 12us},
      {"13ms", 13ms},
      {"15m", 15min},
      {"5m", 5min},
      {"16h", 16h},
      {"1h30m", 90min},
      {"10.5s4m", 4min + 10500ms},
      {"-2m3.4s", -(2min + 3400ms)},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"39h9m14.425s", 39h + 9min + 14425ms},
      {"0.3333333333333333333h", 20min},
      {"0.100000000000000000000h", 6min},
      {"0.830103483285477580700h", 49min + 48372539827ns},
      {"9007199254740993ns", nanoseconds(9007199254740993)},
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"9223372036s854ms775us807ns", kMax},
      {"-9223372036854775808ns", kMin},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->count(), c.want.count()) << c.text;
  }
}

// The cases cover a sign or dot without digits, a trailing number without a unit (even after
// earlier units), and a unit string that includes a space. Values one nanosecond past either int64
// limit are rejected, and so is 3000000h, beyond about 2562047h.
TEST(DurationTest, ParseErrors) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "invalid duration \"\""},
      {"-", "invalid duration \"-\""},
      {"s", "invalid duration \"s\""},
      {".", "invalid duration \".\""},
      {"-.", "invalid duration \"-.\""},
      {".s", "invalid duration \".s\""},
      {"+.s", "invalid duration \"+.s\""},
      {"3", "missing unit in duration \"3\""},
      {"1h5", "missing unit in duration \"1h5\""},
      {"1.1.1s", "missing unit in duration \"1.1.1s\""},
      {"1d", "unknown unit \"d\" in duration \"1d\""},
      {"5 s", "unknown unit \" s\" in duration \"5 s\""},
      {"9223372036854775808ns", "invalid duration \"9223372036854775808ns\""},
      {"-9223372036854775809ns", "invalid duration \"-9223372036854775809ns\""},
      {"9223372036854775.808us", "invalid duration \"9223372036854775.808us\""},
      {"3000000h", "invalid duration \"3000000h\""},
      {"99999999999999999999s", "invalid duration \"99999999999999999999s\""},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().message(), c.error);
  }
}

// At one second or more, output uses h, m and s with a fractional second, and keeps "0s" once
// minutes appear ("5m0s"). Below a second it uses one unit with a fraction ("1.1µs"), and zero
// prints as "0s".
TEST(DurationTest, FormatAndReadBack) {
  const struct {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\u00b5s"},
      {2200us, "2.2ms"},
      {300ms, "300ms"},
      {3300ms, "3.3s"},
      {300s, "5m0s"},
      {4min + 5s, "4m5s"},
      {4min + 5001ms, "4m5.001s"},
      {90min, "1h30m0s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {-1500ms, "-1.5s"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
    auto back = ParseDuration(FormatDuration(c.d));
    ASSERT_TRUE(back.ok()) << c.want;
    EXPECT_EQ(back->count(), c.d.count()) << c.want;
  }
}

}  // namespace
}  // namespace qvan::config
