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
  for (const auto& c : cases) EXPECT_EQ(WriteJSON(json(c.v)), c.want) << c.want;
  EXPECT_EQ(WriteJSON(json(int64_t{-5})), "-5");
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
  const Case cases[] = {
      {"scalars in an array",
       [](JSONStream& w) {
         w.BeginArray().Null().Bool(true).Bool(false).Int(-5).Int(std::numeric_limits<int64_t>::min());
         w.Uint(std::numeric_limits<uint64_t>::max()).Float(50.0).Float(1e-7).Float(1e21).Float(-0.1);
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
         w.BeginArray().Hex(bytes).Hex({}).Value(json{{"z", 0.5}, {"y", "<"}}).Raw(R"({"r":[1]})").EndArray();
       },
       json::array({"007fabff", "", {{"y", "<"}, {"z", 0.5}}, {{"r", {1}}}})},
      {"one scalar", [](JSONStream& w) { w.String("x"); }, json("x")},
  };
  for (const Case& c : cases) {
    std::string out = "prefix:";
    JSONStream w(out);
    EXPECT_FALSE(w.Complete());
    c.write(w);
    EXPECT_TRUE(w.Complete()) << c.name;
    EXPECT_EQ(out, "prefix:" + WriteJSON(c.tree)) << c.name;
  }
}

// Hex agrees with util::Hex for every byte value and every length around the
// writer's internal chunk size.
TEST(JsonWriter, StreamHex) {
  Bytes all(1100);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i * 7 + i / 256);
  for (size_t len : {0, 1, 2, 3, 5, 255, 256, 257, 511, 512, 513, 1100}) {
    std::string out;
    JSONStream(out).Hex(ByteSpan(all).first(len));
    EXPECT_EQ(out, "\"" + Hex(ByteSpan(all).first(len)) + "\"") << len;
  }
}

}  // namespace
}  // namespace qvan::util
