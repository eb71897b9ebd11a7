#include "chain/utxo_cache.h"

#include <gtest/gtest.h>

#include "consensus_fixtures.h"

namespace qvan::chain {
namespace {

using namespace fixtures;

// The UTXO state of a store: records, address index, undo records, marker.
struct UTXOState {
  std::map<Bytes, Bytes> utxos, addrs, undo;
  Bytes marker;
  friend bool operator==(const UTXOState&, const UTXOState&) = default;
};

UTXOState StateOf(storage::DB& db) {
  auto marker = db.Get(storage::Key(kUTXOTipKey));
  return {Dump(db, "u/"), Dump(db, "ua/"), Dump(db, "bu/"), marker.ok() ? *marker : Bytes{}};
}

// A few hundred generated blocks, a reorganisation that disconnects a
// hundred of them and connects a heavier branch, run with cache budgets
// from "flush at every write" to "never flush before the end".
class UTXOCacheRunTest : public ::testing::Test {
 protected:
  struct Run {
    UTXOState viewBefore;  // through the chain, before the final flush
    UTXOState stored;      // in the store after it
    uint64_t flushes = 0;
  };

  Run Play(ChainOptions opts) {
    TempStore store;
    auto params = std::make_shared<ChainParams>(TestNetParams());
    chaingen::ChainGen gen(*params, {.seed = 5, .txs = 6});
    auto bc = NewBlockchain(params, *store.db, opts);
    EXPECT_TRUE(bc.ok());
    if (!bc.ok()) return {};
    auto accept = [&](const std::vector<Block>& blocks) {
      for (const Block& b : blocks) {
        Error e = (*bc)->ProcessBlock(b);
        EXPECT_TRUE(e.ok() || e.message().rfind("deeper fork stored", 0) == 0) << e.message();
      }
    };
    auto main = gen.Extend((*bc)->BestHash(), 101, {.txs = 0});
    accept(main);
    auto more = gen.Extend((*bc)->BestHash(), 160);
    accept(more);
    const Hash forkPoint = more[59].Header.Hash();
    accept(gen.Extend(forkPoint, 102));
    EXPECT_EQ((*bc)->BestHeight(), 101u + 60 + 102);
    Run r;
    r.viewBefore = StateOf((*bc)->DB());
    EXPECT_TRUE((*bc)->Flush().ok());
    r.flushes = (*bc)->Cache().Flushes();
    r.stored = StateOf(*store.db);
    ExpectConsistentStore(*store.db);
    return r;
  }
};

TEST_F(UTXOCacheRunTest, TinyAndLargeBudgetsGiveTheSameStore) {
  const Run tiny = Play({.utxoCacheBytes = 1});
  const Run small = Play({.utxoCacheBytes = 256 << 10, .utxoFlushBlocks = 7});
  const Run large = Play({.utxoCacheBytes = size_t{1} << 30});
  EXPECT_GT(tiny.flushes, 300u) << "a flush after every write";
  EXPECT_GT(small.flushes, 40u);
  EXPECT_EQ(large.flushes, 2u) << "the genesis block's and the final one only";
  EXPECT_FALSE(large.stored.utxos.empty());
  for (const Run* r : {&tiny, &small, &large}) {
    EXPECT_TRUE(r->stored == large.stored);
    EXPECT_TRUE(r->viewBefore.utxos == large.stored.utxos) << "the chain's view before the flush";
    EXPECT_TRUE(r->viewBefore.addrs == large.stored.addrs);
  }
}

// The cache as a store: what stays in memory, what passes through, and
// that outputs created and spent while cached never reach the store.
TEST(UTXOCacheTest, CachesUTXOKeysAndForgetsFreshSpends) {
  TempStore store;
  auto& inner = *store.db;
  const Bytes stored = utxoKey({H256(1), 0}), fresh = utxoKey({H256(2), 0}), undo = undoKey(H256(3));
  ASSERT_TRUE(inner.Put(stored, Bytes{1}).ok());
  ASSERT_TRUE(inner.Put(undo, Bytes{9}).ok());
  {
    UTXOCache cache(inner, size_t{1} << 20);
    auto b = cache.NewBatch();
    b->Put(fresh, Bytes{2});
    b->Delete(stored);
    b->Put(storage::Key("b/x"), Bytes{3});
    b->Delete(undo);
    b->Put(storage::Key(kUTXOTipKey), Bytes{4});
    ASSERT_TRUE(b->Write().ok());
    // Only the pass-through key has reached the store.
    EXPECT_EQ(*inner.Get(storage::Key("b/x")), Bytes{3});
    EXPECT_EQ(*inner.Get(stored), Bytes{1});
    EXPECT_EQ(*inner.Get(undo), Bytes{9});
    EXPECT_FALSE(inner.Has(fresh).value());
    EXPECT_FALSE(inner.Has(storage::Key(kUTXOTipKey)).value());
    // The cache's view has every change.
    EXPECT_EQ(*cache.Get(fresh), Bytes{2});
    EXPECT_TRUE(cache.Get(stored).error().Is(storage::ErrNotFound));
    EXPECT_TRUE(cache.Get(undo).error().Is(storage::ErrNotFound));
    std::vector<Bytes> seen;
    ASSERT_TRUE(cache.ForEachWithPrefix(storage::Key("u/"), [&](Bytes k, Bytes) {
                       seen.push_back(k);
                       return util::Error();
                     }).ok());
    EXPECT_EQ(seen, std::vector<Bytes>{fresh});

    // Spent while cached: gone without a trace.
    auto spend = cache.NewBatch();
    spend->Delete(fresh);
    ASSERT_TRUE(spend->Write().ok());
    EXPECT_TRUE(cache.Get(fresh).error().Is(storage::ErrNotFound));
    EXPECT_GT(cache.Usage(), 0u);
  }  // destroyed: flushed
  auto all = Dump(inner, "");
  EXPECT_EQ(all.count(fresh), 0u);
  EXPECT_EQ(all.count(stored), 0u);
  EXPECT_EQ(all.count(undo), 0u);
  EXPECT_EQ(all.at(Bytes(kUTXOTipKey.begin(), kUTXOTipKey.end())), Bytes{4});
}

// A store that counts the reads of its keys.
class CountingDB final : public storage::DB {
 public:
  explicit CountingDB(storage::DB& inner) : inner_(inner) {}
  int reads = 0;
  Error Close() override { return inner_.Close(); }
  Error Delete(ByteSpan key) override { return inner_.Delete(key); }
  Error ForEachWithPrefix(ByteSpan prefix, const storage::Visitor& visit) override {
    return inner_.ForEachWithPrefix(prefix, visit);
  }
  Result<Bytes> Get(ByteSpan key) override { return ++reads, inner_.Get(key); }
  Result<bool> Has(ByteSpan key) override { return ++reads, inner_.Has(key); }
  std::unique_ptr<storage::Batch> NewBatch() override { return inner_.NewBatch(); }
  Error Put(ByteSpan key, ByteSpan value) override { return inner_.Put(key, value); }

