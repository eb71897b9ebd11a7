/*
 * Checks the chain state against its store. It covers the exact records a first start writes, a
 * restart that reloads the tip and writes nothing, start-up errors from a bad tip entry, the
 * records and key lengths a connected block adds, and the error text for missing or damaged
 * records. It also covers readers racing a writer, a failing background commit, and the chain-work
 * byte encoding. Most tests use the ChainTest fixture's `bc`, `params`, `Connect`, `Restart` and
 * `CommittedStore`. The concurrent and store-failure tests open their own in-memory store.
 */
#include "chain/blockchain.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "blockchain_fixtures.h"
#include "chain/chain_store.h"
#include "chain/filter.h"
#include "chain/snapshot.h"
#include "testutil/memdb.h"

namespace qvan::chain {
namespace {

using namespace fixtures;
using testutil::H;
using util::Hex;

// Builds a raw key as the prefix text followed by `rest`, so K("b/", h) is 2 + 32 = 34 bytes, the
// length listed for "b/" further down.
Bytes K(std::string_view prefix, ByteSpan rest) {
  Bytes k(prefix.begin(), prefix.end());
  k.insert(k.end(), rest.begin(), rest.end());
  return k;
}

using BlockchainTest = ChainTest;

TEST_F(BlockchainTest, FirstStartWritesExactlyTheGenesisEntries) {
  Block g = GenesisBlock(*params);
  const Hash h = g.Header.Hash();
  const Hash txid = g.Txs[0]->TxID();
  EXPECT_EQ(bc->BestHeight(), 0u);
  EXPECT_EQ(bc->BestHash(), h);
  EXPECT_EQ(bc->BestHeader(), g.Header);
  EXPECT_EQ(params->GenesisHash, h);
  EXPECT_EQ(*bc->GetBlockHashAtHeight(0), h);
  EXPECT_EQ(bc->ChainWork(h), 2);

  std::set<Bytes> keys;
  for (auto& [k, v] : Dump(CommittedStore(), "")) keys.insert(k);
  Bytes zeroPkh(20, 0);
  // The set must match exactly, so any extra or missing record from the first start fails the
  // test, not just a wrong value.
  std::set<Bytes> want{
      K("tip", {}),       K("utxotip", {}), K("b/", h),  K("bx/", h),    K("cf/", h),
      K("ch/", h),        heightKey(0),     K("cw/", h), K("tx/", txid), addrIndexKey(PKH(0), 0, txid),
      utxoKey({txid, 0}), undoKey(h),       utxoAddrKey(PKH(0), {txid, 0}), K("uaready", {}),
  };
  EXPECT_EQ(keys, want);
  EXPECT_EQ(*CommittedStore().Get(storage::Key(kTipKey)), Bytes(h.begin(), h.end()));
  EXPECT_EQ(*CommittedStore().Get(chainworkKey(h)), H("02"));
  Bytes filter = BuildBlockFilter(g, {});
  EXPECT_EQ(*bc->GetBlockFilter(h), filter);
  // The genesis filter header chains onto a default-constructed Hash, since there is no earlier
  // header.
  EXPECT_EQ(*bc->GetFilterHeader(h), FilterHeader(FilterHash(filter), Hash{}));
  auto u = bc->UTXOSet().Get({txid, 0});
  ASSERT_TRUE(u.has_value());
  EXPECT_TRUE(u->IsCoinbase);
}

TEST_F(BlockchainTest, RestartReloadsTipAndWritesNothing) {
  Connect({{10, P2PKH(PKH(1))}});
  Block b2 = Connect({{10, P2PKH(PKH(2))}});
  auto before = Dump(CommittedStore(), "");
  // Clearing GenesisHash first shows that start-up fills it in again from the genesis block, even
  // when the tip is loaded from the store.
  params->GenesisHash = Hash{};
  Restart();
  EXPECT_EQ(bc->BestHeight(), 2u);
  EXPECT_EQ(bc->BestHash(), b2.Header.Hash());
  EXPECT_EQ(bc->BestHeader(), b2.Header);
  EXPECT_EQ(params->GenesisHash, GenesisBlock(*params).Header.Hash());
  EXPECT_EQ(Dump(CommittedStore(), ""), before);
}

// A 31-byte tip is rejected by its length before any lookup. A 32-byte tip naming an absent block
// fails while loading the header, with the store error wrapped twice.
TEST_F(BlockchainTest, StartupErrors) {
  Hash missing = H256(0x44);
  struct Case {
    Bytes tip;
    std::string err;
  } cases[] = {
      {Bytes(31, 1), "invalid tip hash length: 31"},
      {Bytes(missing.begin(), missing.end()), "load tip header: get block header " + Hex(missing) + ": key not found"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(CommittedStore().Put(storage::Key(kTipKey), c.tip).ok());
    auto r = NewBlockchain(std::make_shared<ChainParams>(TestNetParams()), CommittedStore());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.err);
  }
}

TEST_F(BlockchainTest, ConnectedBlockEntries) {
  Block b1 = Connect({{10, P2PKH(PKH(1))}, {20, P2WPKH(PKH(2))}});
  auto spend = Spend({Out(b1.Txs[0], 0)}, {{5, P2PKH(PKH(3))}});
  // b2 holds a coinbase with an empty script plus the spend of b1's first coinbase output.
  Block b2 = Connect({{10, {}}}, {spend});
  const Hash h1 = b1.Header.Hash(), h2 = b2.Header.Hash();

  EXPECT_EQ(bc->BestHeight(), 2u);
  EXPECT_EQ(*bc->GetBlockHashAtHeight(2), h2);
  // Three blocks at 2 each (genesis, b1, b2) give a chain work of 6.
  EXPECT_EQ(bc->ChainWork(h2), 6);
  auto got = bc->GetBlock(h2);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->Header, b2.Header);
  ASSERT_EQ(got->Txs.size(), 2u);
  EXPECT_EQ(*got->Txs[1], *spend);
  for (const Block* b : {&b1, &b2})
    for (const auto& tx : b->Txs) {
      auto r = bc->GetTransactionWithBlockHash(tx->TxID());
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r->Tx, *tx);
      EXPECT_EQ(r->BlockHash, b->Header.Hash());
    }

