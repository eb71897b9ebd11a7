// The transaction, header and block objects built as nlohmann::json trees
// and written by WriteJSON: the reference the streamed forms must match byte
// for byte.
#pragma once

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "chain/blockchain.h"
#include "primitives/block.h"
#include "rpc/tx_json.h"
#include "util/bytes.h"

namespace qvan::rpc::testing {

// For a coinbase, only the first input's script goes under "coinbase"; later inputs, and every
// input of any other transaction, use "scriptsig". Each output's "n" is its index, and its value
// goes through Coins.
inline nlohmann::json TreeTx(const primitives::Transaction& tx) {
  using nlohmann::json;
  json vin = json::array();
  const bool coinbase = tx.IsCoinbase();
  for (size_t i = 0; i < tx.Inputs.size(); ++i) {
    const auto& in = tx.Inputs[i];
    json o = {{"txid", util::Hex(in.PreviousOutput.TxID)},
              {"vout", in.PreviousOutput.Index},
              {"sequence", in.Sequence}};
    // For example, the two-input coinbase of the tests gives input 0 a "coinbase" key and input 1
    // a "scriptsig" key.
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

// The hash is passed alongside the header, so callers can give the block's hash as they already
// have it.
inline nlohmann::json TreeHeader(const chain::Blockchain& bc, const util::Hash& hash,
                                 const primitives::BlockHeader& h) {
  // bits is written as eight zero-padded lowercase hex digits: for example 0x207fffff becomes
  // "207fffff" and 0x1d00ffff becomes "1d00ffff".
  nlohmann::json o = {{"hash", util::Hex(hash)},
                      {"height", h.Height},
                      {"version", h.Version},
                      {"previousblockhash", util::Hex(h.PreviousHash)},
                      {"merkleroot", util::Hex(h.MerkleRoot)},
                      {"time", h.Timestamp},
                      {"bits", fmt::format("{:08x}", h.Bits)},
                      {"nonce", h.Nonce},
                      {"difficulty", bitsToFloat64(h.Bits)}};
  // nextblockhash is present only when bc has a block at the next height, so the tip's object has
  // none.
  if (auto next = bc.GetBlockHashAtHeight(h.Height + 1); next.ok()) o["nextblockhash"] = util::Hex(*next);
  return o;
}

// verbosity 2 lists transaction objects, any other verbosity their ids.
inline nlohmann::json TreeBlock(const chain::Blockchain& bc, const primitives::Block& b, int verbosity) {
  // A block object is its header object plus ntx, size and tx.
  nlohmann::json o = TreeHeader(bc, b.Header.Hash(), b.Header);
  o["ntx"] = b.Txs.size();
  o["size"] = b.TotalSize();
  nlohmann::json txs = nlohmann::json::array();
  for (const auto& tx : b.Txs) {
    // Only verbosity 2 gives full transaction objects; 1, 3, 7, -1 and every other value give
    // transaction ids.
    if (verbosity == 2) txs.push_back(TreeTx(*tx));
    else txs.push_back(util::Hex(tx->TxID()));
  }
  o["tx"] = std::move(txs);
  return o;
}

}  // namespace qvan::rpc::testing
