#include "storage/flat_ops.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvan::storage {
namespace {

util::ByteSpan S(const std::string& s) { return util::ByteSpan(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
std::string Str(util::ByteSpan b) { return std::string(b.begin(), b.end()); }

// Store order (bytes, shorter first), the last operation on a key kept,
// for keys that differ in their first eight bytes, past them, by length
// only, and by zero bytes at the end.
TEST(FlatOps, SortUnique) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> given;  // key, value ("-" for a delete)
    std::vector<std::pair<std::string, std::string>> want;
  };
  const std::string z1("ab\0", 3), z2("ab\0\0", 4);
  const std::vector<Case> cases = {
      {{}, {}},
      {{{"b", "1"}, {"a", "2"}}, {{"a", "2"}, {"b", "1"}}},
      {{{"a", "1"}, {"b", "2"}, {"c", "3"}}, {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {{{"k", "1"}, {"j", "x"}, {"k", "2"}, {"k", "-"}}, {{"j", "x"}, {"k", "-"}}},
      {{{"k", "-"}, {"k", "3"}}, {{"k", "3"}}},
      {{{"prefix/12345678b", "1"}, {"prefix/12345678a", "2"}, {"prefix/1234567", "3"}},
       {{"prefix/1234567", "3"}, {"prefix/12345678a", "2"}, {"prefix/12345678b", "1"}}},
      {{{z2, "1"}, {"ab", "2"}, {z1, "3"}, {"a", "4"}}, {{"a", "4"}, {"ab", "2"}, {z1, "3"}, {z2, "1"}}},
      {{{"\xff\xff", "1"}, {"\x01", "2"}, {"\xff", "3"}}, {{"\x01", "2"}, {"\xff", "3"}, {"\xff\xff", "1"}}},
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    FlatOps ops;
    for (const auto& [k, v] : cases[c].given) ops.Add(S(k), v == "-" ? util::ByteSpan() : S(v), v == "-");
    ops.SortUnique();
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& op : ops.ops) got.emplace_back(Str(ops.Key(op)), op.del ? "-" : Str(ops.Value(op)));
    EXPECT_EQ(got, cases[c].want) << "case " << c;
    for (const auto& [k, v] : cases[c].want) {
      const FlatOps::Op* op = ops.Find(S(k));
      ASSERT_NE(op, nullptr) << "case " << c << " key " << k;
      EXPECT_EQ(op->del ? "-" : Str(ops.Value(*op)), v);
    }
    EXPECT_EQ(ops.Find(S("absent")), nullptr);
  }
}

}  // namespace
}  // namespace qvan::storage
