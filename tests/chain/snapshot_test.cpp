/*
 * Checks the snapshot format and its use against a chain. Serialize writes a fixed 56-byte header
 * followed by one length-prefixed UTXO record per coin, DeserializeSnapshot reverses it and names
 * each kind of damage in its error, and Hash is the SHA-256 of the serialized bytes. The chain
 * tests build a snapshot from a grown chain with BuildSnapshot, damage the stored records, and
 * expect LoadSnapshot to restore the store exactly. A snapshot taken at an older tip must be
 * refused without touching the store.
 */
#include "chain/snapshot.h"

#include <gtest/gtest.h>

#include "blockchain_fixtures.h"
#include "crypto/hash.h"
#include "util/codec.h"

namespace qvan::chain {
namespace {

using namespace fixtures;
using testutil::H;
using util::Hex;

// Value 1000 + index and height 3 make each coin's record distinct, and no coin is a coinbase.
UTXO Coin(uint8_t id, uint32_t index, Bytes script) {
  return UTXO{H256(id), index, 1000 + index, std::move(script), 3, false};
}

TEST(SnapshotFormat, LayoutAndRoundTrip) {
  Snapshot empty{7, H256(0xaa), {}};
  Bytes e = empty.Serialize();
  // The header holds 4 magic bytes, a 4-byte version, an 8-byte height, the 32-byte block hash and
  // an 8-byte record count: 4 + 4 + 8 + 32 + 8 = 56.
  ASSERT_EQ(e.size(), 56u);
  EXPECT_EQ(Bytes(e.begin(), e.begin() + 16), H("5156534e010000000700000000000000"));
  // With no records, the count in the last 8 bytes is zero.
  EXPECT_EQ(Bytes(e.end() - 8, e.end()), H("0000000000000000"));

  Snapshot one{7, H256(0xaa), {Coin(1, 0, P2PKH(PKH(1)))}};
  Bytes b = one.Serialize();
  // 56 header bytes, plus 1 length byte, plus 82 bytes for the P2PKH coin's record, gives 139.
  ASSERT_EQ(b.size(), 139u);
  // This is the record's length prefix: 0x52 is 82.
  EXPECT_EQ(b[56], 0x52);
  EXPECT_EQ(one.Hash(), crypto::Sha256(b));

  Snapshot several{9, H256(0xbb), {Coin(1, 0, {}), Coin(1, 1, H("51")), Coin(2, 0, Bytes(300, 0x6a))}};
  for (const Snapshot* s : {&empty, &one, &several}) {
    auto d = DeserializeSnapshot(s->Serialize());
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_EQ(d->Height, s->Height);
    EXPECT_EQ(d->BlockHash, s->BlockHash);
    EXPECT_EQ(d->UTXOs, s->UTXOs);
    EXPECT_EQ(d->Hash(), s->Hash());
  }
}

TEST(SnapshotFormat, DecodeErrors) {
  Bytes one = Snapshot{1, H256(1), {Coin(1, 0, {})}}.Serialize();  // 56 + 1 + 57
  // Copies the patch over the serialized bytes at off, then cuts the copy to keep bytes unless
  // keep is 0.
  auto with = [&](size_t off, Bytes patch, size_t keep = 0) {
    Bytes b = one;
    std::copy(patch.begin(), patch.end(), b.begin() + off);
    if (keep) b.resize(keep);
    return b;
  };
  Bytes trailing = one;
  trailing.push_back(0);
  // The length is patched to 10 and the bytes are cut to 56 + 1 + 10 = 67, so the record is
  // complete but too short to decode as a UTXO.
  Bytes bad_record = with(56, H("0a"), 67);  // a 10-byte record
  struct Case {
    const char* name;
    Bytes data;
    std::string err;
  } cases[] = {
      {"55 bytes", Bytes(one.begin(), one.begin() + 55), "snapshot: header too short (55 bytes)"},
      {"bad magic", with(0, H("51565358")), "snapshot: bad magic 51565358"},
      {"version 2", with(4, H("02")), "snapshot: unsupported version 2"},
      {"trailing byte", trailing, "snapshot: 1 trailing bytes"},
      {"count 2, one record", with(48, H("02")), "snapshot: record 1 length: invalid varint encoding"},
      {"huge count, no records", with(48, H("ffffffffffffffff"), 56),
       "snapshot: record 0 length: invalid varint encoding"},
      {"record cut", Bytes(one.begin(), one.end() - 1), "snapshot: record 0 truncated"},
      {"length past end", with(56, H("fd0010")), "snapshot: record 0 truncated"},
      {"bad record", bad_record, "snapshot: record 0: utxo data too short: 10 bytes"},
  };
  for (const Case& c : cases) {
    auto d = DeserializeSnapshot(c.data);
    ASSERT_FALSE(d.ok()) << c.name;
    EXPECT_EQ(d.error().message(), c.err) << c.name;
  }
}

class SnapshotChainTest : public ChainTest {
 protected:
  // Three blocks with spends.
  void Grow() {
    // Block 1 pays two outputs, block 2 spends its first, and block 3 spends one of block 2's
    // outputs and block 1's second, so the set mixes spent and live outputs from several heights.
    Block b1 = Connect({{50, P2PKH(PKH(1))}, {60, P2WPKH(PKH(2))}});
    auto t = Spend({Out(b1.Txs[0], 0)}, {{20, P2PKH(PKH(3))}, {30, P2PKH(PKH(4))}});
    Connect({{50, P2PKH(PKH(5))}}, {t});
    Connect({{50, P2PKH(PKH(6))}}, {Spend({Out(t, 1), Out(b1.Txs[0], 1)}, {{80, {}}})});
  }
};

TEST_F(SnapshotChainTest, DumpThenLoadAtSameTipIsExactRestore) {
  Grow();
  auto snap = BuildSnapshot(*bc);
  ASSERT_TRUE(snap.ok()) << snap.error().message();
  // Three blocks above genesis give height 3.
  EXPECT_EQ(snap->Height, 3u);
  EXPECT_EQ(snap->BlockHash, bc->BestHash());
  const auto utxos = Dump(CommittedStore(), "u/");
  ASSERT_EQ(snap->UTXOs.size(), utxos.size());
  // The full store before the damage, with the address index and every other key included.
  const auto others = Dump(CommittedStore(), "");

  // Damage the set: an extra record, a missing one, an altered one.
  auto& db = CommittedStore();
  ASSERT_TRUE(db.Put(utxoKey({H256(0x77), 0}), Coin(0x77, 0, {}).Serialize()).ok());
  ASSERT_TRUE(db.Delete(utxos.begin()->first).ok());
  UTXO altered = snap->UTXOs.back();
  altered.Value += 1;
  ASSERT_TRUE(db.Put(utxoKey({altered.TxID, altered.Index}), altered.Serialize()).ok());

  auto n = LoadSnapshot(*bc, *DeserializeSnapshot(snap->Serialize()));
  ASSERT_TRUE(n.ok()) << n.error().message();
  // LoadSnapshot returns how many records it wrote, one per snapshot coin.
  EXPECT_EQ(*n, static_cast<int64_t>(utxos.size()));
  // The whole store, not only the u/ records, is back to its state before the damage.
  EXPECT_EQ(Dump(CommittedStore(), ""), others);
  EXPECT_EQ(BuildSnapshot(*bc)->Hash(), snap->Hash());
}

TEST_F(SnapshotChainTest, SnapshotOfAnotherTipIsRefused) {
  Connect({{50, P2PKH(PKH(1))}});
  auto old = BuildSnapshot(*bc);
  ASSERT_TRUE(old.ok());
  Connect({{50, P2PKH(PKH(2))}});
  const auto before = Dump(CommittedStore(), "");
  // The chain has moved one block past the snapshot's tip.
  auto n = LoadSnapshot(*bc, *old);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message(),
            "snapshot: block " + Hex(old->BlockHash) + " is not the current tip " + Hex(bc->BestHash()));
  // A refusal leaves the store untouched.
  EXPECT_EQ(Dump(CommittedStore(), ""), before);
}

TEST_F(SnapshotChainTest, CorruptRecordFailsBuild) {
  // Ten bytes are below the UTXO minimum, so building fails with the record decode error under its
  // own prefix.
  ASSERT_TRUE(CommittedStore().Put(utxoKey({H256(1), 0}), Bytes(10, 0)).ok());
  EXPECT_EQ(BuildSnapshot(*bc).error().message(), "snapshot: deserialize utxo: utxo data too short: 10 bytes");
}

}  // namespace
}  // namespace qvan::chain
