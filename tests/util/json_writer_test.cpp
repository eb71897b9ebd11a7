#include "util/json_writer.h"

#include <gtest/gtest.h>

#include <limits>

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

}  // namespace
}  // namespace qvan::util