  // The filter of b2 covers the script it spent; headers chain on.
  Bytes f2 = BuildBlockFilter(b2, {P2PKH(PKH(1))});
  EXPECT_EQ(*bc->GetBlockFilter(h2), f2);
  // Each filter header hashes its block's filter together with the previous block's header, so
  // b2's header depends on b1's.
  EXPECT_EQ(*bc->GetFilterHeader(h2), FilterHeader(FilterHash(f2), *bc->GetFilterHeader(h1)));

  // The spent output is gone from the UTXO set and the spend's new output is present.
  EXPECT_FALSE(bc->UTXOSet().Get(Out(b1.Txs[0], 0)).has_value());
  EXPECT_TRUE(bc->UTXOSet().Get(Out(spend, 0)).has_value());

  // Every key has the length of its kind.
  const std::pair<std::string_view, size_t> lengths[] = {{"tip", 3},  {"utxotip", 7}, {"b/", 34},  {"bx/", 35},
                                                         {"h/", 10},  {"tx/", 35},    {"cw/", 35}, {"cf/", 35},
                                                         {"ch/", 35}, {"u/", 39},     {"bu/", 35}, {"ai/", 63},
                                                         {"ua/", 60}, {"uaready", 7}};
  // Counting every key under each listed prefix and comparing the total with the full dump shows
  // that no record lies outside these kinds. For example, "h/" is 2 prefix bytes plus 8, and "tx/"
  // is 3 plus a 32-byte hash.
  size_t total = 0;
  for (auto [prefix, len] : lengths)
    for (auto& [k, v] : Dump(CommittedStore(), prefix)) {
      EXPECT_EQ(k.size(), len) << prefix;
      ++total;
    }
  EXPECT_EQ(total, Dump(CommittedStore(), "").size());
}

