// Chain queries: the tip summary, block hashes by height, headers and blocks
// by hash, transactions by id.
#include <fmt/format.h>

#include "rpc/convert.h"
#include "rpc/methods.h"
#include "rpc/tx_json.h"

namespace qvan::rpc {

namespace {

RPCError invalidParams(std::string m) { return newRPCError(errCodeInvalidParams, std::move(m)); }
RPCError internal(std::string m) { return newRPCError(errCodeInternal, std::move(m)); }

// The chain work is padded to 64 hex digits. For example, work 0x1f4 gives "1f4", which gets 61
// leading zeros. "mediantime" is filled from the tip header's own timestamp.
Reply getBlockchainInfo(Service& s, const json&) {
  chain::Blockchain& bc = s.Chain();
  const util::Hash best = bc.BestHash();
  const primitives::BlockHeader tip = bc.BestHeader();
  mpz_class work = bc.ChainWork(best);
  std::string workHex = work.get_str(16);
  if (workHex.size() < 64) workHex.insert(0, 64 - workHex.size(), '0');
  return json{{"chain", s.Params().Name},
              {"blocks", bc.BestHeight()},
              {"bestblockhash", util::Hex(best)},
              {"difficulty", bitsToFloat64(tip.Bits)},
              {"mediantime", tip.Timestamp},
              {"chainwork", workHex},
              {"softforks", json::array()}};
}

Reply getBlockHash(Service& s, const json& params) {
  // toUint64 also accepts decimal strings and floats, so both "100" and 100.0 select height 100.
  if (params.empty()) return invalidParams("height required");
  auto height = toUint64(params[0]);
  if (!height.ok()) return invalidParams("invalid height: " + height.error().message());
  auto hash = s.Chain().GetBlockHashAtHeight(*height);
  if (!hash.ok()) return internal("block not found: " + hash.error().message());
  return json(util::Hex(*hash));
}

Reply getBlockHeader(Service& s, const json& params) {
  if (params.empty()) return invalidParams("hash required");
  auto hash = parseHash(params[0]);
  if (!hash.ok()) return invalidParams(hash.error().message());
  // Verbose is the default. A second parameter that toBool rejects, such as the string "true",
  // turns verbose off rather than returning an error.
  bool verbose = true;
  if (params.size() > 1) {
    auto b = toBool(params[1]);
    verbose = b.ok() && *b;
  }
  auto header = s.Chain().GetBlockHeader(*hash);
  if (!header.ok()) return internal("header not found: " + header.error().message());
  // Non-verbose output is the hex of the header's own encoding.
  if (!verbose) return json(util::Hex(header->Serialize()));
  RawJSON out;
  util::JSONStream w(out.text);
  writeHeaderJSON(w, s.Chain(), *hash, *header);
  return out;
}

Reply getBlock(Service& s, const json& params) {
  if (params.empty()) return invalidParams("hash required");
  auto hash = parseHash(params[0]);
  if (!hash.ok()) return invalidParams(hash.error().message());
  // A verbosity that cannot be converted leaves the default of 1. Only 0 (raw hex through
  // GetBlock) and 2 (full transaction objects) are special; any other value, such as 3 or -1,
  // lists transaction ids.
  int64_t verbosity = 1;
  if (params.size() > 1) {
    auto v = toInt(params[1]);
    if (v.ok()) verbosity = *v;
  }
  if (verbosity == 0) {
    auto block = s.Chain().GetBlock(*hash);
    if (!block.ok()) return internal("block not found: " + block.error().message());
    return json(util::Hex(block->Serialize()));
  }
  auto block = s.Chain().GetBlockView(*hash);
  if (!block.ok()) return internal("block not found: " + block.error().message());
  RawJSON out;
  // Transaction objects take about three times their encoding as text.
  const size_t ntx = block->Txs().size();
  // This only pre-sizes the output text. A 1000-byte block at verbosity 2 reserves 3024 bytes;
  // with ids only, 80 bytes per transaction leaves room for a 64-digit hex id plus its quotes and
  // separator.
  out.text.reserve(verbosity == 2 ? 3 * block->TotalSize() + 1024 : 80 * ntx + 1024);
  util::JSONStream w(out.text);
  writeHeaderJSON(w, s.Chain(), *hash, block->Header, &*block, verbosity == 2 ? TxDetail::objects : TxDetail::ids);
  return out;
}

Reply getRawTransaction(Service& s, const json& params) {
  if (params.empty()) return invalidParams("txid required");
  auto txid = parseHash(params[0]);
  if (!txid.ok()) return invalidParams(txid.error().message());
  bool verbose = false;
  if (params.size() > 1) {
    auto b = toBool(params[1]);
    verbose = b.ok() && *b;
  }
  // The pool is searched before the chain. Only a chain hit knows its block hash, so a pool
  // transaction is written with a null block hash.
  primitives::TransactionRef tx = s.Pool().Get(*txid);
  std::optional<util::Hash> blockHash;
  if (!tx) {
    auto found = s.Chain().GetTransactionWithBlockHash(*txid);
    if (!found.ok()) return newRPCError(errCodeTxNotFound, "transaction not found");
    tx = found->Tx;
    blockHash = found->BlockHash;
  }
  if (!verbose) return json(util::Hex(tx->Serialize()));
  RawJSON out;
  util::JSONStream w(out.text);
  writeTxJSON(w, *tx, blockHash ? &*blockHash : nullptr);
  return out;
}

}  // namespace

// The table is a function-local static, built once on the first call and shared by every later
// call.
const std::vector<Method>& ChainMethods() {
  static const std::vector<Method> methods = {
      {"getblockchaininfo", getBlockchainInfo}, {"getblockhash", getBlockHash},
      {"getblockheader", getBlockHeader},       {"getblock", getBlock},
      {"getrawtransaction", getRawTransaction},
  };
  return methods;
}

}  // namespace qvan::rpc
