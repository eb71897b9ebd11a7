// Transactions and the pool: submitting a signed transaction, the pool's
// summary and listing, and the fee-rate estimate.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "chain/validation.h"
#include "rpc/convert.h"
#include "rpc/methods.h"
#include "rpc/tx_json.h"

namespace qvan::rpc {

namespace {

RPCError invalidParams(std::string m) { return newRPCError(errCodeInvalidParams, std::move(m)); }

Reply sendRawTransaction(Service& s, const json& params) {
  // Only the first parameter is read; any others are ignored.
  if (params.empty()) return invalidParams("hex string required");
  if (!params[0].is_string()) return invalidParams("parameter must be a hex string");
  // get_ref is valid here because of the is_string check above.
  auto raw = util::ParseHex(params[0].get_ref<const std::string&>());
  if (!raw.ok()) return invalidParams("invalid hex: " + raw.error().message());
  auto decoded = primitives::DeserializeTx(*raw);
  if (!decoded.ok()) return invalidParams("failed to decode transaction: " + decoded.error().message());
  // Shared so the same object can go to the pool and to the broadcast.
  auto tx = std::make_shared<const primitives::Transaction>(std::move(decoded->tx));

  // The fee: what the inputs spend, from the UTXO set or the pool, less the
  // outputs. Sums are checked so that no input can wrap them.
  int64_t inTotal = 0;
  for (const auto& in : tx->Inputs) {
    int64_t value = 0;
    // The UTXO set is checked first, then the pool's outputs, so a transaction spending an
    // unconfirmed pool output can still be priced. An input found in neither gets the rejected
    // code rather than the refused one.
    if (auto u = s.Chain().UTXOSet().Get(in.PreviousOutput)) value = u->Value;
    else if (auto o = s.Pool().GetOutput(in.PreviousOutput)) value = o->Value;
    else
      return newRPCError(errCodeRejected, fmt::format("transaction references unknown UTXO {}:{}",
                                                      util::Hex(in.PreviousOutput.TxID), in.PreviousOutput.Index));
    // Negative values are refused along with overflow. __builtin_add_overflow returns true when
    // the sum wraps; for example, INT64_MAX - 1 plus 2 fails here.
    if (value < 0 || __builtin_add_overflow(inTotal, value, &inTotal))
      return newRPCError(errCodeTxRefused, "transaction rejected: input value overflow");
  }
  int64_t outTotal = 0;
  for (const auto& out : tx->Outputs)
    if (out.Value < 0 || __builtin_add_overflow(outTotal, out.Value, &outTotal))
      return newRPCError(errCodeTxRefused, "transaction rejected: output value overflow");
  // Past this check the fee inTotal - outTotal is never negative. Full validation runs afterwards,
  // at the height of the next block.
  if (inTotal < outTotal) return newRPCError(errCodeTxRefused, "transaction spends more than it references");

  if (util::Error e = chain::ValidateTx(*tx, s.Chain().UTXOSet(), s.Chain().BestHeight() + 1, s.Params()))
    return newRPCError(errCodeTxRefused, "transaction rejected: " + e.message());
  // The pool is given the fee computed above.
  if (util::Error e = s.Pool().Add(tx, inTotal - outTotal))
    return newRPCError(errCodeTxRefused, "transaction rejected: " + e.message());
  // Relayed only after the pool accepts the transaction; with no peer network, this step is
  // skipped.
  if (PeerNetwork* peers = s.Peers()) peers->BroadcastTx(tx);
  return json(util::Hex(tx->TxID()));
}

// The fee rates of the pool's transactions that the pool still holds.
std::vector<mempool::PoolFee> poolFees(const mempool::TxPool& pool) {
  std::vector<mempool::PoolFee> fees;
  for (const auto& tx : pool.GetAll())
    if (auto f = pool.FeeOf(tx->TxID())) fees.push_back(*f);
  return fees;
}

Reply getMempoolInfo(Service& s, const json&) {
  std::vector<mempool::PoolFee> fees = poolFees(s.Pool());
  int64_t total = 0, sumRates = 0, minRate = 0, maxRate = 0;
  for (size_t i = 0; i < fees.size(); ++i) {
    total += fees[i].fee;
    sumRates += fees[i].feerate;
    // The first entry seeds both the minimum and the maximum; with an empty pool both stay 0.
    minRate = i == 0 ? fees[i].feerate : std::min(minRate, fees[i].feerate);
    maxRate = i == 0 ? fees[i].feerate : std::max(maxRate, fees[i].feerate);
  }
  // Integer division truncates: rates 1, 2 and 2 give 5 / 3 = 1.
  int64_t mean = fees.empty() ? 0 : sumRates / static_cast<int64_t>(fees.size());
  return json{{"size", s.Pool().Count()},  {"bytes", s.Pool().Size()},   {"usage", s.Pool().Size()},
              {"totalfee", total},         {"minfeerate", minRate},      {"maxfeerate", maxRate},
              {"meanfeerate", mean},       {"minrelaytxfee", 1},         {"fullrbf", true},
              {"packagerelay", true}};
}

Reply getRawMempool(Service& s, const json& params) {
  bool verbose = false;
  if (!params.empty()) {
    auto b = toBool(params[0]);
    // A first parameter that is false or cannot be read as a bool gives the plain id list, not an
    // error.
    verbose = b.ok() && *b;
  }
  auto txs = s.Pool().GetAll();
  if (!verbose) {
    json ids = json::array();
    for (const auto& tx : txs) ids.push_back(util::Hex(tx->TxID()));
    return ids;
  }
  json o = json::object();
  for (const auto& tx : txs) {
    // Taken inside the loop, so "time" is the moment of this call, not when the transaction
    // entered the pool.
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
    o[util::Hex(tx->TxID())] = {{"size", tx->TotalSize()}, {"time", now}};
  }
  return o;
}

Reply estimateSmartFee(Service& s, const json& params) {
  uint64_t target = 6;
  if (!params.empty()) {
    auto t = toUint64(params[0]);
    // 0, anything above 1008, or an unreadable value falls back to 6.
    if (t.ok() && *t != 0 && *t <= 1008) target = *t;
  }
  std::vector<int64_t> rates;
  for (const auto& f : poolFees(s.Pool())) rates.push_back(f.feerate);
  // An empty pool answers the floor rate of 1.
  if (rates.empty()) return json{{"feerate", 1}, {"blocks", target}};
  std::sort(rates.begin(), rates.end());
  // Nearer targets pick a higher point in the ascending rates. With 5 rates and target 2, the
  // fraction is 0.80 and the index is 4 × 0.80 = 3.2, truncated to 3, the fourth lowest; target 6
  // gives index 2.
  double fraction = target == 1 ? 0.95 : target <= 3 ? 0.80 : target <= 6 ? 0.50 : target <= 24 ? 0.25 : 0.10;
  auto index = static_cast<size_t>(static_cast<double>(rates.size() - 1) * fraction);
  // Floored at 1, even when the chosen rate is lower.
  return json{{"feerate", std::max<int64_t>(1, rates[index])}, {"blocks", target}};
}

}  // namespace

const std::vector<Method>& TxMethods() {
  // Listed in the order they join Service::Methods.
  static const std::vector<Method> methods = {
      {"sendrawtransaction", sendRawTransaction},
      {"getmempoolinfo", getMempoolInfo},
      {"getrawmempool", getRawMempool},
      {"estimatesmartfee", estimateSmartFee},
  };
  return methods;
}

}  // namespace qvan::rpc
