// Filter, address and snapshot methods over HTTP.
#include <fmt/format.h>

#include "chain/filter.h"
#include "crypto/base58.h"
#include "rpc/tx_json.h"
#include "rpc_fixture.h"
#include "script/script.h"

namespace qvan::rpc::testing {
namespace {

using nlohmann::json;

// Genesis is kept apart from n.blocks, so height h reads blocks[h - 1].
std::string HashAt(const Node& n, uint64_t height) {
  return util::Hex(height == 0 ? n.gen.Genesis().Header.Hash() : n.blocks.at(height - 1).Header.Hash());
}

// Returns the chain's filter header for a height as hex, or an empty string when the chain has
// none, so a lookup that fails shows up as a mismatch instead of a throw.
std::string FilterHeaderAt(const Node& n, uint64_t height) {
  auto h = n.bc->GetFilterHeader(*util::ParseHexArray<32>(HashAt(n, height)));
  return h.ok() ? util::Hex(*h) : "";
}

// Covers the three filter methods against the shared chain: header ranges, checkpoints and single
// block filters, each with its parameter errors.
TEST(IndexMethods, Filters) {
  SharedChain& c = SharedChain::Get();
  const Node& n = c.node;
  const std::string tip = HashAt(n, SharedChain::kBlocks);
  // The uppercase copy shows getcfcheckpt accepts an uppercase hash and echoes stop_hash exactly
  // as sent.
  const std::string upperTip = [&] {
    std::string s = tip;
    for (auto& ch : s) ch = static_cast<char>(std::toupper(ch));
    return s;
  }();
  // A range starting at 0 has a previous_header of 64 zero digits. A range starting at 5 uses the
  // header at height 4, so both lists include their start and stop heights.
  json headers0to3 = json::array();
  for (int h = 0; h <= 3; ++h) headers0to3.push_back(FilterHeaderAt(n, h));
  json headers5to7 = json::array();
  for (int h = 5; h <= 7; ++h) headers5to7.push_back(FilterHeaderAt(n, h));
  // getblockfilter's expected bytes come straight from the chain for block 7.
  const auto b7 = *util::ParseHexArray<32>(HashAt(n, 7));
  const std::string missing(64, 'e');

  // The start height may be a numeric string, while a bool start is refused. A start above the
  // stop height and an unknown stop hash are both parameter errors (-32602), unlike the -32603
  // used by the chain methods. The shared chain yields no checkpoints, and filter type 1 is
  // accepted like "basic".
  RunCases(*c.front.Client(), {
      {"getcfheaders", {0, HashAt(n, 3)},
       {{"filter_type", "basic"}, {"stop_hash", HashAt(n, 3)}, {"previous_header", std::string(64, '0')},
        {"headers", headers0to3}}},
      {"getcfheaders", {"5", HashAt(n, 7)},
       {{"filter_type", "basic"}, {"stop_hash", HashAt(n, 7)}, {"previous_header", FilterHeaderAt(n, 4)},
        {"headers", headers5to7}}},
      {"getcfheaders", {0}, Err(-32602, "getcfheaders: need startHeight, stopHash")},
      {"getcfheaders", {true, tip}, Err(-32602, "startHeight: cannot convert bool to uint64")},
      {"getcfheaders", {0, 5}, Err(-32602, "stopHash must be string")},
      {"getcfheaders", {0, "abcd"}, Err(-32602, "bad stopHash")},
      {"getcfheaders", {0, missing},
       Err(-32602, "unknown stopHash: get block header " + missing + ": key not found")},
      {"getcfheaders", {8, HashAt(n, 7)}, Err(-32602, "startHeight > stop height")},
      {"getcfcheckpt", {upperTip},
       {{"filter_type", "basic"}, {"stop_hash", upperTip}, {"filter_headers", json::array()}}},
      {"getcfcheckpt", json::array(), Err(-32602, "getcfcheckpt: need stopHash")},
      {"getblockfilter", {HashAt(n, 7)},
       {{"filter", util::Hex(*n.bc->GetBlockFilter(b7))}, {"blockhash", HashAt(n, 7)},
        {"header", FilterHeaderAt(n, 7)}}},
      {"getblockfilter", {HashAt(n, 7), 1},
       {{"filter", util::Hex(*n.bc->GetBlockFilter(b7))}, {"blockhash", HashAt(n, 7)},
        {"header", FilterHeaderAt(n, 7)}}},
      {"getblockfilter", {HashAt(n, 7), "extended"}, Err(-32602, "only 'basic' filter type supported")},
      {"getblockfilter", json::array(), Err(-32602, "missing block hash")},
      {"getblockfilter", {1}, Err(-32602, "block hash must be a string")},
      {"getblockfilter", {"zz"}, Err(-32602, "invalid block hash")},
      {"getblockfilter", {missing}, Err(-32602, "block not found: get block header " + missing + ": key not found")},
  });
}

// The batch limit and the checkpoints need a chain past height 2000.
TEST(IndexMethods, LongChainFilterLimits) {
  // 2001 blocks with no extra transactions and a single coinbase output keep the long chain cheap
  // to build while passing heights 1000 and 2000.
  Node n(2001, {.seed = 3, .txs = 0, .coinbaseOutputs = 1});
  HttpFront front(*n.service);
  // Heights 1 through 2000 make exactly 2000 headers, so index 1999 is height 2000.
  json got = Outcome(Call(*front.Client(), "getcfheaders", {1, HashAt(n, 2000)}));
  ASSERT_TRUE(got.is_object()) << got.dump();
  EXPECT_EQ(got["headers"].size(), 2000u);
  EXPECT_EQ(got["headers"][1999], FilterHeaderAt(n, 2000));
  // From 0 to 2000 is 2001 headers, one over the limit. Checkpoints fall at heights 1000 and 2000:
  // a stop at 999 gets none, and a stop at 2001 gets both.
  RunCases(*front.Client(), {
      {"getcfheaders", {0, HashAt(n, 2000)}, Err(-32602, "batch limit 2000 exceeded")},
      {"getcfcheckpt", {HashAt(n, 999)},
       {{"filter_type", "basic"}, {"stop_hash", HashAt(n, 999)}, {"filter_headers", json::array()}}},
      {"getcfcheckpt", {HashAt(n, 2001)},
       {{"filter_type", "basic"}, {"stop_hash", HashAt(n, 2001)},
        {"filter_headers", {FilterHeaderAt(n, 1000), FilterHeaderAt(n, 2000)}}}},
  });
}

// Builds the expected UTXO list, balance and history straight from the chain's indexes for one
// generator key, then checks the address methods against them.
TEST(IndexMethods, Addresses) {
  SharedChain& c = SharedChain::Get();
  const Node& n = c.node;
  const chaingen::Key& key = n.gen.Keys().at(1);
  const std::string addr = crypto::Base58CheckEncode(111, key.pkh);
  // A hash that no generated key owns, which gives a valid address with a zero balance.
  const std::string empty = crypto::Base58CheckEncode(111, util::Hash160{0x42});
  // A 19-byte payload passes base58check but fails the 20-byte pubkey hash check, so
  // validateaddress says invalid and getaddressutxos errors.
  const std::string short19 = crypto::Base58CheckEncode(111, util::Bytes(19, 1));
  const uint64_t best = n.bc->BestHeight();

  json utxos = json::array();
  int64_t balance = 0;
  // The expected list keeps the index's order, so the RPC must return the UTXOs in that same
  // order.
  auto owned = n.bc->UTXOSet().GetUTXOsByAddress(key.pkh);
  ASSERT_TRUE(owned.ok());
  const std::vector<chain::UTXO> list = *owned;
  for (const auto& u : list) {
    // Confirmations count the UTXO's own block; for example, best 10 and height 10 give 1. Value
    // is shown both in coins and in atoms.
    utxos.push_back({{"txid", util::Hex(u.TxID)}, {"vout", u.Index}, {"value", Coins(u.Value)},
                     {"value_atoms", u.Value}, {"height", u.Height}, {"confirmations", best - u.Height + 1}});
    balance += u.Value;
  }
  // Ensures the key owns outputs, so the balance and UTXO rows test something.
  ASSERT_GT(balance, 0);

  // A string that is not base58check yields isvalid false, not an error, whereas getaddressbalance
  // on "1" fails while decoding.
  RunCases(*c.front.Client(), {
      {"validateaddress", {addr},
       {{"isvalid", true}, {"address", addr}, {"scriptPubKey", util::Hex(script::P2PKHScript(key.pkh))},
        {"ismine", false}, {"iswatchonly", false}, {"isscript", false}}},
      {"validateaddress", {"tq1qw508d6qejxtdg4y5r3zarvary0c5xw7kxpjzsx"},
       {{"isvalid", false}, {"address", "tq1qw508d6qejxtdg4y5r3zarvary0c5xw7kxpjzsx"}}},
      {"validateaddress", {short19}, {{"isvalid", false}, {"address", short19}}},
      {"validateaddress", json::array(), Err(-32602, "address required")},
      {"validateaddress", {1}, Err(-32602, "address must be a string")},
      {"getaddressutxos", {addr}, utxos},
      {"getaddressbalance", {addr}, {{"address", addr}, {"balance", Coins(balance)}, {"balance_atoms", balance}}},
      {"getaddressbalance", {empty}, {{"address", empty}, {"balance", 0}, {"balance_atoms", 0}}},
      {"getaddressbalance", {"1"}, Err(-32602, "invalid address: base58check: too short")},
      {"getaddressutxos", {short19}, Err(-32602, "invalid address: expected 20-byte pubkey hash")},
      {"getaddresstransactions", json::array(), Err(-32602, "address required")},
  });

  // Address history: newest first, coinbases typed as such, amounts paid to
  // the address's P2PKH script; a bad limit means 50.
  auto records = n.bc->GetTransactionsByAddress(key.pkh, 50);
  ASSERT_TRUE(records.ok());
  json history = json::array();
  for (const auto& r : *records) {
    // Amount sums only the outputs paying this key's P2PKH script, so change paid elsewhere is
    // left out. Fee is always 0 in these records.
    int64_t amount = 0;
    for (const auto& o : r.Tx->Outputs)
      if (o.ScriptPubKey == script::P2PKHScript(key.pkh)) amount += o.Value;
    history.push_back({{"txid", util::Hex(r.Tx->TxID())}, {"type", r.Tx->IsCoinbase() ? "coinbase" : "received"},
                       {"amount", Coins(amount)}, {"fee", 0}, {"address", addr},
                       {"blockhash", util::Hex(r.BlockHash)}, {"height", r.Height},
                       {"confirmations", best - r.Height + 1}, {"status", "confirmed"},
                       {"timestamp", r.Timestamp}});
  }
  ASSERT_FALSE(history.empty());
  // Limits of 0, -3 and "abc" all give the full default history, and limit 1 keeps only the newest
  // record.
  RunCases(*c.front.Client(), {
      {"getaddresstransactions", {addr}, history},
      {"getaddresstransactions", {addr, 0}, history},
      {"getaddresstransactions", {addr, -3}, history},
      {"getaddresstransactions", {addr, "abc"}, history},
      {"getaddresstransactions", {addr, 1}, json::array({history[0]})},
  });
}

// One coinbase reward is one "coinbase" entry of the reward's amount.
TEST(IndexMethods, CoinbaseOnlyAddress) {
  // Starts from genesis alone and connects one coinbase-only block, so the address has exactly one
  // record.
  Node n(0);
  primitives::Block b = n.gen.Next(n.gen.Genesis().Header.Hash(), {.txs = 0, .coinbaseOutputs = 1});
  ASSERT_TRUE(n.bc->ConnectBlockUnchecked(b).ok());
  const auto& out = b.Txs[0]->Outputs[0];
  // The generator's seed decides the script type, and the hash can only be read from a P2PKH
  // script.
  ASSERT_TRUE(script::IsP2PKHScript(out.ScriptPubKey)) << "seed gives another kind; pick another";
  util::Hash160 pkh{};
  // In a standard P2PKH script, bytes 3 to 22 are the 20-byte pubkey hash, after the three opcode
  // and push bytes.
  std::copy(out.ScriptPubKey.begin() + 3, out.ScriptPubKey.begin() + 23, pkh.begin());
  const std::string addr = crypto::Base58CheckEncode(111, pkh);
  // Dispatch calls the service directly, without HTTP.
  json got = Outcome(n.service->Dispatch("getaddresstransactions", {addr}).result);
  ASSERT_EQ(got.size(), 1u) << got.dump();
  EXPECT_EQ(got[0]["type"], "coinbase");
  EXPECT_EQ(got[0]["amount"], Coins(out.Value));
  // The block is the tip, so it has one confirmation.
  EXPECT_EQ(got[0]["confirmations"], 1);
}

// Dumps a UTXO snapshot at height 4 and loads it back. It then shows that the same snapshot is
// refused once the tip has moved on.
TEST(IndexMethods, SnapshotRoundTrip) {
  Node n(4);
  HttpFront front(*n.service);
  auto client = front.Client();
  // dumpsnapshot ignores its parameter.
  json dump = Outcome(Call(*client, "dumpsnapshot", {"ignored"}));
  ASSERT_TRUE(dump.is_object()) << dump.dump();
  EXPECT_EQ(dump["height"], 4);
  EXPECT_EQ(dump["blockhash"], HashAt(n, 4));
  EXPECT_GT(dump["utxo_count"].get<int>(), 0);
  // Loading reports the dump's UTXO count and hash. Hex errors come before parsing, and one byte
  // is too short for the snapshot header.
  RunCases(*client, {
      {"loadsnapshot", json::array({dump["snapshot_hex"]}),
       {{"loaded", dump["utxo_count"]}, {"height", 4}, {"hash", dump["hash"]}}},
      {"loadsnapshot", json::array(), Err(-32602, "missing snapshot hex")},
      {"loadsnapshot", {3}, Err(-32602, "snapshot must be a hex string")},
      {"loadsnapshot", {"0"}, Err(-32602, "bad hex: encoding/hex: odd length hex string")},
      {"loadsnapshot", {"00"}, Err(-32602, "parse snapshot: snapshot: header too short (1 bytes)")},
  });
  // A snapshot of another block is refused by the chain.
  ASSERT_TRUE(n.bc->ConnectBlockUnchecked(n.gen.Next(n.bc->BestHash())).ok());
  // Connecting a fifth block moved the tip, so the height-4 snapshot now fails as an internal
  // error.
  json refused = Outcome(Call(*client, "loadsnapshot", json::array({dump["snapshot_hex"]})));
  EXPECT_EQ(refused["error"]["code"], -32603);
  // rfind with position 0 matches only at the start, so this checks a prefix of the message.
  EXPECT_EQ(refused["error"]["message"].get<std::string>().rfind("write snapshot: snapshot: block ", 0), 0u)
      << refused.dump();
}

}  // namespace
}  // namespace qvan::rpc::testing
