// A chain state in a temporary store fed with generated blocks, and an
// independent check that the stored tip, the UTXO set and the height index
// agree with the blocks themselves.
#pragma once

#include <gtest/gtest.h>

#include <map>

#include "blockchain_fixtures.h"
#include "chain/blockchain.h"
#include "chain/chain_store.h"
#include "chain_store_fixtures.h"
#include "chaingen/chaingen.h"

namespace qvan::chain::fixtures {

using chaingen::BlockSpec;
using chaingen::ChainGen;

// The stored main chain, read back from the store alone: the "tip" entry,
// then the headers down to the genesis block, oldest first.
inline std::vector<Block> StoredMainChain(storage::DB& db) {
  std::vector<Block> chain;
  auto tip = db.Get(storage::Key(kTipKey));
  if (!tip.ok() || tip->size() != 32) return chain;
  Hash h;
  std::copy(tip->begin(), tip->end(), h.begin());
  for (;;) {
    auto header = db.Get(blockKey(h));
    auto txs = db.Get(blockTxsKey(h));
    if (!header.ok() || !txs.ok()) return {};
    Block b{*primitives::DeserializeBlockHeader(*header), *primitives::DeserializeTransactions(*txs)};
    const bool genesis = b.Header.Height == 0;
    h = b.Header.PreviousHash;
    chain.push_back(std::move(b));
    if (genesis) break;
  }
  std::reverse(chain.begin(), chain.end());
  return chain;
}

// The "u/" records that applying `chain` from nothing gives.
inline std::map<Bytes, Bytes> RecomputeUTXOs(const std::vector<Block>& chain) {
  std::map<Bytes, Bytes> set;
  for (const Block& b : chain)
    for (const auto& tx : b.Txs) {
      if (!tx->IsCoinbase())
        for (const auto& in : tx->Inputs) set.erase(utxoKey(in.PreviousOutput));
      const Hash txid = tx->TxID();
      for (uint32_t i = 0; i < tx->Outputs.size(); ++i)
        set[utxoKey({txid, i})] =
            UTXO{txid, i, tx->Outputs[i].Value, tx->Outputs[i].ScriptPubKey, b.Header.Height, tx->IsCoinbase()}
                .Serialize();
    }
  return set;
}

// The transaction index ("tx/") and the address index ("ai/") that
// connecting `chain` from nothing gives: exactly its transactions.
inline std::map<Bytes, Bytes> RecomputeTxIndexes(const std::vector<Block>& chain) {
  std::map<Bytes, Bytes> index;
  for (const Block& b : chain) {
    const Hash h = b.Header.Hash();
    for (const auto& tx : b.Txs) {
      const Hash txid = tx->TxID();
      index[txIndexKey(txid)] = Bytes(h.begin(), h.end());
      for (const auto& out : tx->Outputs)
        if (auto a = indexedAddress(out.ScriptPubKey)) index[addrIndexKey(*a, b.Header.Height, txid)] = {};
    }
  }
  return index;
}

// The store names one tip, the UTXO marker names the same block, the UTXO
// set is exactly the one its main chain gives, its address index matches
// it, the transaction and address indexes list exactly the main chain's
// transactions, and "h/" of every height up
// to the tip names that chain's block. Returns the tip height.
inline uint64_t ExpectConsistentStore(storage::DB& db) {
  std::vector<Block> chain = StoredMainChain(db);
  EXPECT_FALSE(chain.empty()) << "no readable main chain";
  if (chain.empty()) return 0;
  const Hash tip = chain.back().Header.Hash();
  auto marker = db.Get(storage::Key(kUTXOTipKey));
  EXPECT_TRUE(marker.ok() && Bytes(tip.begin(), tip.end()) == *marker) << "utxo marker differs from the tip";
  EXPECT_TRUE(RecomputeUTXOs(chain) == Dump(db, "u/")) << "utxo set differs from its chain's";
  EXPECT_TRUE(AddressIndexOf(db) == Dump(db, "ua/")) << "address index differs from the utxo set";
  std::map<Bytes, Bytes> txIndexes = Dump(db, "tx/");
  txIndexes.merge(Dump(db, "ai/"));
  EXPECT_TRUE(RecomputeTxIndexes(chain) == txIndexes) << "transaction or address index differs from the main chain's";
  for (const Block& b : chain) {
    auto h = db.Get(heightKey(b.Header.Height));
    const Hash want = b.Header.Hash();
    EXPECT_TRUE(h.ok() && *h == Bytes(want.begin(), want.end())) << "height index at " << b.Header.Height;
  }
  return chain.back().Header.Height;
}

// Everything a reorganisation may change, for before/after comparisons.
struct ChainSnapshot {
  Hash tip{};
  uint64_t height = 0;
  std::map<Bytes, Bytes> utxos, heights, undo;
  friend bool operator==(const ChainSnapshot&, const ChainSnapshot&) = default;
};

class GenChainTest : public ChainStateTest {
 protected:
  explicit GenChainTest(ChainParams p = TestNetParams(), chaingen::Options opts = {})
      : ChainStateTest(p), gen(p, opts) {}

  Hash Tip() const { return bc->BestHash(); }
  // Processes blocks that must each become the tip.
  void Accept(const std::vector<Block>& blocks) {
    for (const Block& b : blocks) {
      Error e = bc->ProcessBlock(b);
      ASSERT_TRUE(e.ok()) << "height " << b.Header.Height << ": " << e.message();
    }
  }
  // Generates `n` blocks on the tip and processes them.
  std::vector<Block> Grow(size_t n, const BlockSpec& spec = {}) {
    auto blocks = gen.Extend(Tip(), n, spec);
    Accept(blocks);
    return blocks;
  }
  ChainSnapshot Snapshot() {
    return {bc->BestHash(), bc->BestHeight(), Dump(CommittedStore(), "u/"), Dump(CommittedStore(), "h/"),
            Dump(CommittedStore(), "bu/")};
  }

  ChainGen gen;
};

// A main chain whose last blocks spend coins, so that branches conflict.
class SpendingChainTest : public GenChainTest {
 protected:
  void SetUp() override {
    GenChainTest::SetUp();
    Grow(101, {.txs = 0});
    Grow(4, {.txs = 3});
  }
  bool Stored(const Block& b) { return bc->GetBlock(b.Header.Hash()).ok(); }
};

}  // namespace qvan::chain::fixtures
