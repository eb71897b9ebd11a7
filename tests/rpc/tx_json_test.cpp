// The streamed transaction, header and block objects against the same
// objects built as trees: the response bytes must be identical.
#include "rpc/tx_json.h"

#include <limits>
#include <set>

#include "rpc/envelope.h"
#include "rpc_fixture.h"
#include "tree_json.h"
#include "util/json_writer.h"

namespace qvan::rpc::testing {
namespace {

using nlohmann::json;

std::string Streamed(const primitives::Transaction& tx, const util::Hash* blockHash = nullptr) {
  std::string out;
  util::JSONStream w(out);
  writeTxJSON(w, tx, blockHash);
  EXPECT_TRUE(w.Complete());
  return out;
}

// Transactions no generated block holds: empty lists and scripts, amounts
// at the edges of the number forms, all-ones fields, a coinbase.
std::vector<primitives::Transaction> OddTransactions() {
  std::vector<primitives::Transaction> txs;
  txs.emplace_back();  // no inputs, no outputs
  primitives::Transaction coinbase;
  coinbase.Version = 1;
  coinbase.Inputs.push_back({{util::Hash{}, 0xffffffff}, {}, 0xffffffff, {}});
  coinbase.Inputs.push_back({{util::Hash{7}, 0}, {0x51}, 0, {}});  // only the first shows "coinbase"
  coinbase.Outputs.push_back({5000000000, {0x6a, 0x24, 0xaa}});
  txs.push_back(coinbase);
  primitives::Transaction amounts;
  amounts.Version = 0xffffffff;
  amounts.LockTime = 0xffffffff;
  amounts.Inputs.push_back({{util::Hash{0xff, 0x00, 0x3c}, 0xfffffffe}, util::Bytes(300, 0x3e), 0xfffffffd,
                            {util::Bytes(72, 0x30), util::Bytes(33, 0x02)}});
  for (int64_t v : {int64_t{0}, int64_t{1}, int64_t{10}, int64_t{99}, int64_t{100}, int64_t{123456789},
                    int64_t{2100000000000000}, std::numeric_limits<int64_t>::max(), int64_t{-1},
                    std::numeric_limits<int64_t>::min()})
    amounts.Outputs.push_back({v, {}});
  txs.push_back(amounts);
  return txs;
}

// The same transactions decoded and read in place from a transaction list.
TEST(TxJson, TransactionsMatchTheTree) {
  const util::Hash blockHash{0xab, 0xcd};
  std::vector<primitives::TransactionRef> refs;
  for (const auto& tx : OddTransactions()) {
    EXPECT_EQ(Streamed(tx), util::WriteJSON(TreeTx(tx))) << util::WriteJSON(TreeTx(tx));
    json withBlock = TreeTx(tx);
    withBlock["blockhash"] = util::Hex(blockHash);
    EXPECT_EQ(Streamed(tx, &blockHash), util::WriteJSON(withBlock));
    refs.push_back(std::make_shared<primitives::Transaction>(tx));
  }
  auto view = primitives::ReadBlockView({}, primitives::SerializeTransactions(refs));
  ASSERT_TRUE(view.ok());
  ASSERT_EQ(view->Txs().size(), refs.size());
  for (size_t i = 0; i < refs.size(); ++i) {
    std::string out;
    util::JSONStream w(out);
    writeTxJSON(w, view->Txs()[i]);
    EXPECT_TRUE(w.Complete());
    EXPECT_EQ(out, util::WriteJSON(TreeTx(*refs[i]))) << i;
  }
}

// Every block of a generated chain (P2PKH, P2WPKH and P2TR spends, several
// coinbase outputs, the witness commitment) through the methods, response
// bytes against the tree's, for every verbosity; headers too, the tip's
// without "nextblockhash"; every transaction of the last blocks through
// getrawtransaction, and a pool transaction without "blockhash".
TEST(TxJson, MethodResponsesMatchTheTree) {
  Node n(105, {.seed = 11, .txs = 4, .coinbaseOutputs = 3});
  const json id = "q";
  auto response = [&](const std::string& method, const json& params) {
    return WriteResponse(id, n.service->Dispatch(method, params));
  };
  auto tree = [&](const json& result) { return WriteResponse(id, Reply(result)); };
  std::vector<const primitives::Block*> blocks;
  for (const auto& b : n.blocks) blocks.push_back(&b);
  blocks.push_back(&n.gen.Genesis());
  std::set<std::string> kinds;  // output script kinds, and whether spends carry input scripts
  for (const primitives::Block* b : blocks) {
    const std::string hash = util::Hex(b->Header.Hash());
    for (int verbosity : {1, 2, 3, 7, -1}) {
      SCOPED_TRACE(fmt::format("block {} verbosity {}", b->Header.Height, verbosity));
      EXPECT_EQ(response("getblock", {hash, verbosity}), tree(TreeBlock(*n.bc, *b, verbosity)));
    }
    EXPECT_EQ(response("getblock", {hash}), tree(TreeBlock(*n.bc, *b, 1)));
    EXPECT_EQ(response("getblockheader", {hash}), tree(TreeHeader(*n.bc, b->Header.Hash(), b->Header)));
    for (const auto& tx : b->Txs) {
      for (const auto& out : tx->Outputs) kinds.insert(util::Hex(out.ScriptPubKey).substr(0, 4));
      if (!tx->IsCoinbase()) kinds.insert(tx->Inputs[0].ScriptSig.empty() ? "witness spend" : "scriptsig spend");
    }
  }
  for (const char* kind : {"76a9", "0014", "5120", "6a24", "witness spend", "scriptsig spend"})
    EXPECT_TRUE(kinds.count(kind)) << kind;
  EXPECT_FALSE(TreeHeader(*n.bc, n.bc->BestHash(), n.bc->BestHeader()).contains("nextblockhash"));

  for (size_t i = n.blocks.size() - 3; i < n.blocks.size(); ++i) {
    const primitives::Block& b = n.blocks[i];
    for (const auto& tx : b.Txs) {
      json want = TreeTx(*tx);
      want["blockhash"] = util::Hex(b.Header.Hash());
      EXPECT_EQ(response("getrawtransaction", {util::Hex(tx->TxID()), true}), tree(want));
    }
  }
  auto pooled = std::make_shared<primitives::Transaction>();
  pooled->Version = 2;
  pooled->Inputs.push_back({{util::Hash{1}, 3}, {}, 0xfffffffe, {util::Bytes(64, 0x01)}});
  pooled->Outputs.push_back({10, {0x51}});
  ASSERT_TRUE(n.pool.Add(pooled, 100).ok());
  EXPECT_EQ(response("getrawtransaction", {util::Hex(pooled->TxID()), true}), tree(TreeTx(*pooled)));
}

}  // namespace
}  // namespace qvan::rpc::testing
