/*
 * Drives ParsedKeyCache through a scripted run of lookups. After each lookup it checks both the
 * value returned and how many times the parse callback has run, so hits, misses, evictions and
 * failed parses can be told apart. A second test checks that ForThisThread gives each thread its
 * own instance.
 */
#include "crypto/parsed_key_cache.h"

#include <gtest/gtest.h>

#include <array>
#include <thread>

namespace qvan::crypto {
namespace {

// One set of two slots, so that every key competes for it; the "parse"
// counts its calls and refuses keys that start with 0xff.
using Cache = ParsedKeyCache<8, int, 1>;
using Key = std::array<uint8_t, 8>;

struct Parser {
  int calls = 0;
  // Fills out with key[0] * 1000 + key[7], so key a, which starts with 1 and ends with 7, yields
  // 1007.
  bool operator()(Cache::Key key, int& out) {
    ++calls;
    if (key[0] == 0xff) return false;
    out = key[0] * 1000 + key[7];
    return true;
  }
};

TEST(ParsedKeyCache, KeepsTheTwoLatestKeysOfASet) {
  Cache cache;
  Parser parse;
  auto get = [&](const Key& k) {
    int out = -1;
    // std::ref keeps the count in parse itself even if Get takes the callable by value; a failed
    // Get is reported as -1.
    return cache.Get(Cache::Key(k), out, std::ref(parse)) ? out : -1;
  };
  const Key a{1, 0, 0, 0, 0, 0, 0, 7}, b{2, 0, 0, 0, 0, 0, 0, 7}, c{3, 0, 0, 0, 0, 0, 0, 7},
      bad{0xff, 0, 0, 0, 0, 0, 0, 7};
  struct Step {
    const char* name;
    Key key;
    int want;
    int parses;  // calls of the parse so far
  } steps[] = {
      {"a, parsed", a, 1007, 1},
      {"a again, kept", a, 1007, 1},
      {"b, differing in the first byte only", b, 2007, 2},
      {"a, kept beside b", a, 1007, 2},
      {"c takes b's slot, the older", c, 3007, 3},
      {"a still kept", a, 1007, 3},
      {"b parsed again", b, 2007, 4},
      {"a failing key is not kept", bad, -1, 5},
      {"nor remembered as failing", bad, -1, 6},
      {"and evicts nothing", b, 2007, 6},
      {"a, kept beside b", a, 1007, 6},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(get(s.key), s.want) << s.name;
    EXPECT_EQ(parse.calls, s.parses) << s.name;
  }
}

TEST(ParsedKeyCache, EachThreadHasItsOwn) {
  using Big = ParsedKeyCache<8, int>;
  // Two calls on one thread must give the same address, and a call on another thread a different
  // one.
  Big* mine = &Big::ForThisThread();
  EXPECT_EQ(mine, &Big::ForThisThread());
  Big* other = nullptr;
  std::thread([&] { other = &Big::ForThisThread(); }).join();
  EXPECT_NE(mine, other);
}

}  // namespace
}  // namespace qvan::crypto
