// Transaction and mempool methods over HTTP.
#include <fmt/format.h>

#include <random>

#include "chain/validation.h"
#include "rpc_fixture.h"

namespace qvan::rpc::testing {
namespace {

using nlohmann::json;
using primitives::Transaction;

// A transaction of the given fee rate for the pool alone (the pool does not
// validate): one made-up input, one output.
std::pair<primitives::TransactionRef, int64_t> WithFeeRate(int64_t rate, uint8_t tag) {
  // The pool does not look up inputs, so the made-up outpoint never has to exist. `tag` is the
  // first byte of that outpoint's hash, which gives each transaction its own txid so that several
  // can sit in one pool.
  auto tx = std::make_shared<Transaction>();
  tx->Version = 1;
  tx->Inputs.push_back({{util::Hash{tag, 0xee}, 0}, {}, 0xffffffff, {}});
  tx->Outputs.push_back({1000, {0x51}});
  // The fee is the rate times the virtual size, so the pool works back to exactly `rate`. For
  // example, rate 4 on a transaction of V vbytes gives a fee of 4V.
  return {tx, rate * mempool::VirtualSize(tx->Weight())};
}

// A signed spend of a mature P2PKH coinbase output of the node's chain.
struct Spendable {
  primitives::OutPoint op;
  int64_t value = 0;
  uint32_t key = 0;
};

// Walks the blocks in order and returns the first coinbase output that pays one of the generator's
// keys by P2PKH and is still in the UTXO set, so outputs already spent are skipped. If none is
// found it records a test failure and returns a zeroed Spendable.
Spendable FindMatureP2PKH(const Node& n) {
  for (const auto& b : n.blocks) {
    const auto& cb = *b.Txs[0];
    for (uint32_t i = 0; i < cb.Outputs.size(); ++i)
      for (uint32_t k = 0; k < n.gen.Keys().size(); ++k)
        if (cb.Outputs[i].ScriptPubKey == n.gen.Keys().at(k).Script(chaingen::SpendKind::P2PKH) &&
            n.bc->UTXOSet().Get({cb.TxID(), i}))
          return {{cb.TxID(), i}, cb.Outputs[i].Value, k};
  }
  ADD_FAILURE() << "no mature P2PKH output";
  return {};
}

// Builds one input spending `op`, worth `value` and signed with key index `key`, and one output
// paying `pay` to key 0's P2PKH script, so the fee is value minus pay. The fixed seed gives
// SignInputs the same generator state on every run.
primitives::TransactionRef SignedSpend(const Node& n, const primitives::OutPoint& op, int64_t value, uint32_t key,
                                       int64_t pay) {
  Transaction tx;
  tx.Version = 1;
  tx.Inputs.push_back({op, {}, 0xffffffff, {}});
  tx.Outputs.push_back({pay, n.gen.Keys().at(0).Script(chaingen::SpendKind::P2PKH)});
  std::mt19937_64 rng(1);
  chaingen::Prevout prev{value, key, chaingen::SpendKind::P2PKH};
  // A signing failure is recorded, but the transaction is still returned.
  EXPECT_TRUE(chaingen::SignInputs(tx, std::span(&prev, 1), n.gen.Keys(), n.params->Net, rng).ok());
  return std::make_shared<Transaction>(std::move(tx));
}

TEST(TxMethods, SendRawTransaction) {
  Node n(105);
  HttpFront front(*n.service);
  auto client = front.Client();
  Spendable s = FindMatureP2PKH(n);
  // The fee is 2000, the figure the getmempoolinfo expectations below divide by the virtual size.
  auto tx = SignedSpend(n, s.op, s.value, s.key, s.value - 2000);
  const std::string txHex = util::Hex(tx->Serialize());
  // A child spending the pool transaction: its input is found in the pool,
  // but validation reads the UTXO set only.
  auto child = SignedSpend(n, {tx->TxID(), 0}, s.value - 2000, 0, s.value - 4000);
  // This spend pays one more than the input holds.
  auto greedy = SignedSpend(n, s.op, s.value, s.key, s.value + 1);
  Transaction orphan = *tx;
  // The signed outpoint is altered, yet the case below expects the unknown-UTXO error rather than
  // a signature error.
  orphan.Inputs[0].PreviousOutput = {util::Hash{9}, 4};

  // The cases share one node and run in order. The trailing-bytes case puts tx in the pool, so the
  // next case, with the same hex, is refused as a duplicate. getrawmempool and getmempoolinfo then
  // see tx alone, and its single fee of 2000 makes the min, max and mean rates equal.
  RunCases(*client, {
      {"sendrawtransaction", json::array(), Err(-32602, "hex string required")},
      {"sendrawtransaction", {5}, Err(-32602, "parameter must be a hex string")},
      {"sendrawtransaction", {"abc"}, Err(-32602, "invalid hex: encoding/hex: odd length hex string")},
      {"sendrawtransaction", {"00"},
       Err(-32602, "failed to decode transaction: data too short for deserialization")},
      {"sendrawtransaction", {util::Hex(orphan.Serialize())},
       Err(-25, "transaction references unknown UTXO " + util::Hex(util::Hash{9}) + ":4")},
      {"sendrawtransaction", {util::Hex(greedy->Serialize())}, Err(-26, "transaction spends more than it references")},
      {"sendrawtransaction", {txHex + "ffff"}, util::Hex(tx->TxID())},  // trailing bytes ignored
      {"sendrawtransaction", {txHex}, Err(-26, "transaction rejected: transaction already in mempool")},
      {"sendrawtransaction", {util::Hex(child->Serialize())},
       Err(-26, fmt::format("transaction rejected: input 0 references non-existent UTXO {}:0", util::Hex(tx->TxID())))},
      {"getrawmempool", json::array(), json::array({util::Hex(tx->TxID())})},
      {"getmempoolinfo", json::array(),
       {{"size", 1}, {"bytes", tx->TotalSize()}, {"usage", tx->TotalSize()}, {"totalfee", 2000},
        {"minfeerate", 2000 / mempool::VirtualSize(tx->Weight())},
        {"maxfeerate", 2000 / mempool::VirtualSize(tx->Weight())},
        {"meanfeerate", 2000 / mempool::VirtualSize(tx->Weight())},
        {"minrelaytxfee", 1}, {"fullrbf", true}, {"packagerelay", true}}},
  });
  // The orphan, the greedy spend and the child were all refused, so only tx remains.
  EXPECT_EQ(n.pool.Count(), 1u);
}

TEST(TxMethods, PoolFigures) {
  Node n(0);
  HttpFront front(*n.service);
  auto client = front.Client();
  // An empty pool reports zero for every figure, and estimatesmartfee falls back to rate 1 over 6
  // blocks.
  RunCases(*client, {
      {"getmempoolinfo", json::array(),
       {{"size", 0}, {"bytes", 0}, {"usage", 0}, {"totalfee", 0}, {"minfeerate", 0}, {"maxfeerate", 0},
        {"meanfeerate", 0}, {"minrelaytxfee", 1}, {"fullrbf", true}, {"packagerelay", true}}},
      {"estimatesmartfee", json::array(), {{"feerate", 1}, {"blocks", 6}}},
      {"getrawmempool", json::array(), json::array()},
      {"getrawmempool", {true}, json::object()},
  });

  auto [a, feeA] = WithFeeRate(2, 1);
  auto [b, feeB] = WithFeeRate(4, 2);
  ASSERT_TRUE(n.pool.Add(a, feeA).ok());
  // b is added with three times its rate-4 fee, so the pool sees rate 12. a keeps rate 2.
  ASSERT_TRUE(n.pool.Add(b, feeB * 3).ok());  // rate 12
  json info = Outcome(Call(*client, "getmempoolinfo"));
  // a and b differ only in the tag byte, so they have the same size. The mean of 2 and 12 is
  // therefore 7 whether or not it is weighted by size.
  EXPECT_EQ(info["meanfeerate"], 7);
  EXPECT_EQ(info["minfeerate"], 2);
  EXPECT_EQ(info["maxfeerate"], 12);
  EXPECT_EQ(info["totalfee"], feeA + feeB * 3);
  json verbose = Outcome(Call(*client, "getrawmempool", {1}));
  ASSERT_EQ(verbose.size(), 2u);
  EXPECT_EQ(verbose[util::Hex(a->TxID())]["size"], a->TotalSize());
  // Only the type of "time" is checked, since its value depends on when the transaction was added.
  EXPECT_TRUE(verbose[util::Hex(a->TxID())]["time"].is_number_integer());
}

TEST(TxMethods, EstimateSmartFee) {
  Node n(0);
  // Adds ten transactions of equal size at rates 1 to 10. Each uses its rate as the tag, so the
  // txids differ.
  for (int64_t rate = 1; rate <= 10; ++rate) {
    auto [tx, fee] = WithFeeRate(rate, static_cast<uint8_t>(rate));
    ASSERT_TRUE(n.pool.Add(tx, fee).ok());
  }
  HttpFront front(*n.service);
  auto feerate = [](int rate, int blocks) { return json{{"feerate", rate}, {"blocks", blocks}}; };
  // Traced expectations: a target of 1 gives 9, 2 gives 8, 6 gives 5, 10 gives 3 and 100 gives 1.
  // A missing target, 0, 2000 and a non-number all fall back to 6 blocks at rate 5.
  RunCases(*front.Client(), {
      {"estimatesmartfee", {1}, feerate(9, 1)},
      {"estimatesmartfee", {2}, feerate(8, 2)},
      {"estimatesmartfee", {6}, feerate(5, 6)},
      {"estimatesmartfee", json::array(), feerate(5, 6)},
      {"estimatesmartfee", {10}, feerate(3, 10)},
      {"estimatesmartfee", {100}, feerate(1, 100)},
      {"estimatesmartfee", {0}, feerate(5, 6)},
      {"estimatesmartfee", {2000}, feerate(5, 6)},
      {"estimatesmartfee", {"abc"}, feerate(5, 6)},
  });
}

}  // namespace
}  // namespace qvan::rpc::testing
