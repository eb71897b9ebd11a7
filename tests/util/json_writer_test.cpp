/*
 * Checks the JSON writer. WriteJSON renders a whole nlohmann tree, while JSONStream appends the
 * same text piece by piece to a caller's string. Number cases pin plain notation from 1e-6 up to
 * 1e20 and exponent form outside that range. String cases pin escaping of HTML characters, control
 * characters and U+2028/U+2029, plus sorted object keys. The stream tests use WriteJSON as the
 * reference, and the Decimal test uses the stream's own Float as the reference for fixed-point
 * values.
 */
#include "util/json_writer.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "util/bytes.h"

namespace qvan::util {
namespace {

using nlohmann::json;

TEST(JsonWriter, Numbers) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {50.0, "50"},          {1.0, "1"},           {0.5, "0.5"},
      {-2.25, "-2.25"},      {0.1, "0.1"},         {1e-6, "0.000001"},
      {1e-7, "1e-7"},        {1.5e-10, "1.5e-10"}, {1e21, "1e+21"},
      {1e20, "100000000000000000000"},             {123456789.12345678, "123456789.12345678"},
      {0.0, "0"},            {-1e-7, "-1e-7"},     {2.5e300, "2.5e+300"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  // NaN has no JSON form and is written as null.
  for (const auto& c : cases) EXPECT_EQ(WriteJSON(json(c.v)), c.want) << c.want;
  EXPECT_EQ(WriteJSON(json(int64_t{-5})), "-5");
  // Integers keep their full range instead of going through double.
  EXPECT_EQ(WriteJSON(json(uint64_t{18446744073709551615ull})), "18446744073709551615");
}

TEST(JsonWriter, StringsAndStructure) {
  struct Case {
    json v;
    const char* want;
  } cases[] = {
      {json("a<b>&c"), R"("a\u003cb\u003e\u0026c")"},
      {json("q\"\\\n\r\t\x01"), R"("q\"\\\n\r\t\u0001")"},
      {json("\xe2\x80\xa8\xe2\x80\xa9\xc3\xa9"), "\"\\u2028\\u2029\xc3\xa9\""},
      {json::parse(R"({"b":1,"a":[true,null,"x"],"B":{}})"), R"({"B":{},"a":[true,null,"x"],"b":1})"},
      {json::array(), "[]"},
  };
  // Keys are sorted bytewise, so "B" comes before "a". é stays raw UTF-8, while the two line
  // separators are escaped.
  for (const auto& c : cases) EXPECT_EQ(WriteJSON(c.v), c.want) << c.want;
}

// The stream writes what WriteJSON writes for the same tree.
TEST(JsonWriter, StreamMatchesTree) {
  struct Case {
    const char* name;
    std::function<void(JSONStream&)> write;
    json tree;
  };
  const uint8_t bytes[] = {0x00, 0x7f, 0xab, 0xff};
  std::string longRaw = "[";
  for (int i = 0; i < 10000; ++i) longRaw += "7,";
  // The last comma becomes the closing bracket, giving a 10000-element array.
  longRaw.back() = ']';
  const Case cases[] = {
      {"scalars in an array",
       [](JSONStream& w) {
         w.BeginArray().Null().Bool(true).Bool(false).Int(-5).Int(std::numeric_limits<int64_t>::min());
         w.Uint(std::numeric_limits<uint64_t>::max()).Float(50.0).Float(1e-7).Float(1e21).Float(-0.1);
         // Infinity is written as null, matching the nullptr at the end of the tree.
         w.Float(std::numeric_limits<double>::infinity()).EndArray();
       },
       json::array({nullptr, true, false, -5, std::numeric_limits<int64_t>::min(),
                    std::numeric_limits<uint64_t>::max(), 50.0, 1e-7, 1e21, -0.1, nullptr})},
      {"escapes in names and strings",
       [](JSONStream& w) {
         w.BeginObject().Key("\n\"").String("a<b>&c\x01\xe2\x80\xa8\xc3\xa9").Key("<").String("");
         w.EndObject();
       },
       json{{"\n\"", "a<b>&c\x01\xe2\x80\xa8\xc3\xa9"}, {"<", ""}}},
      {"nesting and empty containers",
       [](JSONStream& w) {
         w.BeginObject().Key("a").BeginArray().BeginArray().EndArray().BeginObject().EndObject().EndArray();
         w.Key("b").BeginObject().Key("c").BeginArray().Int(1).EndArray().EndObject().Key("d").Int(2).EndObject();
       },
       json{{"a", {json::array(), json::object()}}, {"b", {{"c", {1}}}}, {"d", 2}}},
      {"hex, built values and raw text",
       [&](JSONStream& w) {
         // Hex({}) writes an empty string, and Value sorts keys like WriteJSON does. Raw is copied
         // verbatim, so it matches only because the text is already in the writer's form.
         w.BeginArray().Hex(bytes).Hex({}).Value(json{{"z", 0.5}, {"y", "<"}}).Raw(R"({"r":[1]})").EndArray();
       },
       json::array({"007fabff", "", {{"y", "<"}, {"z", 0.5}}, {{"r", {1}}}})},
      {"one scalar", [](JSONStream& w) { w.String("x"); }, json("x")},
      {"values longer than the stream's buffer between short ones",
       [&](JSONStream& w) {
         // Values far longer than the buffer, set between short ones, check that flushing keeps
         // the order and does not lose separators.
         w.BeginArray().Int(1).String(std::string(9000, 'a') + "<").Int(2);
         w.Raw(longRaw).Hex(Bytes(5000, 0xab)).Bool(false).EndArray();
       },
       json::array({1, std::string(9000, 'a') + "<", 2, json::parse(longRaw), Hex(Bytes(5000, 0xab)), false})},
  };
  for (const Case& c : cases) {
    // The prefix shows that the stream appends to the string and never clears it.
    std::string out = "prefix:";
    JSONStream w(out);
    // Nothing has been written yet, so no value is complete.
    EXPECT_FALSE(w.Complete());
    c.write(w);
    EXPECT_TRUE(w.Complete()) << c.name;
    // Each case must leave exactly one complete value after the prefix.
    EXPECT_EQ(out, "prefix:" + WriteJSON(c.tree)) << c.name;
  }
}

// Hex agrees with util::Hex for every byte value and every length around the
// writer's internal chunk size.
TEST(JsonWriter, StreamHex) {
  Bytes all(1100);
  // Because 7 is odd, i*7 covers all 256 byte values in the first 256 positions.
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i * 7 + i / 256);
  all.resize(9000);
  for (size_t i = 1100; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i * 13);
  // The lengths sit on both sides of powers of two and of the 1100 boundary, so chunk edges and
  // partly filled chunks are exercised.
  for (size_t len : {0, 1, 2, 3, 5, 15, 16, 17, 31, 32, 33, 255, 256, 257, 511, 512, 513, 1100, 2047, 2048, 2049,
                     4097, 9000}) {
    std::string out;
    // The temporary stream writes into out and is gone before the comparison.
    JSONStream(out).Hex(ByteSpan(all).first(len));
    EXPECT_EQ(out, "\"" + Hex(ByteSpan(all).first(len)) + "\"") << len;
  }
}

// Decimal writes what Float writes for the same quotient: the table holds
// the edges of its own digit path (the plain-notation limit, 15 digits,
// trailing zeros) and values that take the floating-point path.
TEST(JsonWriter, DecimalMatchesFloat) {
  const int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    int64_t units;
    unsigned scale;
    const char* want;  // nullptr: only compared with Float
  } cases[] = {
      {0, 8, "0"},
      {5000000000, 8, "50"},
      {10, 8, "1e-7"},
      {99, 8, "9.9e-7"},
      {100, 8, "0.000001"},
      {-100, 8, "-0.000001"},
      {123456789, 8, "1.23456789"},
      {100000001, 8, "1.00000001"},
      {2100000000000000, 8, "21000000"},
      {999999999999999, 8, "9999999.99999999"},
      {1000000000000000, 8, nullptr},
      {1000000000000001, 8, nullptr},
      {kMax, 8, nullptr},
      {kMin, 8, nullptr},
      {-1, 8, "-1e-8"},
      {7, 0, "7"},
      {-123456, 3, "-123.456"},
      {1, 6, "0.000001"},
      {1, 7, "1e-7"},
      {120, 15, "1.2e-13"},
      {999999999999999, 15, "0.999999999999999"},
  };
  // Builds the expected text by turning the quotient into a double and writing it with Float. For
  // example, units 123456789 and scale 8 give p = 1e8 and 1.23456789.
  auto viaFloat = [](int64_t units, unsigned scale) {
    double p = 1;
    for (unsigned i = 0; i < scale; ++i) p *= 10;
    std::string out;
    JSONStream(out).Float(static_cast<double>(units) / p);
    return out;
  };
  for (const Case& c : cases) {
    std::string out;
    JSONStream(out).Decimal(c.units, c.scale);
    // Float is the reference for every case, and the literal text is checked only where one is
    // given.
    EXPECT_EQ(out, viaFloat(c.units, c.scale)) << c.units << " / 10^" << c.scale;
    if (c.want) {
      EXPECT_EQ(out, c.want) << c.units;
    }
  }
  // Spread over every magnitude and scale.
  uint64_t x = 0x9e3779b97f4a7c15;
  for (int i = 0; i < 20000; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    // Shifting right by x%64 spreads magnitudes from full width down to tiny, and the low bit
    // picks the sign.
    const int64_t units = static_cast<int64_t>(x >> (x % 64)) * ((x & 1) ? -1 : 1);
    // Scales run from 0 to 15.
    const unsigned scale = static_cast<unsigned>((x >> 8) % 16);
    std::string out;
    JSONStream(out).Decimal(units, scale);
    ASSERT_EQ(out, viaFloat(units, scale)) << units << " / 10^" << scale;
  }
}

}  // namespace
}  // namespace qvan::util
