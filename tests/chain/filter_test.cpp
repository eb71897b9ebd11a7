#include "chain/filter.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "chain_store_fixtures.h"
#include "crypto/hash.h"
#include "util/codec.h"

namespace qvan::chain {
namespace {

using namespace fixtures;
using testutil::H;

TEST(SipHash, ReferenceVectors) {
  QVAN_REQUIRE_VECTORS(dir, "siphash");
  // vectors_sip64[64][8]: the output for key 00..0f and message 00 01 .. (i-1).
  std::string text = testutil::ReadFile(dir / "vectors.h");
  size_t start = text.find("vectors_sip64");
  size_t end = text.find(';', start);
  ASSERT_NE(start, std::string::npos);
  std::string table = text.substr(start, end - start);
  std::vector<uint8_t> bytes;
  for (size_t p = table.find("0x"); p != std::string::npos; p = table.find("0x", p + 4))
    bytes.push_back(static_cast<uint8_t>(std::stoul(table.substr(p + 2, 2), nullptr, 16)));
  ASSERT_EQ(bytes.size(), 64u * 8);

  SipKey key;
  for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(i);
  Bytes msg;
  for (int i = 0; i < 64; ++i) {
    uint64_t want = 0;
    util::ByteReader(ByteSpan(bytes).subspan(8 * i, 8)).U64(want);
    EXPECT_EQ(siphash24(key, msg), want) << "message length " << i;
    msg.push_back(static_cast<uint8_t>(i));
  }
}

TEST(Filter, MulU64) {
  struct Case {
    uint64_t a, b, hi, lo;
  } cases[] = {
      {0, ~0ull, 0, 0},
      {1ull << 32, 1ull << 32, 1, 0},
      {~0ull, ~0ull, ~0ull - 1, 1},
      {0x8000000000000000ull, filterM, filterM / 2, filterM % 2 ? 0x8000000000000000ull : 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mulU64(c.a, c.b), std::make_pair(c.hi, c.lo)) << c.a << " * " << c.b;
  }
}

TEST(Filter, GolombRiceCodes) {
  struct Case {
    uint64_t n;
    Bytes bits;  // packed, zero-padded
  } cases[] = {
      {0, H("000000")},                           // 0, then 19 zero bits
      {(1 << 19) - 1, H("7ffff0")},               // 0, then 19 one bits
      {1 << 19, H("800000")},                     // 1 0, then 19 zero bits: 21 bits
      {(2 << 19) + 5, H("c00014")},               // 1 1 0, then 0..0101: 22 bits
  };
  for (const Case& c : cases) {
    bitWriter w;
    encodeGolombRice(w, c.n, 19);
    EXPECT_EQ(w.buf, c.bits) << c.n;
  }
}

// The set construction against the published filters: elements are the
// block's output scripts minus empty and OP_RETURN ones, plus the previous
// output scripts; the key is the block hash in that standard's byte order.
Bytes ReadVarBytes(util::ByteReader& r) {
  uint64_t n = 0;
  Bytes out;
  if (!r.VarInt(n) || !r.Raw(n, out)) ADD_FAILURE() << "truncated block";
  return out;
}

std::vector<Bytes> OutputScripts(ByteSpan block) {
  util::ByteReader r(block);
  std::vector<Bytes> scripts;
  uint64_t ntx = 0, n = 0;
  r.Skip(80);
  r.VarInt(ntx);
  for (uint64_t t = 0; t < ntx; ++t) {
    r.Skip(4);
    bool witness = r.Rest().size() > 1 && r.Rest()[0] == 0 && r.Rest()[1] == 1;
    if (witness) r.Skip(2);
    uint64_t nin = 0;
    r.VarInt(nin);
    for (uint64_t i = 0; i < nin; ++i) {
      r.Skip(36);
      ReadVarBytes(r);
      r.Skip(4);
    }
    r.VarInt(n);
    for (uint64_t i = 0; i < n; ++i) {
      r.Skip(8);
      scripts.push_back(ReadVarBytes(r));
    }
    if (witness)
      for (uint64_t i = 0; i < nin; ++i) {
        uint64_t items = 0;
        r.VarInt(items);
        for (uint64_t k = 0; k < items; ++k) ReadVarBytes(r);
      }
    r.Skip(4);
  }
  EXPECT_TRUE(r.empty());
  return scripts;
}

TEST(Filter, StandardTestnetVectors) {
  QVAN_REQUIRE_VECTORS(dir, "bip-0158");
  auto rows = nlohmann::json::parse(testutil::ReadFile(dir / "testnet-19.json"));
  int checked = 0;
  for (const auto& row : rows) {
    if (row.size() < 8) continue;  // the heading
    std::string name = std::to_string(row[0].get<int>()) + " " + row[7].get<std::string>();
    Bytes hash = H(row[1].get<std::string>());
    std::reverse(hash.begin(), hash.end());
    Hash h;
    std::copy(hash.begin(), hash.end(), h.begin());

    std::vector<Bytes> elements;
    for (Bytes& s : OutputScripts(H(row[2].get<std::string>())))
      if (!s.empty() && s[0] != 0x6a) elements.push_back(std::move(s));
    for (const auto& prev : row[3]) elements.push_back(H(prev.get<std::string>()));
    std::vector<ByteSpan> items(elements.begin(), elements.end());

    EXPECT_EQ(util::Hex(BuildGolombSet(FilterKey(h), items)), row[5].get<std::string>()) << name;
    ++checked;
  }
  EXPECT_EQ(checked, 10);
}

// Our own whole-block fixtures: the key is our header hash in stored order,
// every non-empty output script counts (OP_RETURN too), repeats count once.
TEST(Filter, BlockFilterCases) {
  Bytes s = P2PKH(PKH(1));
  Bytes opret = H("6a0401020304");
  auto block = [](std::vector<primitives::TxOutput> outs) { return MakeBlock(H256(1), 4, {Coinbase(4, outs)}); };

  Block empty = block({{1, {}}});
  EXPECT_EQ(BuildBlockFilter(empty, {}), H("00"));

  // One script: count 1, then 0 or 1 0, then the 19 low bits of the value.
  Block one = block({{1, s}});
  uint64_t v = mulU64(siphash24(FilterKey(one.Header.Hash()), s), filterM).first;
  ASSERT_LT(v, filterM);
  std::string bits = (v >> 19 ? "10" : "0");
  for (int i = 18; i >= 0; --i) bits += (v >> i & 1) ? '1' : '0';
  while (bits.size() % 8) bits += '0';
  Bytes want{0x01};
  for (size_t i = 0; i < bits.size(); i += 8) want.push_back(static_cast<uint8_t>(std::stoul(bits.substr(i, 8), nullptr, 2)));
  EXPECT_EQ(BuildBlockFilter(one, {}), want);
  EXPECT_GE(want.size(), 4u);

  // Repeats, as a second output or as a spent script, count once; empty
  // spent scripts are ignored.
  Block twice = block({{1, s}, {2, s}});
  EXPECT_EQ(BuildBlockFilter(twice, {s, {}})[0], 0x01);
  EXPECT_EQ(BuildBlockFilter(twice, {s}), BuildGolombSet(FilterKey(twice.Header.Hash()), {s}));
  EXPECT_EQ(BuildBlockFilter(block({{0, opret}}), {})[0], 0x01) << "OP_RETURN scripts are included";
  EXPECT_EQ(BuildBlockFilter(block({{0, opret}}), {s})[0], 0x02) << "spent scripts are included";
}

// Two distinct scripts that hash to the same value are written once.
TEST(Filter, CollidingValuesWrittenOnce) {
  SipKey key = FilterKey(H256(7));
  SipHasher hasher(key);
  std::map<uint64_t, Bytes> seen;
  Bytes a, b;
  for (uint32_t i = 0; a.empty(); ++i) {
    util::ByteWriter w;
    w.U32(i);
    Bytes s = w.Take();
    uint64_t v = mulU64(hasher.Hash(s), 2 * filterM).first;
    if (auto it = seen.find(v); it != seen.end()) {
      a = it->second;
      b = s;
    }
    seen.emplace(v, s);
  }
  Bytes f = BuildGolombSet(key, {a, b});
  EXPECT_EQ(f[0], 0x01);
  EXPECT_EQ(f.size(), 1u + 3);  // one 20- or 21-bit code
}

TEST(Filter, Headers) {
  Hash prev = H256(0x55);
  Hash inner = crypto::Sha256(H("00"));
  Bytes joined(inner.begin(), inner.end());
  joined.insert(joined.end(), prev.begin(), prev.end());
  EXPECT_EQ(FilterHash(H("00")), crypto::Sha256(H("00")));
  EXPECT_EQ(FilterHeader(FilterHash(H("00")), prev), crypto::Sha256(joined));
  Hash h = H256(3);
  h[16] = 0xff;
  EXPECT_EQ(util::Hex(FilterKey(h)), "03030303030303030303030303030303");
}

}  // namespace
}  // namespace qvan::chain
