#include "chain/utxo_set.h"

#include <gtest/gtest.h>

#include "blockchain_fixtures.h"
#include "chain_store_fixtures.h"

namespace qvan::chain {
namespace {

using namespace fixtures;
using testutil::H;

// The address index holds exactly the entries the records call for, and
// the address queries answer what a scan of every record answers.
void ExpectIndexMatchesScan(UTXOSet& set, storage::DB& db, const std::string& when) {
  EXPECT_EQ(Dump(db, "ua/"), AddressIndexOf(db)) << when;
  for (uint8_t k = 0; k < 10; ++k) {
    const auto scan = ScanByAddress(db, PKH(k));
    int64_t sum = 0;
    for (const UTXO& u : scan) sum += u.Value;
    auto list = set.GetUTXOsByAddress(PKH(k));
    ASSERT_TRUE(list.ok()) << when;
    EXPECT_EQ(*list, scan) << when << ", key hash " << int(k);
    EXPECT_EQ(set.Balance(PKH(k)), sum) << when << ", key hash " << int(k);
  }
}

class UTXOSetTest : public ::testing::Test {
 protected:
  TempStore store;
  UTXOSet set{*store.db};
};

TEST_F(UTXOSetTest, CoinbaseOnlyBlock) {
  auto cb = Coinbase(5, {{50, P2PKH(PKH(1))}, {7, {}}});
  Block b = MakeBlock(H256(9), 5, {cb});
  ASSERT_TRUE(set.Apply(b).ok());
  auto utxos = Dump(*store.db, "u/");
  EXPECT_EQ(utxos.size(), 2u);
  for (uint32_t i = 0; i < 2; ++i) {
    auto u = set.Get(Out(cb, i));
    ASSERT_TRUE(u.has_value());
    EXPECT_TRUE(u->IsCoinbase);
    EXPECT_EQ(u->Height, 5u);
    EXPECT_EQ(u->Index, i);
    EXPECT_EQ(u->Value, cb->Outputs[i].Value);
    EXPECT_EQ(u->Script, cb->Outputs[i].ScriptPubKey);
  }
  EXPECT_EQ(*store.db->Get(undoKey(b.Header.Hash())), H("00"));
}

// Three blocks with spends of earlier blocks, a spend inside one block and
// a spend of a missing output; reverting in reverse order restores every
// record byte for byte at each level and removes the undo records.
TEST_F(UTXOSetTest, ApplyThenRevertRestoresExactly) {
  auto cb0 = Coinbase(0, {{100, P2PKH(PKH(1))}, {200, P2WPKH(PKH(2))}});
  Block b0 = MakeBlock(Hash{}, 0, {cb0});
  auto cb1 = Coinbase(1, {{100, P2PKH(PKH(3))}});
  auto t1 = Spend({Out(cb0, 0)}, {{60, P2PKH(PKH(4))}, {40, P2PKH(PKH(1))}});
  auto t1b = Spend({Out(t1, 0), Out(cb0, 1)}, {{250, P2PKH(PKH(5))}});  // t1:0 is spent in its own block
  Block b1 = MakeBlock(b0.Header.Hash(), 1, {cb1, t1, t1b});
  auto cb2 = Coinbase(2, {{100, P2PKH(PKH(6))}});
  auto t2 = Spend({Out(t1b, 0), Out(t1, 1), {H256(0xee), 4}}, {{1, {}}, {2, P2PKH(PKH(7))}});
  Block b2 = MakeBlock(b1.Header.Hash(), 2, {cb2, t2});

  std::vector<std::map<Bytes, Bytes>> before;
  for (const Block* b : {&b0, &b1, &b2}) {
    before.push_back(Dump(*store.db, "u/"));
    ASSERT_TRUE(set.Apply(*b).ok());
    ExpectIndexMatchesScan(set, *store.db, "after applying block " + std::to_string(b->Header.Height));
  }
  EXPECT_FALSE(set.Get(Out(t1, 0)).has_value()) << "spent in its own block";
  EXPECT_FALSE(set.Get(Out(t1b, 0)).has_value());
  ASSERT_TRUE(set.Get(Out(t2, 1)).has_value());
  auto undo1 = deserializeUndoData(*store.db->Get(undoKey(b1.Header.Hash())));
  ASSERT_TRUE(undo1.ok());
  ASSERT_EQ(undo1->size(), 2u) << "only outputs that existed before the block";
  EXPECT_EQ((*undo1)[0].outPoint, Out(cb0, 0));
  EXPECT_EQ((*undo1)[1].outPoint, Out(cb0, 1));
  EXPECT_EQ(deserializeUndoData(*store.db->Get(undoKey(b2.Header.Hash())))->size(), 2u);

  const Block* blocks[] = {&b0, &b1, &b2};
  for (int i = 2; i >= 0; --i) {
    ASSERT_TRUE(set.Revert(*blocks[i]).ok()) << i;
    EXPECT_EQ(Dump(*store.db, "u/"), before[i]) << "after reverting block " << i;
    ExpectIndexMatchesScan(set, *store.db, "after reverting block " + std::to_string(i));
  }
  EXPECT_TRUE(Dump(*store.db, "bu/").empty());
}

TEST_F(UTXOSetTest, RevertOfUnappliedBlockChangesNothing) {
  Block b0 = MakeBlock(Hash{}, 0, {Coinbase(0, {{1, P2PKH(PKH(1))}})});
  ASSERT_TRUE(set.Apply(b0).ok());
  Block other = MakeBlock(b0.Header.Hash(), 1, {Coinbase(1, {{1, P2PKH(PKH(2))}})});
  auto all = Dump(*store.db, "");
  Error e = set.Revert(other);
  EXPECT_EQ(e.message(), "load undo data for block " + util::Hex(other.Header.Hash()) + ": key not found");
  EXPECT_TRUE(e.Is(storage::ErrNotFound));
  EXPECT_EQ(Dump(*store.db, ""), all);

  ASSERT_TRUE(store.db->Put(undoKey(other.Header.Hash()), H("02")).ok());
  all = Dump(*store.db, "");
  e = set.Revert(other);
  EXPECT_EQ(e.message(), "decode undo data for block " + util::Hex(other.Header.Hash()) +
                             ": undo record 0: too short for outpoint");
  EXPECT_EQ(Dump(*store.db, ""), all);
}

// The caller's batch carries the block's other records; nothing is visible
// before that one commit.
TEST_F(UTXOSetTest, QueueApplyJoinsCallersBatch) {
  Block b0 = MakeBlock(Hash{}, 0, {Coinbase(0, {{1, P2PKH(PKH(1))}})});
  auto batch = store.db->NewBatch();
  batch->Put(storage::Key("x/other"), H("01"));
  ASSERT_TRUE(set.QueueApply(*batch, b0).ok());
  EXPECT_TRUE(Dump(*store.db, "").empty());
  ASSERT_TRUE(batch->Write().ok());
  EXPECT_EQ(Dump(*store.db, "u/").size(), 1u);
  EXPECT_EQ(Dump(*store.db, "x/").size(), 1u);
  EXPECT_EQ(Dump(*store.db, "bu/").size(), 1u);
}

// A block may carry a coinbase identical to an earlier one whose outputs
// are still unspent, and a spend of a recreated output may then repeat an
// earlier transaction as well. Connecting and disconnecting such blocks
// must leave every record exactly as it was.
TEST_F(UTXOSetTest, RepeatedTransactionsRevertExactly) {
  auto cb = Coinbase(7, {{50, P2PKH(PKH(1))}, {25, P2PKH(PKH(2))}});
  auto t = Spend({Out(cb, 0)}, {{40, P2PKH(PKH(3))}});
  Block b1 = MakeBlock(H256(1), 1, {cb});
  Block b2 = MakeBlock(b1.Header.Hash(), 2, {Coinbase(2, {{1, {}}}), t});
  Block b3 = MakeBlock(b2.Header.Hash(), 3, {cb});  // cb:0 comes back, cb:1 is replaced
  Block b4 = MakeBlock(b3.Header.Hash(), 4, {Coinbase(4, {{1, {}}}), t});  // t:0 is replaced
  std::vector<std::map<Bytes, Bytes>> before;
  for (const Block* b : {&b1, &b2, &b3, &b4}) {
    before.push_back(Dump(*store.db, "u/"));
    ASSERT_TRUE(set.Apply(*b).ok());
    ExpectIndexMatchesScan(set, *store.db, "after applying block " + std::to_string(b->Header.Height));
  }
  EXPECT_EQ(set.Get(Out(cb, 1))->Height, 3u);
  EXPECT_EQ(set.Get(Out(t, 0))->Height, 4u);
  const Block* blocks[] = {&b1, &b2, &b3, &b4};
  for (int i = 3; i >= 0; --i) {
    ASSERT_TRUE(set.Revert(*blocks[i]).ok()) << i;
    EXPECT_EQ(Dump(*store.db, "u/"), before[i]) << "after reverting block " << i + 1;
    ExpectIndexMatchesScan(set, *store.db, "after reverting block " + std::to_string(i + 1));
  }
  EXPECT_TRUE(Dump(*store.db, "bu/").empty());
}

TEST_F(UTXOSetTest, FailedSpentReadQueuesNothing) {
  Block b = MakeBlock(Hash{}, 1, {Coinbase(1, {{1, {}}}), Spend({{H256(3), 1}}, {{1, {}}})});
  auto batch = store.db->NewBatch();
  ASSERT_TRUE(store.db->Close().ok());
  Error e = set.QueueApply(*batch, b);
  EXPECT_EQ(e.message(), "read spent output " + util::Hex(H256(3)) + ":1: database is closed");
  EXPECT_EQ(batch->Len(), 0u);
}

TEST_F(UTXOSetTest, CorruptRecordReadsAsAbsent) {
  OutPoint op{H256(4), 0};
  ASSERT_TRUE(store.db->Put(utxoKey(op), Bytes(47, 0)).ok());
  EXPECT_FALSE(set.Get(op).has_value());
  // Read together with a present and a missing output, it reads the same.
  Block cb = MakeBlock(Hash{}, 1, {Coinbase(1, {{5, {0x51}}})});
  ASSERT_TRUE(set.Apply(cb).ok());
  const OutPoint ops[] = {Out(cb.Txs[0], 0), op, {H256(9), 2}};
  const auto many = set.GetMany(ops);
  ASSERT_EQ(many.size(), 3u);
  EXPECT_EQ(many[0], set.Get(ops[0]));
  EXPECT_TRUE(many[0].has_value());
  EXPECT_FALSE(many[1].has_value());
  EXPECT_FALSE(many[2].has_value());
  // Applying a spend of it records nothing but still removes the key.
  Block b = MakeBlock(Hash{}, 1, {Coinbase(1, {}), Spend({op}, {})});
  ASSERT_TRUE(set.Apply(b).ok());
  EXPECT_FALSE(store.db->Has(utxoKey(op)).value());
  EXPECT_EQ(*store.db->Get(undoKey(b.Header.Hash())), H("00"));
}

TEST_F(UTXOSetTest, BalanceAndListCountOnlyExactP2PKH) {
  Hash key;
  key.fill(0x21);
  auto cb = Coinbase(3, {{10, P2PKH(PKH(1))}, {20, P2WPKH(PKH(1))}, {30, P2PKH(PKH(2))}, {40, P2PKH(PKH(1))}});
  ASSERT_TRUE(set.Apply(MakeBlock(Hash{}, 3, {cb})).ok());
  ASSERT_TRUE(store.db->Put(utxoKey({H256(0), 0}), Bytes(50, 0)).ok());  // corrupt, skipped
  EXPECT_EQ(set.Balance(PKH(1)), 50);
  EXPECT_EQ(set.Balance(PKH(9)), 0);
  auto list = set.GetUTXOsByAddress(PKH(1));
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Index, 0u);
  EXPECT_EQ((*list)[1].Index, 3u);
  EXPECT_TRUE(set.GetUTXOsByAddress(PKH(9))->empty());
  ASSERT_TRUE(store.db->Close().ok());
  EXPECT_EQ(set.GetUTXOsByAddress(PKH(1)).error().message(), "database is closed");
}

class AddressIndexChainTest : public ChainTest {
 protected:
  // Blocks paying several key hashes in several script forms, with spends.
  void Grow() {
    Block b1 = Connect({{50, P2PKH(PKH(1))}, {60, P2WPKH(PKH(1))}, {70, P2PKH(PKH(2))}});
    auto t = Spend({Out(b1.Txs[0], 0)}, {{20, P2PKH(PKH(3))}, {30, P2PKH(PKH(1))}, {5, P2PKH(PKH(3))}});
    Connect({{50, P2PKH(PKH(1))}}, {t});
    Connect({{50, P2PKH(PKH(4))}}, {Spend({Out(t, 1), Out(b1.Txs[0], 1)}, {{80, P2PKH(PKH(2))}})});
  }
};

// A store written before the index existed has neither entries nor the
// marker; opening it builds the index once. Stray entries go.
TEST_F(AddressIndexChainTest, StoreWithoutIndexGetsItAtOpen) {
  Grow();
  auto& db = CommittedStore();
  const auto complete = Dump(db, "ua/");
  ASSERT_GE(complete.size(), 6u);  // the genesis block pays one too
  bc.reset();
  for (const auto& [key, value] : complete) ASSERT_TRUE(db.Delete(key).ok());
  ASSERT_TRUE(db.Delete(storage::Key(kUTXOAddrReadyKey)).ok());
  ASSERT_TRUE(db.Put(utxoAddrKey(PKH(9), {H256(9), 0}), {}).ok());
  Start();
  EXPECT_EQ(Dump(CommittedStore(), "ua/"), complete);
  EXPECT_TRUE(CommittedStore().Has(storage::Key(kUTXOAddrReadyKey)).value());
  ExpectIndexMatchesScan(bc->UTXOSet(), CommittedStore(), "after the rebuild");

  // A complete index is left alone at the next start.
  ASSERT_TRUE(CommittedStore().Put(utxoAddrKey(PKH(9), {H256(9), 0}), {}).ok());
  Restart();
  EXPECT_EQ(Dump(CommittedStore(), "ua/").size(), complete.size() + 1);
  EXPECT_EQ(bc->UTXOSet().Balance(PKH(9)), 0) << "an entry without its record counts nothing";
}

TEST_F(AddressIndexChainTest, SnapshotLoadRewritesIndex) {
  Grow();
  auto snap = BuildSnapshot(*bc);
  ASSERT_TRUE(snap.ok());
  auto& db = CommittedStore();
  const auto complete = Dump(db, "ua/");
  // A record and its entry gone, a stray entry, an extra record.
  ASSERT_TRUE(db.Delete(complete.begin()->first).ok());
  ASSERT_TRUE(db.Put(utxoAddrKey(PKH(9), {H256(9), 0}), {}).ok());
  ASSERT_TRUE(db.Put(utxoKey({H256(8), 0}), UTXO{H256(8), 0, 5, P2PKH(PKH(8)), 1, false}.Serialize()).ok());
  ASSERT_TRUE(db.Put(utxoAddrKey(PKH(8), {H256(8), 0}), {}).ok());
  ASSERT_TRUE(LoadSnapshot(*bc, *snap).ok());
  EXPECT_EQ(Dump(CommittedStore(), "ua/"), complete);
  ExpectIndexMatchesScan(bc->UTXOSet(), CommittedStore(), "after loading the snapshot");
}

}  // namespace
}  // namespace qvan::chain
