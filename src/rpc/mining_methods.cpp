// Mining and network status: block templates and block submission for
// external miners, the miner's and the network's figures, the peers.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "consensus/pow.h"
#include "primitives/merkle.h"
#include "rpc/convert.h"
#include "rpc/methods.h"
#include "rpc/mining_figures.h"
#include "rpc/tx_json.h"

namespace qvan::rpc {

namespace {

RPCError invalidParams(std::string m) { return newRPCError(errCodeInvalidParams, std::move(m)); }

// At most this many pool transactions, taken in GetSorted's order, go into a template.
constexpr size_t kTemplateMaxTxs = 2000;

// curtime is wall-clock seconds since the Unix epoch.
int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Reply getBlockTemplate(Service& s, const json&) {
  chain::Blockchain& bc = s.Chain();
  const uint64_t height = bc.BestHeight();
  const util::Hash best = bc.BestHash();
  // A failure to compute the next bits answers an internal error, since the rest of the template
  // needs them.
  auto bits = bc.CalcNextBits();
  if (!bits.ok()) return newRPCError(errCodeInternal, "calc bits: " + bits.error().message());
  // The subsidy is for height + 1, the block the template describes.
  const int64_t subsidy = chain::CalcBlockSubsidy(height + 1, s.Params());

  std::vector<primitives::TransactionRef> txs = s.Pool().GetSorted(kTemplateMaxTxs);
  json entries = json::array();
  int64_t fees = 0;
  for (const auto& tx : txs) {
    int64_t fee = 0;
    // A transaction the pool has no fee entry for counts as fee 0, both in its own entry and in
    // coinbasevalue.
    if (auto f = s.Pool().FeeOf(tx->TxID())) fee = f->fee;
    fees += fee;
    entries.push_back({{"data", util::Hex(tx->Serialize())},
                       {"txid", util::Hex(tx->TxID())},
                       {"fee", fee},
                       {"sigops", 0},
                       {"depends", json::array()}});
  }

  // A placeholder coinbase; the commitment does not depend on its content.
  auto coinbase = std::make_shared<primitives::Transaction>();
  coinbase->Version = 1;
  coinbase->Inputs.push_back({{util::Hash{}, 0xffffffff}, {}, 0xffffffff, {}});
  coinbase->Outputs.push_back({subsidy + fees, {0x51}});
  // The commitment is computed over the coinbase followed by the pool transactions, in the order
  // the template lists them.
  std::vector<primitives::TransactionRef> all;
  all.reserve(txs.size() + 1);
  all.push_back(coinbase);
  all.insert(all.end(), txs.begin(), txs.end());
  util::Bytes commitment = primitives::BuildWitnessCommitmentScript(primitives::ComputeWitnessCommitment(all));

  std::string target = consensus::CompactToBig(*bits).get_str(16);
  // CompactToBig's hex has no leading zeros, so a 60-digit value gets 4 zeros in front to pad the
  // target to 64 digits.
  if (target.size() < 64) target.insert(0, 64 - target.size(), '0');
  const primitives::BlockHeader tip = bc.BestHeader();
  const int64_t maxWeight = s.Params().MaxBlockWeight;
  // height is one past the tip and mintime one second past the tip's timestamp; sizelimit is a
  // quarter of the weight limit.
  return json{{"version", 1},
              {"previousblockhash", util::Hex(best)},
              {"transactions", std::move(entries)},
              {"coinbasevalue", subsidy + fees},
              {"target", target},
              {"bits", fmt::format("{:08x}", *bits)},
              {"height", height + 1},
              {"curtime", unixNow()},
              {"mintime", tip.Timestamp + 1},
              {"mutable", {"time", "transactions", "prevblock"}},
              {"noncerange", "00000000ffffffffffffffff"},
              {"default_witness_commitment", util::Hex(commitment)},
              {"sizelimit", maxWeight / 4},
              {"weightlimit", maxWeight}};
}

Reply submitBlock(Service& s, const json& params) {
  if (params.empty()) return invalidParams("hex string required");
  if (!params[0].is_string()) return invalidParams("parameter must be a hex string");
  auto raw = util::ParseHex(params[0].get_ref<const std::string&>());
  if (!raw.ok()) return invalidParams("invalid hex: " + raw.error().message());
  auto block = primitives::DeserializeBlock(*raw);
  if (!block.ok()) return invalidParams("failed to decode block: " + block.error().message());
  // Only an accepted block leaves the pool and is broadcast; a rejected one answers
  // errCodeRejected with the chain's message, and success answers null.
  if (util::Error e = s.Chain().ProcessBlock(*block)) return newRPCError(errCodeRejected, "rejected: " + e.message());
  s.Pool().RemoveBlock(*block);
  if (PeerNetwork* peers = s.Peers()) peers->BroadcastBlock(*block);
  return json(nullptr);
}

Reply getMiningInfo(Service& s, const json&) {
  std::shared_ptr<MinerStatus> miner = s.Miner();
  // The pool's count fills both currentblocktx and pooledtx; with no miner, hashespersec is 0 and
  // generate is false.
  const size_t pooled = s.Pool().Count();
  return json{{"blocks", s.Chain().BestHeight()},
              {"currentblocksize", 0},
              {"currentblocktx", pooled},
              {"difficulty", bitsToFloat64(s.Chain().BestHeader().Bits)},
              {"errors", ""},
              {"hashespersec", miner ? miner->HashRate() : 0.0},
              {"networkhashps", computeNetworkHashps(s.Chain(), 120)},
              {"pooledtx", pooled},
              {"chain", s.Params().Name},
              {"generate", miner ? miner->IsRunning() : false}};
}

Reply getNetworkHashps(Service& s, const json& params) {
  int64_t blocks = 120;
  if (!params.empty()) {
    // The number goes through toUint64, so -5 wraps and casts back to -5; that value, 0, values
    // from 2^63 and unreadable parameters all keep 120 blocks.
    auto b = toUint64(params[0]);
    if (b.ok() && *b != 0 && static_cast<int64_t>(*b) > 0) blocks = static_cast<int64_t>(*b);
  }
  return json(computeNetworkHashps(s.Chain(), blocks));
}

Reply getNetworkInfo(Service& s, const json&) {
  PeerNetwork* peers = s.Peers();
  // Without a peer network, connections is 0; the other figures are fixed.
  return json{{"version", 70001},
              {"subversion", "/Zeridoded:0.1.0/"},
              {"protocolversion", 70001},
              {"connections", peers ? peers->PeerCount() : 0},
              {"networks", json::array()},
              {"relayfee", 0.00001},
              {"incrementalfee", 0.00001},
              {"localaddresses", json::array()},
              {"warnings", ""}};
}

Reply getPeerInfo(Service& s, const json&) {
  json out = json::array();
  // No peer network gives an empty array; each peer's version is fixed rather than read from the
  // peer.
  if (PeerNetwork* peers = s.Peers())
    for (const PeerSummary& p : peers->GetPeerInfo())
      out.push_back({{"addr", p.addr},
                     {"inbound", p.inbound},
                     {"useragent", p.useragent},
                     {"startheight", p.startheight},
                     {"version", 70001}});
  return out;
}

}  // namespace

const std::vector<Method>& MiningMethods() {
  // Built once on first call and shared by every caller.
  static const std::vector<Method> methods = {
      {"getblocktemplate", getBlockTemplate}, {"submitblock", submitBlock},
      {"getmininginfo", getMiningInfo},       {"getnetworkhashps", getNetworkHashps},
      {"getnetworkinfo", getNetworkInfo},     {"getpeerinfo", getPeerInfo},
  };
  return methods;
}

}  // namespace qvan::rpc
