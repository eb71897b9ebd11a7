// Small builders for pool tests: fresh coins, transactions of a chosen
// virtual size, and a consistency check through the public interface.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "mempool/txpool.h"
#include "primitives/block.h"
#include "primitives/transaction.h"

namespace qvan::mempool::fixtures {

using primitives::Transaction;

// An outpoint of a confirmed-looking transaction nobody else uses.
inline OutPoint Coin() {
  static std::atomic<uint64_t> next{1};
  OutPoint op;
  const uint64_t n = next++;
  std::memcpy(op.TxID.data(), &n, sizeof n);
  op.TxID[31] = 0xc0;
  return op;
}

inline OutPoint Out(const TransactionRef& tx, uint32_t index = 0) { return OutPoint{tx->TxID(), index}; }

struct TxSpec {
  std::vector<OutPoint> ins;
  std::vector<int64_t> values = {1000};
  int64_t vsize = 0;  // 0: as small as it comes
};

// A transaction spending `ins`, paying `values`, padded to exactly `vsize`.
inline TransactionRef MakeTx(const TxSpec& spec) {
  Transaction tx;
  tx.Version = 2;
  for (const auto& op : spec.ins) tx.Inputs.push_back({op, {}, 0xffffffff, {}});
  for (int64_t v : spec.values) tx.Outputs.push_back({v, {0x51}});
  if (spec.vsize > 0 && !tx.Inputs.empty()) {
    auto vsize = [&] { return VirtualSize(tx.Weight()); };
    // Whole vbytes through the input script, then single weight units
    // through a witness item, so no size is skipped.
    while (vsize() + 8 < spec.vsize) tx.Inputs[0].ScriptSig.push_back(0);
    util::Bytes pad;
    tx.Inputs[0].Witness = {pad};
    while (vsize() < spec.vsize) {
      pad.push_back(0);
      tx.Inputs[0].Witness = {pad};
    }
    EXPECT_EQ(vsize(), spec.vsize) << "cannot pad to this size";
  }
  return std::make_shared<const Transaction>(std::move(tx));
}

inline TransactionRef Spend(OutPoint op, int64_t vsize = 0) { return MakeTx({{op}, {1000}, vsize}); }

inline primitives::Block MakeBlock(std::vector<TransactionRef> txs) {
  primitives::Block b;
  Transaction cb;
  cb.Inputs.push_back({OutPoint{Hash{}, 0xffffffff}, {0x01, 0x01}, 0xffffffff, {}});
  cb.Outputs.push_back({5000, {0x51}});
  b.Txs.push_back(std::make_shared<const Transaction>(std::move(cb)));
  for (auto& tx : txs) b.Txs.push_back(std::move(tx));
  return b;
}

// Checks what the public interface promises about the pool as a whole:
// counts and sizes agree with the listing, every listed transaction is found
// by every lookup, no outpoint is spent twice, and GetSorted lists the same
// transactions in fee-rate order.
inline void ExpectConsistent(const TxPool& pool) {
  const auto all = pool.GetAll();
  ASSERT_EQ(all.size(), pool.Count());
  size_t bytes = 0;
  std::set<OutPoint> spent;
  std::set<Hash> ids;
  for (const auto& tx : all) {
    const Hash id = tx->TxID();
    ids.insert(id);
    bytes += tx->Serialize().size();
    EXPECT_EQ(pool.Get(id), tx);
    EXPECT_TRUE(pool.FeeOf(id).has_value());
    for (const auto& in : tx->Inputs) EXPECT_TRUE(spent.insert(in.PreviousOutput).second) << "outpoint spent twice";
  }
  EXPECT_EQ(pool.Size(), bytes);
  const auto sorted = pool.GetSorted(all.size() + 1);
  ASSERT_EQ(sorted.size(), all.size());
  for (size_t i = 0; i < sorted.size(); ++i) {
    EXPECT_TRUE(ids.contains(sorted[i]->TxID()));
    if (i > 0) {
      EXPECT_GE(pool.FeeOf(sorted[i - 1]->TxID())->feerate, pool.FeeOf(sorted[i]->TxID())->feerate);
    }
  }
}

}  // namespace qvan::mempool::fixtures
