/*
 * Checks that Quote wraps a string in double quotes and writes the quote, backslash and control
 * characters as C-style escapes. Any byte outside valid UTF-8 becomes \xNN, while valid multi-byte
 * characters pass through unchanged.
 */
#include "config/quote.h"

#include <gtest/gtest.h>

namespace qvan::config {
namespace {

TEST(QuoteTest, EscapesWhatIsNotPrintable) {
  const struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"Testnet", R"("Testnet")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"caf\u00e9 \u2014 \U0001f600", "\"caf\u00e9 \u2014 \U0001f600\""},
      {"\xff\xc3", R"("\xff\xc3")"},             // invalid and truncated UTF-8
      {"\xc0\xaf\xed\xa0\x80", R"("\xc0\xaf\xed\xa0\x80")"},  // overlong and surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

}  // namespace
}  // namespace qvan::config
