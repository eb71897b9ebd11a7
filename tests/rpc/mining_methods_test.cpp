// Mining and network methods over HTTP, with and without a miner and peers.
#include <fmt/format.h>

#include "consensus/pow.h"
#include "primitives/merkle.h"
#include "rpc/mining_figures.h"
#include "rpc/tx_json.h"
#include "rpc_fixture.h"

namespace qvan::rpc::testing {
namespace {

using nlohmann::json;

// Fixed figures, so getmininginfo's miner fields can be checked exactly.
class FakeMiner : public MinerStatus {
 public:
  double HashRate() const override { return 1234.5; }
  bool IsRunning() const override { return true; }
};

// Reports one peer and counts broadcasts, so a test can check that submitblock announced a block.
class FakePeers : public PeerNetwork {
 public:
  size_t PeerCount() const override { return 1; }
  std::vector<PeerSummary> GetPeerInfo() const override { return {{"10.0.0.1:19333", true, "/x:1/", 42}}; }
  void BroadcastTx(const primitives::TransactionRef&) override { ++txs; }
  void BroadcastBlock(const primitives::Block&) override { ++blocks; }
  std::atomic<int> txs{0}, blocks{0};
};

// Hashes per second over the last `blocks` blocks, worked out independently.
double ExpectedHashps(const Node& n, size_t blocks) {
  // tip is the count of blocks above genesis, which is also the tip's height.
  const size_t tip = n.blocks.size();
  // The window is clamped to the chain, so 1000 on a shorter chain starts from genesis.
  const size_t start = tip - std::min(tip, blocks);
  // Maps a height to its header, with 0 meaning genesis.
  auto header = [&](size_t h) { return h == 0 ? n.gen.Genesis().Header : n.blocks[h - 1].Header; };
  mpz_class work = 0;
  // The start block's own work is left out, because time is measured from its timestamp. For
  // example, a window of 5 sums the work of blocks tip-4 through tip over the span from tip-5 to
  // tip.
  for (size_t h = start + 1; h <= tip; ++h) work += consensus::compactWork(header(h).Bits);
  return BigToDouble(work) / static_cast<double>(header(tip).Timestamp - header(start).Timestamp);
}

// With no miner and no peers, hashespersec is 0, generate is false and connections is 0. The pool
// is empty, so the current block counts are 0.
TEST(MiningMethods, StatusWithoutMinerOrPeers) {
  SharedChain& c = SharedChain::Get();
  const Node& n = c.node;
  const double h120 = ExpectedHashps(n, 120);
  EXPECT_GT(h120, 0);
  // The default window is 120, and 0, -1 and "abc" fall back to it. Counts larger than the chain
  // cover the whole chain.
  RunCases(*c.front.Client(), {
      {"getmininginfo", json::array(),
       {{"blocks", n.blocks.size()}, {"currentblocksize", 0}, {"currentblocktx", 0},
        {"difficulty", bitsToFloat64(n.blocks.back().Header.Bits)}, {"errors", ""}, {"hashespersec", 0},
        {"networkhashps", h120}, {"pooledtx", 0}, {"chain", "testnet"}, {"generate", false}}},
      {"getnetworkhashps", json::array(), h120},
      {"getnetworkhashps", {0}, h120},
      {"getnetworkhashps", {-1}, h120},
      {"getnetworkhashps", {"abc"}, h120},
      {"getnetworkhashps", {5}, ExpectedHashps(n, 5)},
      {"getnetworkhashps", {1000}, ExpectedHashps(n, 1000)},
      {"getnetworkinfo", json::array(),
       {{"version", 70001}, {"subversion", "/Zeridoded:0.1.0/"}, {"protocolversion", 70001}, {"connections", 0},
        {"networks", json::array()}, {"relayfee", 0.00001}, {"incrementalfee", 0.00001},
        {"localaddresses", json::array()}, {"warnings", ""}}},
      {"getpeerinfo", json::array(), json::array()},
  });
  // Amounts below 1e-6 and fee rates print as the writer's float form.
  auto res = c.front.Client()->Post("/", R"({"method":"getnetworkinfo"})", "application/json");
  ASSERT_TRUE(res);
  // RunCases compares parsed numbers, so only the raw body shows the textual form of relayfee.
  EXPECT_NE(res->body.find(R"("relayfee":0.00001)"), std::string::npos) << res->body;
}

// With only genesis there is no time span and no work above it, so both the direct function and
// the RPC give 0.
TEST(MiningMethods, GenesisOnlyHashrateIsZero) {
  Node n(0);
  EXPECT_EQ(computeNetworkHashps(*n.bc, 120), 0.0);
  EXPECT_EQ(Outcome(n.service->Dispatch("getnetworkhashps", json::array()).result), 0.0);
}

TEST(MiningMethods, WithMinerAndPeers) {
  FakePeers peers;
  Node n(3);
  // This Service gets the fake peers instead of the node's own service, and the miner is set
  // before the HTTP front starts serving.
  Service service(ServiceDeps{*n.bc, n.pool, *n.params, &peers, {}});
  service.SetMiner(std::make_shared<FakeMiner>());
  HttpFront front(service);
  json info = Outcome(Call(*front.Client(), "getmininginfo"));
  EXPECT_EQ(info["hashespersec"], 1234.5);
  EXPECT_EQ(info["generate"], true);
  RunCases(*front.Client(), {
      {"getpeerinfo", json::array(),
       json::array({{{"addr", "10.0.0.1:19333"}, {"inbound", true}, {"useragent", "/x:1/"}, {"startheight", 42},
                     {"version", 70001}}})},
  });
  // connections is the peer network's PeerCount.
  EXPECT_EQ(Outcome(Call(*front.Client(), "getnetworkinfo"))["connections"], 1);

  // A block from outside reaches the chain and is announced.
  primitives::Block next = n.gen.Next(n.bc->BestHash());
  // submitblock returns null on success, moves the tip and broadcasts the block once.
  EXPECT_EQ(Outcome(Call(*front.Client(), "submitblock", {util::Hex(next.Serialize())})), nullptr);
  EXPECT_EQ(n.bc->BestHash(), next.Header.Hash());
  EXPECT_EQ(peers.blocks.load(), 1);
}

TEST(MiningMethods, BlockTemplate) {
  Node n(3);
  HttpFront front(*n.service);
  auto client = front.Client();
  const auto& tip = n.blocks.back().Header;
  json t = Outcome(Call(*client, "getblocktemplate", {"ignored"}));
  // Three blocks exist, so the template is for height 4, and the subsidy is taken at that height.
  const int64_t subsidy = chain::CalcBlockSubsidy(4, *n.params);
  auto bits = n.bc->CalcNextBits();
  ASSERT_TRUE(bits.ok());
  // The target is the expanded next bits in hex, padded to 64 digits like chainwork.
  std::string target = consensus::CompactToBig(*bits).get_str(16);
  target.insert(0, 64 - target.size(), '0');
  auto placeholder = std::make_shared<primitives::Transaction>();  // any coinbase: its witness id is zero
  placeholder->Inputs.push_back({{util::Hash{}, 0xffffffff}, {}, 0, {}});
  const util::Bytes emptyCommitment = primitives::BuildWitnessCommitmentScript(
      primitives::ComputeWitnessCommitment({placeholder}));
  EXPECT_EQ(t["version"], 1);
  EXPECT_EQ(t["previousblockhash"], util::Hex(tip.Hash()));
  EXPECT_EQ(t["transactions"], json::array());
  EXPECT_EQ(t["coinbasevalue"], subsidy);
  EXPECT_EQ(t["target"], target);
  EXPECT_EQ(t["bits"], fmt::format("{:08x}", *bits));
  EXPECT_EQ(t["height"], 4);
  // mintime is one second after the tip's timestamp.
  EXPECT_EQ(t["mintime"], tip.Timestamp + 1);
  EXPECT_TRUE(t["curtime"].is_number_integer());
  EXPECT_EQ(t["mutable"], json::array({"time", "transactions", "prevblock"}));
  EXPECT_EQ(t["noncerange"], "00000000ffffffffffffffff");
  EXPECT_EQ(t["default_witness_commitment"], util::Hex(emptyCommitment));
  // sizelimit is the weight limit divided by 4.
  EXPECT_EQ(t["sizelimit"], n.params->MaxBlockWeight / 4);
  EXPECT_EQ(t["weightlimit"], n.params->MaxBlockWeight);

  // A pool transaction spending another one is listed too, with no
  // dependencies, and the fees add to the coinbase value.
  auto parent = std::make_shared<primitives::Transaction>();
  parent->Version = 1;
  parent->Inputs.push_back({{util::Hash{7}, 0}, {}, 0xffffffff, {}});
  parent->Outputs.push_back({5000, {0x51}});
  auto child = std::make_shared<primitives::Transaction>(*parent);
  child->Inputs[0].PreviousOutput = {parent->TxID(), 0};
  child->Outputs[0].Value = 4000;
  ASSERT_TRUE(n.pool.Add(parent, 300).ok());
  ASSERT_TRUE(n.pool.Add(child, 200).ok());
  t = Outcome(Call(*client, "getblocktemplate"));
  // Both transactions are listed even though the child depends on the parent, and depends stays
  // empty.
  ASSERT_EQ(t["transactions"].size(), 2u);
  EXPECT_EQ(t["coinbasevalue"], subsidy + 500);
  for (const auto& e : t["transactions"]) {
    EXPECT_EQ(e["depends"], json::array());
    EXPECT_EQ(e["sigops"], 0);
  }
  // The parent is listed first, with its serialized data and its pool fee.
  EXPECT_EQ(t["transactions"][0]["data"], util::Hex(parent->Serialize()));
  EXPECT_EQ(t["transactions"][0]["fee"], 300);
}

// Each malformed input has its own message. A block with the wrong height and a second copy of a
// good block are both rejected with -25, and only the first good submission advances the tip.
TEST(MiningMethods, SubmitBlock) {
  Node n(3);
  HttpFront front(*n.service);
  primitives::Block next = n.gen.Next(n.bc->BestHash());
  primitives::Block bad = next;
  // Only the height field changes, so the rejection comes from the height check; 9 is not tip+1
  // with the tip at 3.
  bad.Header.Height = 9;
  RunCases(*front.Client(), {
      {"submitblock", json::array(), Err(-32602, "hex string required")},
      {"submitblock", {1}, Err(-32602, "parameter must be a hex string")},
      {"submitblock", {"abc"}, Err(-32602, "invalid hex: encoding/hex: odd length hex string")},
      {"submitblock", {"00"}, Err(-32602, "failed to decode block: data too short for deserialization")},
      {"submitblock", {util::Hex(bad.Serialize())},
       Err(-25, fmt::format("rejected: block height 9 is not tip+1 (tip=3)"))},
      {"submitblock", {util::Hex(next.Serialize())}, nullptr},
      {"submitblock", {util::Hex(next.Serialize())},
       Err(-25, fmt::format("rejected: block {} already exists", util::Hex(next.Header.Hash())))},
  });
  // Only one of the submissions was accepted, so the chain grew from 3 to 4.
  EXPECT_EQ(n.bc->BestHeight(), 4u);
}

}  // namespace
}  // namespace qvan::rpc::testing
