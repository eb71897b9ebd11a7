// The parameter conversions every method uses, as tables of value and
// expected result or message.
#include <gtest/gtest.h>

#include "rpc/convert.h"
#include "rpc/tx_json.h"

namespace qvan::rpc {
namespace {

// Each row gives an input and the expected error message; success rows carry an empty message,
// because the loop compares error().message() for every result.
TEST(Convert, ParseHash) {
  // 62 'a' plus "0F" is 64 hex digits, or 32 bytes, and the uppercase "F" shows mixed case is
  // accepted.
  const std::string h64 = std::string(62, 'a') + "0F";
  struct Case {
    json v;
    std::string err;
  };
  const std::vector<Case> cases = {
      {h64, ""},
      {std::string(62, 'a'), "expected 32-byte hash, got 31 bytes"},
      {std::string(63, 'a'), "invalid hex: encoding/hex: odd length hex string"},
      {std::string(62, 'a') + "zz", "invalid hex: encoding/hex: invalid byte: U+007A 'z'"},
      {5.0, "expected string, got float64"},
      {nullptr, "expected string, got <nil>"},
      {true, "expected string, got bool"},
  };
  for (const Case& c : cases) {
    auto r = parseHash(c.v);
    // Dumping the input on failure tells which row broke.
    EXPECT_EQ(r.error().message(), c.err) << c.v.dump();
  }
  auto r = parseHash(json(h64));
  ASSERT_TRUE(r.ok());
  // No byte reversal happens: the first two digits "aa" become byte 0, and the final "0F" becomes
  // byte 31.
  EXPECT_EQ((*r)[0], 0xaa);
  EXPECT_EQ((*r)[31], 0x0f);  // bytes in the order given
}

// Floats truncate toward zero, and negative values wrap modulo 2^64. For example, -3.7 becomes -3
// and then 2^64 - 3, and -1.0 becomes 2^64 - 1. Strings skip leading blanks and stop at the first
// non-digit ("12abc" gives 12). They also report EOF when blank and reject a leading minus.
TEST(Convert, ToUint64AndToInt) {
  struct Case {
    json v;
    uint64_t want;
    std::string err;
  };
  const std::vector<Case> cases = {
      {3.9, 3, ""},
      {-1.0, 18446744073709551615ull, ""},
      {-3.7, static_cast<uint64_t>(-3), ""},
      {9223372036854775808.0, 9223372036854775808ull, ""},
      {1.8446744073709552e19, 18446744073709551615ull, ""},  // saturates instead of overflowing
      {" 42", 42, ""},
      {"12abc", 12, ""},
      {"5", 5, ""},
      {"", 0, "EOF"},
      {"   ", 0, "EOF"},
      {"abc", 0, "expected integer"},
      {"-5", 0, "expected integer"},
      {"99999999999999999999", 0, "integer overflow on token 99999999999999999999"},
      {json(int64_t{-2}), static_cast<uint64_t>(-2), ""},
      {json(uint64_t{7}), 7, ""},
      {true, 0, "cannot convert bool to uint64"},
      {nullptr, 0, "cannot convert <nil> to uint64"},
      {json::array(), 0, "cannot convert array to uint64"},
  };
  for (const Case& c : cases) {
    auto r = toUint64(c.v);
    EXPECT_EQ(r.error().message(), c.err) << c.v.dump();
    if (r.ok()) {
      EXPECT_EQ(*r, c.want) << c.v.dump();
    }
  }
  // toInt takes the same inputs but keeps the sign, so -1.0 stays -1 instead of wrapping.
  EXPECT_EQ(*toInt(json(-1.0)), -1);
  EXPECT_EQ(*toInt(json("7")), 7);
}

// Any nonzero number is true, including 0.5, so numbers are not rounded. Strings fail even when
// they spell "true", and so does null.
TEST(Convert, ToBool) {
  struct Case {
    json v;
    bool want;
    std::string err;
  };
  const std::vector<Case> cases = {
      {true, true, ""},         {false, false, ""},
      {0.0, false, ""},         {0.5, true, ""},
      {json(int64_t{0}), false, ""}, {json(int64_t{3}), true, ""},
      {"true", false, "cannot convert string to bool"},
      {nullptr, false, "cannot convert <nil> to bool"},
  };
  for (const Case& c : cases) {
    auto r = toBool(c.v);
    EXPECT_EQ(r.error().message(), c.err) << c.v.dump();
    if (r.ok()) {
      EXPECT_EQ(*r, c.want) << c.v.dump();
    }
  }
}

// One bits value maps exactly to 1.0, and zero bits gives 0.0. The middle two are checked only
// within a tolerance, because the result is a floating-point ratio.
TEST(Convert, Difficulty) {
  EXPECT_EQ(bitsToFloat64(0x207fffff), 1.0);
  EXPECT_NEAR(bitsToFloat64(0x1d00ffff), 2.1475e9, 1e6);
  EXPECT_NEAR(bitsToFloat64(0x1e0ffff0), 5.24e5, 1e3);
  EXPECT_EQ(bitsToFloat64(0), 0.0);
}

}  // namespace
}  // namespace qvan::rpc
