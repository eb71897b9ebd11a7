// Light-client and explorer queries: compact block filters and their header
// chain, address queries and UTXO snapshots.
#include <fmt/format.h>

#include <variant>

#include "chain/filter.h"
#include "chain/snapshot.h"
#include "crypto/base58.h"
#include "rpc/convert.h"
#include "rpc/methods.h"
#include "rpc/tx_json.h"
#include "script/script.h"

namespace qvan::rpc {

namespace {

RPCError invalidParams(std::string m) { return newRPCError(errCodeInvalidParams, std::move(m)); }
RPCError internal(std::string m) { return newRPCError(errCodeInternal, std::move(m)); }

// getcfheaders counts both ends of its range: start 100 and stop 2099 make 2000 headers and pass,
// while stop 2100 is refused.
constexpr uint64_t kMaxFilterHeaders = 2000;
// getcfcheckpt takes one header at each multiple of this height, starting at 1000, so height 0 is
// never listed.
constexpr uint64_t kCheckpointInterval = 1000;
// Used when getaddresstransactions gets no limit, or a limit that is not a positive integer.
constexpr int64_t kDefaultAddressTxLimit = 50;

// The filter header of a block in hexadecimal; empty text when it has none.
std::string filterHeaderHex(const chain::Blockchain& bc, const util::Hash& blockHash) {
  // A block without a stored filter header yields an empty entry rather than a failure, so callers
  // keep one entry per height.
  auto h = bc.GetFilterHeader(blockHash);
  return h.ok() ? util::Hex(*h) : std::string();
}

// The stop hash's height, or the error to answer.
std::variant<uint64_t, RPCError> stopHeight(const chain::Blockchain& bc, const json& v) {
  if (!v.is_string()) return invalidParams("stopHash must be string");
  // The hash must pass ParseHexArray<32> and name a block whose header the chain has; the height
  // is the one stored in that header.
  auto hash = util::ParseHexArray<32>(v.get_ref<const std::string&>());
  if (!hash) return invalidParams("bad stopHash");
  auto header = bc.GetBlockHeader(*hash);
  if (!header.ok()) return invalidParams("unknown stopHash: " + header.error().message());
  return header->Height;
}

Reply getCFHeaders(Service& s, const json& params) {
  const chain::Blockchain& bc = s.Chain();
  if (params.size() < 2) return invalidParams("getcfheaders: need startHeight, stopHash");
  // toUint64 reads a number toward zero and wraps negatives, so 7.9 becomes 7 and -1 becomes
  // 2^64-1, which the stopH < start check below refuses.
  auto start = toUint64(params[0]);
  if (!start.ok()) return invalidParams("startHeight: " + start.error().message());
  auto stop = stopHeight(bc, params[1]);
  if (auto* e = std::get_if<RPCError>(&stop)) return *e;
  const uint64_t stopH = std::get<uint64_t>(stop);
  if (stopH < *start) return invalidParams("startHeight > stop height");
  if (stopH - *start + 1 > kMaxFilterHeaders) return invalidParams(fmt::format("batch limit {} exceeded", kMaxFilterHeaders));

  // The previous header stays 64 zero digits for start 0, which has no predecessor, and also when
  // the predecessor has no stored filter header.
  std::string prev(64, '0');
  if (*start > 0) {
    auto prevHash = bc.GetBlockHashAtHeight(*start - 1);
    if (!prevHash.ok()) return internal("walk prev: " + prevHash.error().message());
    if (auto h = bc.GetFilterHeader(*prevHash); h.ok()) prev = util::Hex(*h);
  }
  json headers = json::array();
  // Heights are walked on the main chain; one missing hash fails the whole call, unlike
  // getcfcheckpt, which skips it.
  for (uint64_t height = *start; height <= stopH; ++height) {
    auto hash = bc.GetBlockHashAtHeight(height);
    if (!hash.ok()) return internal(fmt::format("hash at {}: {}", height, hash.error()));
    headers.push_back(filterHeaderHex(bc, *hash));
  }
  // stop_hash echoes the parameter as the client wrote it, letter case included, rather than
  // re-encoding the parsed hash.
  return json{{"filter_type", "basic"}, {"stop_hash", params[1]}, {"previous_header", prev}, {"headers", headers}};
}

Reply getCFCheckpt(Service& s, const json& params) {
  const chain::Blockchain& bc = s.Chain();
  if (params.empty()) return invalidParams("getcfcheckpt: need stopHash");
  auto stop = stopHeight(bc, params[0]);
  if (auto* e = std::get_if<RPCError>(&stop)) return *e;
  const uint64_t stopH = std::get<uint64_t>(stop);
  json headers = json::array();
  // Stop height 2500 visits heights 1000 and 2000 and lists two headers; a stop height below 1000
  // gives an empty list.
  for (uint64_t height = kCheckpointInterval; height <= stopH; height += kCheckpointInterval) {
    auto hash = bc.GetBlockHashAtHeight(height);
    // A height without a hash is skipped, so the list can be shorter than stop height / 1000.
    if (!hash.ok()) continue;
    headers.push_back(filterHeaderHex(bc, *hash));
  }
  return json{{"filter_type", "basic"}, {"stop_hash", params[0]}, {"filter_headers", headers}};
}

Reply getBlockFilter(Service& s, const json& params) {
  const chain::Blockchain& bc = s.Chain();
  if (params.empty()) return invalidParams("missing block hash");
  if (!params[0].is_string()) return invalidParams("block hash must be a string");
  auto hash = util::ParseHexArray<32>(params[0].get_ref<const std::string&>());
  if (!hash) return invalidParams("invalid block hash");
  // The type is checked only when it is text; empty text or "basic" passes, and a second parameter
  // that is not text is ignored.
  if (params.size() > 1 && params[1].is_string()) {
    const auto& type = params[1].get_ref<const std::string&>();
    if (!type.empty() && type != "basic") return invalidParams("only 'basic' filter type supported");
  }
  // A stored, non-empty filter is answered first, with its header added only when one is stored.
  if (auto filter = bc.GetBlockFilter(*hash); filter.ok() && !filter->empty()) {
    json o = {{"filter", util::Hex(*filter)}, {"blockhash", params[0]}};
    if (auto header = bc.GetFilterHeader(*hash); header.ok()) o["header"] = util::Hex(*header);
    return o;
  }
  auto block = bc.GetBlock(*hash);
  if (!block.ok()) return invalidParams("block not found: " + block.error().message());
  // Otherwise the filter is rebuilt from the block itself with an empty second argument, and this
  // answer carries no header field.
  return json{{"filter", util::Hex(chain::BuildBlockFilter(*block, {}))}, {"blockhash", params[0]}};
}

// The 20-byte hash of a Base58Check address parameter, or the error to answer.
std::variant<util::Hash160, RPCError> addressParam(const json& params) {
  if (params.empty()) return invalidParams("address required");
  if (!params[0].is_string()) return invalidParams("address must be a string");
  auto decoded = crypto::Base58CheckDecode(params[0].get_ref<const std::string&>());
  if (!decoded.ok()) return invalidParams("invalid address: " + decoded.error().message());
  // Only the payload's length is checked here; it must fill the 20-byte hash exactly.
  if (decoded->Payload.size() != 20) return invalidParams("invalid address: expected 20-byte pubkey hash");
  util::Hash160 h{};
  std::copy(decoded->Payload.begin(), decoded->Payload.end(), h.begin());
  return h;
}

// Counts the block itself: best 100 gives 1 for height 100 and 11 for height 90; a height above
// best gives 0 instead of wrapping.
uint64_t confirmations(uint64_t best, uint64_t height) { return height > best ? 0 : best - height + 1; }

Reply validateAddress(Service&, const json& params) {
  if (params.empty()) return invalidParams("address required");
  if (!params[0].is_string()) return invalidParams("address must be a string");
  auto decoded = crypto::Base58CheckDecode(params[0].get_ref<const std::string&>());
  // Unlike addressParam, a bad address is a successful answer with isvalid false; the ownership
  // fields are fixed at false.
  if (!decoded.ok() || decoded->Payload.size() != 20) return json{{"isvalid", false}, {"address", params[0]}};
  util::Hash160 h{};
  std::copy(decoded->Payload.begin(), decoded->Payload.end(), h.begin());
  return json{{"isvalid", true},
              {"address", params[0]},
              {"scriptPubKey", util::Hex(script::P2PKHScript(h))},
              {"ismine", false},
              {"iswatchonly", false},
              {"isscript", false}};
}

Reply getAddressTransactions(Service& s, const json& params) {
  auto addr = addressParam(params);
  if (auto* e = std::get_if<RPCError>(&addr)) return *e;
  const util::Hash160 pkh = std::get<util::Hash160>(addr);
  int64_t limit = kDefaultAddressTxLimit;
  if (params.size() > 1) {
    auto l = toInt(params[1]);
    // Only a positive limit replaces the default: 2.9 reads as 2, while 0, negatives and
    // non-numbers keep 50.
    if (l.ok() && *l > 0) limit = *l;
  }
  auto records = s.Chain().GetTransactionsByAddress(pkh, limit);
  if (!records.ok()) return internal("address lookup failed: " + records.error().message());
  const uint64_t best = s.Chain().BestHeight();
  const util::Bytes script = script::P2PKHScript(pkh);
  json out = json::array();
  for (const auto& r : *records) {
    int64_t amount = 0;
    // amount sums only the outputs paying exactly this address's P2PKH script; type depends only
    // on whether the transaction is a coinbase, and fee is fixed at 0.
    for (const auto& o : r.Tx->Outputs)
      if (o.ScriptPubKey == script) amount += o.Value;
    out.push_back({{"txid", util::Hex(r.Tx->TxID())},
                   {"type", r.Tx->IsCoinbase() ? "coinbase" : "received"},
                   {"amount", Coins(amount)},
                   {"fee", 0.0},
                   {"address", params[0]},
                   {"blockhash", util::Hex(r.BlockHash)},
                   {"height", r.Height},
                   {"confirmations", confirmations(best, r.Height)},
                   {"status", "confirmed"},
                   {"timestamp", r.Timestamp}});
  }
  return out;
}

Reply getAddressUTXOs(Service& s, const json& params) {
  auto addr = addressParam(params);
  if (auto* e = std::get_if<RPCError>(&addr)) return *e;
  // Each UTXO's value is given twice: in coins through Coins, and in atoms unchanged.
  auto utxos = s.Chain().UTXOSet().GetUTXOsByAddress(std::get<util::Hash160>(addr));
  if (!utxos.ok()) return internal("UTXO lookup failed: " + utxos.error().message());
  const uint64_t best = s.Chain().BestHeight();
  json out = json::array();
  for (const auto& u : *utxos)
    out.push_back({{"txid", util::Hex(u.TxID)},
                   {"vout", u.Index},
                   {"value", Coins(u.Value)},
                   {"value_atoms", u.Value},
                   {"height", u.Height},
                   {"confirmations", confirmations(best, u.Height)}});
  return out;
}

Reply getAddressBalance(Service& s, const json& params) {
  auto addr = addressParam(params);
  if (auto* e = std::get_if<RPCError>(&addr)) return *e;
  // Balance returns atoms with no error path; the same number is reported both in coins and in
  // atoms.
  const int64_t atoms = s.Chain().UTXOSet().Balance(std::get<util::Hash160>(addr));
  return json{{"address", params[0]}, {"balance", Coins(atoms)}, {"balance_atoms", atoms}};
}

Reply dumpSnapshot(Service& s, const json&) {
  // The whole serialized snapshot is returned as hex in one reply, together with its hash, tip
  // height and UTXO count.
  auto snap = chain::BuildSnapshot(s.Chain());
  if (!snap.ok()) return internal("build snapshot: " + snap.error().message());
  return json{{"height", snap->Height},
              {"blockhash", util::Hex(snap->BlockHash)},
              {"hash", util::Hex(snap->Hash())},
              {"snapshot_hex", util::Hex(snap->Serialize())},
              {"utxo_count", snap->UTXOs.size()}};
}

Reply loadSnapshot(Service& s, const json& params) {
  if (params.empty()) return invalidParams("missing snapshot hex");
  if (!params[0].is_string()) return invalidParams("snapshot must be a hex string");
  auto raw = util::ParseHex(params[0].get_ref<const std::string&>());
  if (!raw.ok()) return invalidParams("bad hex: " + raw.error().message());
  // Hex and snapshot decoding failures answer invalidParams; only a failed LoadSnapshot answers
  // internal.
  auto snap = chain::DeserializeSnapshot(*raw);
  if (!snap.ok()) return invalidParams("parse snapshot: " + snap.error().message());
  auto loaded = chain::LoadSnapshot(s.Chain(), *snap);
  if (!loaded.ok()) return internal("write snapshot: " + loaded.error().message());
  return json{{"loaded", *loaded}, {"height", snap->Height}, {"hash", util::Hex(snap->Hash())}};
}

}  // namespace

const std::vector<Method>& IndexMethods() {
  // A function-local static, built once on first call with thread-safe initialization, so every
  // caller shares the same table.
  static const std::vector<Method> methods = {
      {"getcfheaders", getCFHeaders},
      {"getcfcheckpt", getCFCheckpt},
      {"getblockfilter", getBlockFilter},
      {"dumpsnapshot", dumpSnapshot},
      {"loadsnapshot", loadSnapshot},
      {"validateaddress", validateAddress},
      {"getaddresstransactions", getAddressTransactions},
      {"getaddressutxos", getAddressUTXOs},
      {"getaddressbalance", getAddressBalance},
  };
  return methods;
}

}  // namespace qvan::rpc
