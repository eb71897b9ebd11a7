#include "rpc/tx_json.h"

#include <fmt/format.h>

#include <cstdlib>

#include "consensus/pow.h"

namespace qvan::rpc {

json txToJSON(const primitives::Transaction& tx) {
  json vin = json::array();
  const bool coinbase = tx.IsCoinbase();
  for (size_t i = 0; i < tx.Inputs.size(); ++i) {
    const auto& in = tx.Inputs[i];
    json o = {{"txid", util::Hex(in.PreviousOutput.TxID)},
              {"vout", in.PreviousOutput.Index},
              {"sequence", in.Sequence}};
    o[coinbase && i == 0 ? "coinbase" : "scriptsig"] = util::Hex(in.ScriptSig);
    vin.push_back(std::move(o));
  }
  json vout = json::array();
  for (size_t i = 0; i < tx.Outputs.size(); ++i)
    vout.push_back({{"value", Coins(tx.Outputs[i].Value)},
                    {"n", i},
                    {"scriptpubkey", util::Hex(tx.Outputs[i].ScriptPubKey)}});
  return {{"txid", util::Hex(tx.TxID())},  {"version", tx.Version},   {"vin", std::move(vin)},
          {"vout", std::move(vout)},       {"locktime", tx.LockTime}, {"size", tx.TotalSize()}};
}

double BigToDouble(const mpz_class& v) {
  if (mpz_sizeinbase(v.get_mpz_t(), 2) <= 53) return v.get_d();  // exact
  return std::strtod(v.get_str().c_str(), nullptr);
}

double bitsToFloat64(uint32_t bits) {
  consensus::BigInt current = consensus::CompactToBig(bits);
  if (current == 0) return 0;
  double cur = BigToDouble(current);
  if (cur == 0) return 0;
  static const double reference = BigToDouble(consensus::CompactToBig(consensus::InitialBits));
  return reference / cur;
}

json headerJSON(const chain::Blockchain& bc, const util::Hash& hash, const primitives::BlockHeader& h) {
  json o = {{"hash", util::Hex(hash)},
            {"height", h.Height},
            {"version", h.Version},
            {"previousblockhash", util::Hex(h.PreviousHash)},
            {"merkleroot", util::Hex(h.MerkleRoot)},
            {"time", h.Timestamp},
            {"bits", fmt::format("{:08x}", h.Bits)},
            {"nonce", h.Nonce},
            {"difficulty", bitsToFloat64(h.Bits)}};
  if (auto next = bc.GetBlockHashAtHeight(h.Height + 1); next.ok()) o["nextblockhash"] = util::Hex(*next);
  return o;
}

}  // namespace qvan::rpc
