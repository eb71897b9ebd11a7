/*
 * Tests the address index: which output scripts indexedAddress maps to a 20-byte hash, and the
 * exact key indexBlockAddresses writes for a block. It also tests how GetTransactionsByAddress
 * orders, limits and filters records on a chain grown through the fixtures.
 */
#include "chain/addrindex.h"

#include <gtest/gtest.h>

#include "blockchain_fixtures.h"
#include "crypto/hash.h"

namespace qvan::chain {
namespace {

using namespace fixtures;
using testutil::H;

TEST(AddrIndex, WhichScriptsAreIndexed) {
  Hash key = H256(0x42);
  Bytes p2pkh = P2PKH(PKH(1));
  // The 23- and 26-byte cases are P2PKH shortened by two bytes and lengthened by one. Neither is
  // indexed, nor are P2SH or an empty script; taproot is indexed under Hash160 of its 32-byte key.
  Bytes short23(p2pkh.begin(), p2pkh.end() - 2);
  Bytes long26 = p2pkh;
  long26.push_back(0xac);
  Bytes p2sh = H("a914");
  p2sh.insert(p2sh.end(), 20, 0x01);
  p2sh.push_back(0x87);
  struct Case {
    const char* name;
    Bytes script;
    std::optional<util::Hash160> want;
  } cases[] = {
      {"p2pkh", p2pkh, PKH(1)},
      {"p2wpkh", P2WPKH(PKH(2)), PKH(2)},
      {"taproot", P2TR(key), crypto::Hash160(key)},
      {"23-byte lookalike", short23, std::nullopt},
      {"26-byte lookalike", long26, std::nullopt},
      {"p2sh", p2sh, std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(indexedAddress(c.script), c.want) << c.name;
}

TEST(AddrIndex, CoinbaseToP2PKHWritesOneKey) {
  TempStore store;
  // Two outputs to the same hash in one transaction, plus an OP_RETURN output ("6a00"), must yield
  // a single key.
  auto cb = Coinbase(0x0102, {{1, P2PKH(PKH(7))}, {2, P2PKH(PKH(7))}, {3, H("6a00")}});
  Block b = MakeBlock(Hash{}, 0x0102, {cb});
  auto batch = store.db->NewBatch();
  indexBlockAddresses(*batch, b, b.TxIDs());
  ASSERT_TRUE(batch->Write().ok());
  auto all = Dump(*store.db, "");
  ASSERT_EQ(all.size(), 1u);
  Bytes want = H("61692f");  // "ai/"
  want.insert(want.end(), 20, 7);
  // The key is the prefix, the 20-byte hash, height 0x0102 as eight big-endian bytes, then the
  // txid; the value is empty.
  Bytes tail = H("0000000000000102");
  want.insert(want.end(), tail.begin(), tail.end());
  Hash txid = cb->TxID();
  want.insert(want.end(), txid.begin(), txid.end());
  EXPECT_EQ(all.begin()->first, want);
  EXPECT_TRUE(all.begin()->second.empty());
}

using AddrIndexChainTest = ChainTest;

TEST_F(AddrIndexChainTest, NewestFirstWithLimit) {
  // Payments to PKH(1) at heights 5, 7 and 9; at 6 a spend of the height-5
  // output pays someone else.
  std::map<uint64_t, Hash> paid;
  Block b5;
  for (uint64_t h = 1; h <= 9; ++h) {
    std::vector<TxOutput> outs{{1, P2PKH(PKH(9))}};
    // Height 7 pays through P2WPKH, so both script kinds must index under the same PKH(1).
    if (h == 5 || h == 7 || h == 9) outs.push_back({1, h == 7 ? P2WPKH(PKH(1)) : P2PKH(PKH(1))});
    std::vector<TransactionRef> txs;
    if (h == 6) txs.push_back(Spend({Out(b5.Txs[0], 1)}, {{1, P2PKH(PKH(8))}}));
    Block b = Connect(outs, txs);
    if (h == 5) b5 = b;
    if (outs.size() == 2) paid[h] = b.Txs[0]->TxID();
  }
  struct Case {
    bool unknownAt8;  // an entry whose transaction is unknown: left out, not replaced
    int64_t limit;
    std::vector<uint64_t> heights;
  } cases[] = {{false, 2, {9, 7}}, {false, 0, {9, 7, 5}}, {false, -1, {9, 7, 5}}, {false, 100, {9, 7, 5}},
               {true, 2, {9}},     {true, 3, {9, 7}},     {true, 0, {9, 7, 5}}};
  for (const Case& c : cases) {
    if (c.unknownAt8) {
      // Written straight into the store after the chain has flushed its own writes.
      ASSERT_TRUE(CommittedStore().Put(addrIndexKey(PKH(1), 8, H256(0xee)), {}).ok());
    }
    auto r = bc->GetTransactionsByAddress(PKH(1), c.limit);
    ASSERT_TRUE(r.ok()) << r.error().message();
    std::vector<uint64_t> heights;
    for (const AddressTxRecord& rec : *r) {
      heights.push_back(rec.Height);
      EXPECT_EQ(rec.Tx->TxID(), paid[rec.Height]);
      EXPECT_EQ(rec.BlockHash, *bc->GetBlockHashAtHeight(rec.Height));
      EXPECT_EQ(rec.Timestamp, bc->GetBlockHeader(rec.BlockHash)->Timestamp);
    }
    EXPECT_EQ(heights, c.heights) << "limit " << c.limit;
  }
  // A hash never paid gives an empty list, not an error.
  EXPECT_TRUE(bc->GetTransactionsByAddress(PKH(3), 0)->empty());
  // The spender at height 6 paid nothing back to PKH(1).
  EXPECT_EQ(bc->GetTransactionsByAddress(PKH(8), 0)->size(), 1u);
}

}  // namespace
}  // namespace qvan::chain
