/*
 * Pins the byte layout of a single UTXO record, its store keys and the undo list of spent outputs.
 * Each gets a round trip through its decoder and the exact error for each way the bytes can be
 * short or wrong. Decoding is lenient past the height: a missing coinbase flag, or any flag other
 * than 0x01, reads as false, and trailing bytes are ignored.
 */
#include "chain/utxo.h"

#include <gtest/gtest.h>

#include "chain/utxo_set.h"
#include "chain_store_fixtures.h"

namespace qvan::chain {
namespace {

using fixtures::H256;
using fixtures::P2PKH;
using fixtures::PKH;
using testutil::H;

// Every field is non-zero and distinct, so its bytes can be located in the serialized layout.
UTXO Sample(Bytes script) {
  UTXO u;
  u.TxID.fill(0xab);
  u.Index = 0x01020304;
  u.Value = 5000000000;
  u.Script = std::move(script);
  u.Height = 77;
  u.IsCoinbase = true;
  return u;
}

TEST(UTXORecord, LayoutAndRoundTrip) {
  // With an empty script the record is 32 txid + 4 index + 8 value + 4 length + 8 height + 1 flag
  // = 57 bytes.
  EXPECT_EQ(Sample({}).Serialize().size(), 57u);
  UTXO u = Sample(P2PKH(PKH(7)));
  Bytes b = u.Serialize();
  ASSERT_EQ(b.size(), 82u);
  // Index big-endian, value and length little-endian, height, flag.
  EXPECT_EQ(Bytes(b.begin() + 32, b.begin() + 48), H("0102030400f2052a0100000019000000"));
  // Height 77 is 0x4d in eight little-endian bytes, followed by flag 01 for coinbase.
  EXPECT_EQ(Bytes(b.end() - 9, b.end()), H("4d0000000000000001"));
  auto d = DeserializeUTXO(b);
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(*d, u);
}

TEST(UTXORecord, DecodeCases) {
  Bytes good = Sample(H("aabbcc")).Serialize();  // 60 bytes, L = 3
  Bytes big_len = good;
  // Offset 44 is the low byte of the script length field.
  big_len[44] = 100;
  Bytes flag2 = good;
  flag2.back() = 0x02;
  Bytes trailing = good;
  trailing.push_back(0x01);
  struct Case {
    const char* name;
    Bytes data;
    std::string err;
    bool coinbase;
  } cases[] = {
      {"47 bytes", Bytes(47, 0), "utxo data too short: 47 bytes", false},
      {"script length past end", big_len, "utxo script length 100 exceeds data", false},
      {"cut after script", Bytes(good.begin(), good.begin() + 51), "utxo data too short for height", false},
      {"no coinbase byte", Bytes(good.begin(), good.end() - 1), "", false},
      {"coinbase byte 0x02", flag2, "", false},
      {"trailing bytes ignored", trailing, "", true},
  };
  // 51 bytes are the 48-byte fixed prefix plus the 3-byte script, leaving no room for the height;
  // 47 bytes fall short of that prefix.
  for (const Case& c : cases) {
    auto d = DeserializeUTXO(c.data);
    if (!c.err.empty()) {
      ASSERT_FALSE(d.ok()) << c.name;
      EXPECT_EQ(d.error().message(), c.err) << c.name;
    } else {
      ASSERT_TRUE(d.ok()) << c.name << ": " << d.error().message();
      EXPECT_EQ(d->Script, H("aabbcc")) << c.name;
      EXPECT_EQ(d->Height, 77u) << c.name;
      EXPECT_EQ(d->IsCoinbase, c.coinbase) << c.name;
    }
  }
}

TEST(UTXORecord, KeysSortByTxidThenIndex) {
  Hash id;
  id.fill(0x11);
  Bytes k0 = utxoKey({id, 0}), k1 = utxoKey({id, 1}), k256 = utxoKey({id, 256});
  EXPECT_EQ(k1.size(), 39u);
  EXPECT_EQ(Bytes(k1.begin(), k1.begin() + 2), H("752f"));
  // The key is a 2-byte prefix, the 32-byte txid, '/', then the 4-byte index: 39 bytes.
  EXPECT_EQ(k1[34], '/');
  EXPECT_LT(k0, k1);
  // A big-endian index keeps numeric order: 00000001 sorts before 00000100, whereas little-endian
  // would put 256 first.
  EXPECT_LT(k1, k256);
  // Three prefix bytes precede the 32-byte block hash.
  EXPECT_EQ(undoKey(id).size(), 35u);
}

TEST(UndoData, RoundTrip) {
  // The entry count comes first, so an empty list is the single byte 00.
  EXPECT_EQ(serializeUndoData({}), H("00"));
  std::vector<spentUTXO> list{{{H256(1), 3}, Sample({})}, {{H256(2), 0}, Sample(P2PKH(PKH(1)))}};
  Bytes b = serializeUndoData(list);
  // Each entry is a 36-byte outpoint and a 4-byte record length, then the record itself: 57 and 82
  // bytes here.
  EXPECT_EQ(b.size(), 1 + (40 + 57) + (40 + 82));
  auto d = deserializeUndoData(b);
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(*d, list);
}

TEST(UndoData, DecodeErrors) {
  spentUTXO e{{Hash{}, 9}, Sample({})};
  Bytes one = serializeUndoData({e});
  auto withCount = [&](Bytes count) {
    Bytes b = std::move(count);
    b.insert(b.end(), one.begin() + 1, one.end());
    return b;
  };
  Bytes bad_record = one;
  // Offset 37 is the low byte of the length field, right after the count byte and the 36-byte
  // outpoint.
  bad_record[37] = 10;  // M = 10: the record inside is too short
  bad_record.resize(1 + 40 + 10);
  struct Case {
    const char* name;
    Bytes data;
    std::string err;
  } cases[] = {
      {"empty", {}, "decode undo count: invalid varint encoding"},
      {"count 2, one entry", withCount(H("02")), "undo record 1: too short for outpoint"},
      {"huge count, no entries", H("ffffffffffffffffff"), "undo record 0: too short for outpoint"},
      {"no utxo length", Bytes(one.begin(), one.begin() + 38), "undo record 0: too short for utxo length"},
      {"record cut", Bytes(one.begin(), one.end() - 1), "undo record 0: utxo data overflows buffer"},
      {"bad record", bad_record, "undo record 0: utxo data too short: 10 bytes"},
  };
  // Nine ff bytes read as a huge count, yet decoding stops at the first missing entry; 38 bytes
  // hold the outpoint but only one byte of the length.
  for (const Case& c : cases) {
    auto d = deserializeUndoData(c.data);
    ASSERT_FALSE(d.ok()) << c.name;
    EXPECT_EQ(d.error().message(), c.err) << c.name;
  }
}

}  // namespace
}  // namespace qvan::chain
