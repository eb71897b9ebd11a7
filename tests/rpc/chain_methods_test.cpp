// Chain query methods over HTTP against a generated chain.
#include <fmt/format.h>

#include "consensus/pow.h"
#include "rpc/tx_json.h"
#include "rpc_fixture.h"
#include "tree_json.h"
#include "util/json_writer.h"

namespace qvan::rpc::testing {
namespace {

using nlohmann::json;

// Heights count from genesis, but n.blocks holds only the blocks above it, so height h lives at
// blocks[h - 1]; for example, height 5 reads blocks[4]. at() throws for a height past the
// generated chain.
std::string HashAt(const Node& n, uint64_t height) {
  return util::Hex(height == 0 ? n.gen.Genesis().Header.Hash() : n.blocks.at(height - 1).Header.Hash());
}

// Builds every expected reply from the node's own blocks and chain state, then RunCases sends each
// method and parameter list over HTTP and compares the whole result or error object.
TEST(ChainMethods, Table) {
  SharedChain& c = SharedChain::Get();
  const Node& n = c.node;
  // The tip height equals kBlocks, so HashAt(n, tip) reads the last element of n.blocks.
  const uint64_t tip = SharedChain::kBlocks;
  const primitives::Block& b5 = n.blocks[4];
  const primitives::Block& last = n.blocks.back();
  // 64 hex digits parse as a 32-byte hash that no generated block has, which drives the not-found
  // paths.
  const std::string missing(64, 'e');

  // Height 5 is below the tip, so its verbose header carries nextblockhash. Bits print as eight
  // lowercase hex digits, and difficulty is derived from the same bits.
  json header5 = {{"hash", HashAt(n, 5)},
                  {"height", 5},
                  {"version", b5.Header.Version},
                  {"previousblockhash", HashAt(n, 4)},
                  {"merkleroot", util::Hex(b5.Header.MerkleRoot)},
                  {"time", b5.Header.Timestamp},
                  {"bits", fmt::format("{:08x}", b5.Header.Bits)},
                  {"nonce", b5.Header.Nonce},
                  {"difficulty", bitsToFloat64(b5.Header.Bits)},
                  {"nextblockhash", HashAt(n, 6)}};
  // The tip header is header5 with its per-block fields replaced and no nextblockhash, because the
  // tip has no successor. Version, bits and difficulty are carried over, so this relies on the tip
  // sharing them with block 5.
  json tipHeader = header5;
  tipHeader.erase("nextblockhash");
  tipHeader["hash"] = HashAt(n, tip);
  tipHeader["height"] = tip;
  tipHeader["previousblockhash"] = HashAt(n, tip - 1);
  tipHeader["merkleroot"] = util::Hex(last.Header.MerkleRoot);
  tipHeader["time"] = last.Header.Timestamp;
  tipHeader["nonce"] = last.Header.Nonce;

  // Default verbosity lists transaction ids in block order; ntx and size come from the block
  // itself.
  json block5 = header5;
  block5["ntx"] = b5.Txs.size();
  block5["size"] = b5.TotalSize();
  json ids = json::array(), objs = json::array();
  for (const auto& tx : b5.Txs) {
    ids.push_back(util::Hex(tx->TxID()));
    objs.push_back(TreeTx(*tx));
  }
  block5["tx"] = ids;
  // Verbosity 2 swaps the id list for full TreeTx objects and keeps the other fields.
  json block5v2 = block5;
  block5v2["tx"] = objs;

  // Chainwork is the total work at the best hash in hex, left-padded to 64 digits; for example,
  // work 0x1a5 gives "1a5" preceded by 61 zeros. A value longer than 64 digits would make the pad
  // count wrap.
  mpz_class work = n.bc->ChainWork(n.bc->BestHash());
  std::string workHex = work.get_str(16);
  workHex.insert(0, 64 - workHex.size(), '0');

  // Index 0 is the coinbase, so index 1 is the first ordinary transaction of the tip block.
  const auto& spend = n.blocks.back().Txs.at(1);  // a spend: coinbases have matured
  json spendJSON = TreeTx(*spend);
  // A confirmed transaction's verbose form is the TreeTx form plus the hash of the block holding
  // it.
  spendJSON["blockhash"] = HashAt(n, tip);

  // The rows fix the conversion rules. getblockhash takes a numeric string or truncates 5.7 to 5,
  // but rejects bool. getblockheader is verbose only with no flag; false and the strings "false"
  // and "true" all give serialized hex. getblock falls back to the verbosity-1 form for 7 and for
  // "x". An unknown txid gives code -5, while other lookups wrap the store's error under -32603.
  RunCases(*c.front.Client(), {
      {"getblockchaininfo", json::array(),
       {{"chain", "testnet"}, {"blocks", tip}, {"bestblockhash", HashAt(n, tip)},
        {"difficulty", bitsToFloat64(last.Header.Bits)}, {"mediantime", last.Header.Timestamp},
        {"chainwork", workHex}, {"softforks", json::array()}}},
      {"getblockhash", {0}, HashAt(n, 0)},
      {"getblockhash", {"5"}, HashAt(n, 5)},
      {"getblockhash", {5.7}, HashAt(n, 5)},
      {"getblockhash", json::array(), Err(-32602, "height required")},
      {"getblockhash", {true}, Err(-32602, "invalid height: cannot convert bool to uint64")},
      {"getblockhash", {999}, Err(-32603, "block not found: get block hash at height 999: key not found")},
      {"getblockheader", {HashAt(n, 5)}, header5},
      {"getblockheader", {HashAt(n, tip)}, tipHeader},
      {"getblockheader", {HashAt(n, 5), false}, util::Hex(b5.Header.Serialize())},
      {"getblockheader", {HashAt(n, 5), "false"}, util::Hex(b5.Header.Serialize())},
      {"getblockheader", {HashAt(n, 5), "true"}, util::Hex(b5.Header.Serialize())},
      {"getblockheader", json::array(), Err(-32602, "hash required")},
      {"getblockheader", {5}, Err(-32602, "expected string, got float64")},
      {"getblockheader", {missing},
       Err(-32603, "header not found: get block header " + missing + ": key not found")},
      {"getblock", {HashAt(n, 5)}, block5},
      {"getblock", {HashAt(n, 5), 0}, util::Hex(b5.Serialize())},
      {"getblock", {HashAt(n, 5), 2}, block5v2},
      {"getblock", {HashAt(n, 5), 7}, block5},
      {"getblock", {HashAt(n, 5), "x"}, block5},
      {"getblock", {missing}, Err(-32603, "block not found: get block header " + missing + ": key not found")},
      {"getrawtransaction", {util::Hex(spend->TxID())}, util::Hex(spend->Serialize())},
      {"getrawtransaction", {util::Hex(spend->TxID()), true}, spendJSON},
      {"getrawtransaction", {missing, true}, Err(-5, "transaction not found")},
      {"getrawtransaction", json::array(), Err(-32602, "txid required")},
  });

  // The coinbase comes first and shows "coinbase" instead of "scriptsig".
  json v2 = Outcome(Call(*c.front.Client(), "getblock", {HashAt(n, 5), 2}));
  // Checks the first input of the first transaction directly, because the table compares whole
  // objects and would not single out the coinbase field.
  EXPECT_TRUE(v2["tx"][0]["vin"][0].contains("coinbase"));
  EXPECT_FALSE(v2["tx"][0]["vin"][0].contains("scriptsig"));
}

// A pool transaction is found first and has no "blockhash"; tiny amounts
// use the exponent form.
TEST(ChainMethods, PoolTransactionAndNumberForm) {
  Node n(0);
  HttpFront front(*n.service);
  auto tx = std::make_shared<primitives::Transaction>();
  tx->Version = 2;
  tx->Inputs.push_back({{util::Hash{1}, 3}, {}, 0xfffffffe, {}});
  tx->Outputs.push_back({10, {0x51}});
  ASSERT_TRUE(n.pool.Add(tx, 100).ok());
  auto res = front.Client()->Post(
      "/", json{{"id", 1}, {"method", "getrawtransaction"}, {"params", {util::Hex(tx->TxID()), 1}}}.dump(),
      "application/json");
  ASSERT_TRUE(res);
  const std::string want =
      R"({"id":1,"result":{"locktime":0,"size":)" + std::to_string(tx->TotalSize()) + R"(,"txid":")" +
      util::Hex(tx->TxID()) + R"(","version":2,"vin":[{"scriptsig":"","sequence":4294967294,"txid":")" +
      util::Hex(util::Hash{1}) + R"(","vout":3}],"vout":[{"n":0,"scriptpubkey":"51","value":1e-7}]},"error":null})"
      "\n";
  EXPECT_EQ(res->body, want);
}

}  // namespace
}  // namespace qvan::rpc::testing
