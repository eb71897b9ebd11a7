/*
 * Pins the error type's rules. Wrapf prefixes context joined with ": ", and Is matches by identity
 * through any number of wraps, not by text. A default Error means success, and Result holds either
 * a value or an Error. Also checks Hex, ParseHex's exact error messages, and ParseHexArray's
 * length rule.
 */
#include "util/error.h"

#include <gtest/gtest.h>

#include "util/bytes.h"
#include "util/result.h"

namespace qvan::util {
namespace {

// Defined once at namespace scope. Copies such as inner keep its identity, which is what Is
// compares.
const Error errSentinel = Error::New("key not found");

TEST(Error, WrappingKeepsSentinelRecognisable) {
  Error inner = errSentinel;
  Error wrapped = Wrapf(inner, "get block header {}", "ab01");
  Error twice = Wrapf(wrapped, "load tip");
  EXPECT_EQ(wrapped.message(), "get block header ab01: key not found");
  EXPECT_EQ(twice.message(), "load tip: get block header ab01: key not found");
  EXPECT_TRUE(twice.Is(errSentinel));
  // Unwrap removes one layer, leaving the "get block header" error, which still wraps the
  // sentinel.
  EXPECT_TRUE(twice.Unwrap().Is(errSentinel));
  // Same text, different identity: not the sentinel.
  EXPECT_FALSE(Error::New("key not found").Is(errSentinel));
  EXPECT_FALSE(Errorf("x {}", 1).Is(errSentinel));
}

TEST(Error, SuccessIsEmpty) {
  Error ok;
  EXPECT_TRUE(ok.ok());
  // A successful Error converts to false, so a true value means failure.
  EXPECT_FALSE(static_cast<bool>(ok));
  EXPECT_EQ(ok.message(), "");
  EXPECT_FALSE(ok.Is(errSentinel));
  EXPECT_EQ(fmt::format("{}", Errorf("bad {}", 7)), "bad 7");
}

TEST(Result, HoldsValueOrError) {
  Result<int> v = 5;
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 5);
  // A Result holding a value reports a successful error.
  EXPECT_TRUE(v.error().ok());
  Result<int> e = errSentinel;
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(e.error().Is(errSentinel));
}

TEST(Hex, EncodeAndDecode) {
  EXPECT_EQ(Hex(Bytes{0x00, 0xab, 0xff}), "00abff");
  // Upper- and lower-case digits are both accepted.
  auto b = ParseHex("00ABff");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*b, (Bytes{0x00, 0xab, 0xff}));
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"abc", "encoding/hex: odd length hex string"},
      {"zz", "encoding/hex: invalid byte: U+007A 'z'"},
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
  };
  for (const auto& c : cases) {
    auto r = ParseHex(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().message(), c.err) << c.in;
  }
  // The length must match exactly: six hex digits are three bytes, which do not fit an array of
  // two.
  EXPECT_FALSE(ParseHexArray<2>("aabbcc").has_value());
  EXPECT_TRUE(ParseHexArray<3>("aabbcc").has_value());
}

}  // namespace
}  // namespace qvan::util