 private:
  storage::DB& inner_;
};

// A record that a read found absent is put without a second store read,
// and so is its address index entry; the knowledge lasts until the next
// write only, since a flush may store the key.
TEST(UTXOCacheTest, AbsenceSeenByAReadSparesTheStoreRead) {
  TempStore store;
  CountingDB counting(*store.db);
  const OutPoint op{H256(7), 1};
  const Bytes record = utxoKey(op), addr = utxoAddrKey(util::Hash160{}, op);
  UTXOCache cache(counting, size_t{1} << 20);
  auto put = [&](bool del) {
    auto b = cache.NewBatch();
    if (del) {
      b->Delete(record);
      b->Delete(addr);
    } else {
      b->Put(record, Bytes{1});
      b->Put(addr, {});
    }
    ASSERT_TRUE(b->Write().ok());
  };

  EXPECT_TRUE(cache.Get(record).error().Is(storage::ErrNotFound));
  counting.reads = 0;
  put(false);
  EXPECT_EQ(counting.reads, 0) << "both keys known absent";
  put(true);
  ASSERT_TRUE(cache.FlushCache().ok());
  EXPECT_TRUE(Dump(*store.db, "u").empty()) << "created and spent while cached";

  // Read absent, then stored by a flush: the put after it must not take
  // the key for fresh, or its spend would never reach the store.
  EXPECT_TRUE(cache.Get(record).error().Is(storage::ErrNotFound));
  put(false);
  ASSERT_TRUE(cache.FlushCache().ok());
  EXPECT_EQ(Dump(*store.db, "u").size(), 2u);
  put(false);  // the same outputs again (a repeated transaction)
  put(true);
  ASSERT_TRUE(cache.FlushCache().ok());
  EXPECT_TRUE(Dump(*store.db, "u").empty());

  counting.reads = 0;
  put(false);
  EXPECT_EQ(counting.reads, 2) << "no read before: the store is asked";

  // Read together with other keys: cached values come from the cache, the
  // rest from the store, and the absence counts as well.
  const Bytes other = utxoKey({H256(8), 0});
  put(true);
  ASSERT_TRUE(cache.FlushCache().ok());
  ASSERT_TRUE(store.db->Put(other, Bytes{5}).ok());
  auto tip = cache.NewBatch();
  tip->Put(storage::Key(kUTXOTipKey), Bytes{6});
  ASSERT_TRUE(tip->Write().ok());
  counting.reads = 0;
  const std::vector<std::optional<Bytes>> want = {std::nullopt, Bytes{5}, Bytes{6}};
  EXPECT_EQ(cache.GetMany(std::vector<ByteSpan>{record, other, storage::Key(kUTXOTipKey)}).value(), want);
  EXPECT_EQ(counting.reads, 2);
  counting.reads = 0;
  put(false);
  EXPECT_EQ(counting.reads, 0) << "both keys known absent";
}

// A store whose UTXO set is that of an earlier flush (as a crash leaves
// it), with the chain since moved on across a reorganisation: start-up
// reverts and reconnects the stored blocks up to the tip.
class UTXOCatchUpTest : public SpendingChainTest {};

TEST_F(UTXOCatchUpTest, StartUpCatchesUpFromTheLastFlush) {
  ASSERT_TRUE(bc->Flush().ok());
  const UTXOState atFlush = StateOf(*store.db);
  // The main chain goes on, then a heavier branch from below the flush
  // point takes over.
  const Hash forkPoint = *bc->GetBlockHashAtHeight(bc->BestHeight() - 2);
  Grow(3, {.txs = 3});
  const auto branch = gen.Extend(forkPoint, 7, {.txs = 2});
  for (const Block& b : branch) (void)bc->ProcessBlock(b);  // stored until the branch is heavier
  ASSERT_EQ(bc->BestHash(), branch.back().Header.Hash());
  ASSERT_TRUE(bc->Flush().ok());
  const UTXOState final = StateOf(*store.db);
  ASSERT_NE(final.marker, atFlush.marker);
  bc.reset();

  // Back to the set of the first flush; undo records as a crash keeps them.
  auto batch = store.db->NewBatch();
  for (const auto* prefix : {"u/", "ua/"})
    for (const auto& [k, v] : Dump(*store.db, prefix)) batch->Delete(k);
  for (const auto* part : {&atFlush.utxos, &atFlush.addrs, &atFlush.undo})
    for (const auto& [k, v] : *part) batch->Put(k, v);
  batch->Put(storage::Key(kUTXOTipKey), atFlush.marker);
  ASSERT_TRUE(batch->Write().ok());

  Start();
  ASSERT_TRUE(bc->Flush().ok());
  const UTXOState after = StateOf(*store.db);
  EXPECT_TRUE(after.utxos == final.utxos);
  EXPECT_TRUE(after.addrs == final.addrs);
  EXPECT_TRUE(after.undo == final.undo) << "undo records of the reverted blocks are gone";
  EXPECT_EQ(after.marker, final.marker);
  ExpectConsistentStore(*store.db);
}

}  // namespace
}  // namespace qvan::chain