TEST_F(BlockchainTest, StoreQueryErrors) {
  const Hash g = bc->BestHash();
  const Hash missing = H256(0x99);
  const Hash txid = GenesisBlock(*params).Txs[0]->TxID();

  auto hdr = bc->GetBlockHeader(missing);
  ASSERT_FALSE(hdr.ok());
  EXPECT_TRUE(hdr.error().Is(storage::ErrNotFound));
  EXPECT_EQ(hdr.error().message(), "get block header " + Hex(missing) + ": key not found");
  EXPECT_EQ(bc->GetBlock(missing).error().message(), "get block header " + Hex(missing) + ": key not found");
  // getBlockLocked returns the bare store error, without the "get block header" wrapping that
  // GetBlock adds.
  EXPECT_TRUE(bc->getBlockLocked(missing).error().Is(storage::ErrNotFound));
  EXPECT_EQ(bc->getBlockLocked(missing).error().message(), "key not found");
  EXPECT_EQ(bc->GetBlockHashAtHeight(1).error().message(), "get block hash at height 1: key not found");
  EXPECT_EQ(bc->GetTransaction(missing).error().message(), "txindex lookup " + Hex(missing) + ": key not found");
  EXPECT_EQ(bc->GetBlockFilter(missing).error().message(), "key not found");
  EXPECT_TRUE(bc->GetFilterHeader(missing).error().Is(storage::ErrNotFound));
  // An unknown hash yields a chain work of zero, not an error.
  EXPECT_EQ(bc->ChainWork(missing), 0);

  // Damaged entries.
  auto& db = CommittedStore();
  // Fifty zero bytes are too short for a header, and GetBlock reports the header failure before it
  // reads any transactions.
  ASSERT_TRUE(db.Put(blockKey(missing), Bytes(50, 0)).ok());
  EXPECT_EQ(bc->GetBlockHeader(missing).error().message(), "data too short for deserialization");
  EXPECT_EQ(bc->GetBlock(missing).error().message(), "deserialize block header: data too short for deserialization");
  ASSERT_TRUE(db.Put(heightKey(7), Bytes(31, 0)).ok());
  EXPECT_EQ(bc->GetBlockHashAtHeight(7).error().message(), "invalid hash length 31 at height 7");
  ASSERT_TRUE(db.Put(cfheaderKey(missing), Bytes(31, 0)).ok());
  EXPECT_EQ(bc->GetFilterHeader(missing).error().message(), "filter header: corrupt length 31");

  // Three damaged index entries: a 5-byte block hash, a hash of a block that is not stored, and
  // the genesis hash, whose block lacks that txid.
  ASSERT_TRUE(db.Put(txIndexKey(H256(1)), Bytes(5, 0)).ok());
  EXPECT_EQ(bc->GetTransaction(H256(1)).error().message(),
            "corrupt txindex entry for " + Hex(H256(1)) + ": bad block hash length 5");
  ASSERT_TRUE(db.Put(txIndexKey(H256(2)), missing).ok());
  EXPECT_EQ(bc->GetTransaction(H256(2)).error().message(), "get block txs for " + Hex(missing) + ": key not found");
  ASSERT_TRUE(db.Put(txIndexKey(H256(3)), g).ok());
  EXPECT_EQ(bc->GetTransaction(H256(3)).error().message(),
            "txindex inconsistency: tx " + Hex(H256(3)) + " not found in block " + Hex(g));
  // Damaging genesis's transaction record breaks both the genesis coinbase lookup and GetBlock.
  ASSERT_TRUE(db.Put(blockTxsKey(g), H("01")).ok());
  EXPECT_EQ(bc->GetTransaction(txid).error().message(), "deserialize block txs: data too short for deserialization");
  EXPECT_EQ(bc->GetBlock(g).error().message(), "deserialize block txs: data too short for deserialization");
  // With the record deleted, GetBlock still reads the header but fails on the separate transaction
  // record.
  ASSERT_TRUE(db.Delete(blockTxsKey(g)).ok());
  EXPECT_EQ(bc->GetBlock(g).error().message(), "get block txs " + Hex(g) + ": key not found");
}

// Readers running beside a writer always see a consistent chain: a
// snapshot matches the tip it names (one output per block), and a tip
// query's height and hash belong together. Over the in-memory store, so
// that ThreadSanitizer checks the chain's own locking.
TEST(BlockchainConcurrent, ReadersSeeWholeBlocks) {
  constexpr uint64_t kBlocks = 30;
  constexpr size_t kOutputs = 150;  // enough for the UTXO cache to change its tables side by side
  testutil::MemDB db;
  auto made = NewBlockchain(std::make_shared<ChainParams>(TestNetParams()), db);
  ASSERT_TRUE(made.ok()) << made.error().message();
  Blockchain& bc = **made;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (uint64_t h = 1; h <= kBlocks; ++h) {
      std::vector<TxOutput> outs(kOutputs, TxOutput{1, P2PKH(PKH(static_cast<uint8_t>(h)))});
      Block b = MakeBlock(bc.BestHash(), h, {Coinbase(h, outs)});
      EXPECT_TRUE(bc.ConnectBlockUnchecked(b).ok());
    }
    done = true;
  });
  int snapshots = 0;
  // The loop takes at least one snapshot even if the writer finishes before the first pass.
  while (!done || snapshots == 0) {
    auto snap = BuildSnapshot(bc);
    ASSERT_TRUE(snap.ok()) << snap.error().message();
    // Each block adds kOutputs coins and genesis adds one, so a snapshot at height 3 must hold 3 *
    // 150 + 1 = 451 UTXOs.
    EXPECT_EQ(snap->UTXOs.size(), snap->Height * kOutputs + 1);
    EXPECT_EQ(*bc.GetBlockHashAtHeight(snap->Height), snap->BlockHash);
    primitives::BlockHeader tip = bc.BestHeader();
    // A tip header read separately must name a stored header of the same height, so the tip's hash
    // and height are never torn.
    EXPECT_EQ(bc.GetBlockHeader(tip.Hash())->Height, tip.Height);
    ++snapshots;
  }
  writer.join();
  EXPECT_EQ(bc.BestHeight(), kBlocks);
}

// Block writes are committed behind the caller. When one fails, the block
// was already reported as connected: the next write reports the failure,
// the tip moves back to the stored block, and nothing is stored afterwards.
TEST(BlockchainStore, FailedCommitMovesTheTipBackAndStopsWrites) {
  testutil::MemDB db;
  std::atomic<bool> fail{false};
  // Every batch commit fails with "disk full" while `fail` is set, and succeeds otherwise.
  db.SetBatchHook([&](const std::vector<Bytes>&) { return fail ? util::Error::New("disk full") : util::Error(); });
  auto params = std::make_shared<ChainParams>(TestNetParams());
  auto made = NewBlockchain(params, db);
  ASSERT_TRUE(made.ok()) << made.error().message();
  std::unique_ptr<Blockchain> bc = std::move(*made);
  std::vector<std::string> reported;  // written on the commit thread, read after Flush
  bc->OnStoreFailure([&](const util::Error& e) { reported.push_back(e.message()); });
  auto next = [&] {
    const uint64_t h = bc->BestHeight() + 1;
    return MakeBlock(bc->BestHash(), h, {Coinbase(h, {{1, P2PKH(PKH(static_cast<uint8_t>(h)))}})});
  };
  ASSERT_TRUE(bc->ConnectBlockUnchecked(next()).ok());
  const Hash stored = bc->BestHash();
  // Flush waits for the commit of block 1, so `stored` is known to be on disk.
  ASSERT_TRUE(bc->Flush().ok());

  fail = true;
  ASSERT_TRUE(bc->ConnectBlockUnchecked(next()).ok());  // accepted; its commit fails behind it
  EXPECT_EQ(bc->BestHeight(), 2u);
  // The third connect returns the failure of block 2's commit and moves the tip back to block 1.
  EXPECT_EQ(bc->ConnectBlockUnchecked(next()).message(), "store write failed: disk full");
  EXPECT_EQ(bc->BestHash(), stored);
  fail = false;
  // Clearing the hook does not resume writes: the failure stays recorded and every later write
  // returns it.
  EXPECT_EQ(bc->ConnectBlockUnchecked(next()).message(), "store write failed: disk full");
  EXPECT_EQ(bc->Flush().message(), "store write failed: disk full");
  EXPECT_EQ(bc->BestHash(), stored);
  EXPECT_EQ(bc->StoreFailure().message(), "store write failed: disk full");
  // The callback fires once, although several calls returned the failure.
  EXPECT_EQ(reported, std::vector<std::string>{"store write failed: disk full"});
  // Block processing refuses everything with the store's error rather than
  // judging blocks against a state the store does not have.
  EXPECT_EQ(bc->ProcessBlock(next()).message(), "store write failed: disk full");

  // Reopening the same store shows that only block 1 was ever committed.
  bc.reset();
  made = NewBlockchain(params, db);
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_EQ((*made)->BestHash(), stored);
}

TEST(ChainWorkEncoding, BigEndianWithoutLeadingZeros) {
  struct Case {
    mpz_class v;
    Bytes enc;
  } cases[] = {{0, {}}, {2, H("02")}, {256, H("0100")}, {mpz_class("4295032833"), H("0100010001")}};
  for (const Case& c : cases) {
    EXPECT_EQ(encodeChainWork(c.v), c.enc);
    EXPECT_EQ(decodeChainWork(c.enc), c.v);
  }
  // Decoding also accepts leading zero bytes, which the encoder never writes.
  EXPECT_EQ(decodeChainWork(H("000005")), 5);
}

}  // namespace
}  // namespace qvan::chain
