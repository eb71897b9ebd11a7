/*
 * Writes transactions, headers and blocks straight into a JSONStream, emitting the keys by hand in
 * alphabetical order, and computes the difficulty figure. One template, writeTx, serves both owned
 * Transactions and in-place TxViews. writeHeaderJSON places a block's own members between the
 * header's members. With objects detail, it nests one transaction object per entry under "tx".
 * bitsToFloat64 expands compact bits to a big target and divides the reference target by it, using
 * BigToDouble for a rounded conversion.
 */
#include "rpc/tx_json.h"

#include <fmt/format.h>

#include <cstdlib>

#include "consensus/pow.h"

namespace qvan::rpc {

namespace {

// The object of a Transaction or a TxView: the two have the same member
// names for the fields shown.
template <typename Tx>
void writeTx(util::JSONStream& w, const Tx& tx, const util::Hash* blockHash) {
  w.BeginObject();
  // "blockhash" sorts first, so it is written before "locktime" when present.
  if (blockHash) w.Key("blockhash").Hex(*blockHash);
  w.Key("locktime").Uint(tx.LockTime);
  w.Key("size").Uint(tx.TotalSize());
  w.Key("txid").Hex(tx.TxID());
  w.Key("version").Uint(tx.Version);
  w.Key("vin").BeginArray();
  const bool coinbase = tx.IsCoinbase();
  for (size_t i = 0; i < tx.Inputs.size(); ++i) {
    const auto& in = tx.Inputs[i];
    w.BeginObject();
    // Only the first input of a coinbase is relabelled; any later inputs keep "scriptsig".
    w.Key(coinbase && i == 0 ? "coinbase" : "scriptsig").Hex(in.ScriptSig);
    w.Key("sequence").Uint(in.Sequence);
    w.Key("txid").Hex(in.PreviousOutput.TxID);
    w.Key("vout").Uint(in.PreviousOutput.Index);
    w.EndObject();
  }
  w.EndArray();
  w.Key("vout").BeginArray();
  for (size_t i = 0; i < tx.Outputs.size(); ++i) {
    const auto& out = tx.Outputs[i];
    // Decimal writes what Float(Coins(out.Value)) would.
    w.BeginObject().Key("n").Uint(i).Key("scriptpubkey").Hex(out.ScriptPubKey).Key("value").Decimal(out.Value, 8);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

}  // namespace

void writeTxJSON(util::JSONStream& w, const primitives::Transaction& tx, const util::Hash* blockHash) {
  writeTx(w, tx, blockHash);
}

void writeTxJSON(util::JSONStream& w, const primitives::TxView& tx) { writeTx(w, tx, nullptr); }

void writeHeaderJSON(util::JSONStream& w, const chain::Blockchain& bc, const util::Hash& hash,
                     const primitives::BlockHeader& h, const primitives::BlockView* block, TxDetail detail) {
  char bits[9];
  fmt::format_to_n(bits, sizeof bits, "{:08x}", h.Bits);
  // At the chain tip there is no block at Height + 1, so "nextblockhash" is left out.
  auto next = bc.GetBlockHashAtHeight(h.Height + 1);
  // Members in name order; a block's own ones fall between the header's.
  w.BeginObject();
  w.Key("bits").String(std::string_view(bits, 8));
  w.Key("difficulty").Float(bitsToFloat64(h.Bits));
  w.Key("hash").Hex(hash);
  w.Key("height").Uint(h.Height);
  w.Key("merkleroot").Hex(h.MerkleRoot);
  if (next.ok()) w.Key("nextblockhash").Hex(*next);
  w.Key("nonce").Uint(h.Nonce);
  if (block) w.Key("ntx").Uint(block->Txs().size());
  w.Key("previousblockhash").Hex(h.PreviousHash);
  if (block) w.Key("size").Uint(block->TotalSize());
  w.Key("time").Int(h.Timestamp);
  if (block) {
    w.Key("tx").BeginArray();
    for (const primitives::TxView& tx : block->Txs()) {
      if (detail == TxDetail::objects) writeTxJSON(w, tx);
      else w.Hex(tx.TxID());
    }
    w.EndArray();
  }
  w.Key("version").Uint(h.Version);
  w.EndObject();
}

double BigToDouble(const mpz_class& v) {
  // Up to 53 bits fit a double's significand exactly, so get_d's truncation loses nothing; larger
  // values go through the decimal string, which strtod rounds to nearest.
  if (mpz_sizeinbase(v.get_mpz_t(), 2) <= 53) return v.get_d();  // exact
  return std::strtod(v.get_str().c_str(), nullptr);
}

double bitsToFloat64(uint32_t bits) {
  consensus::BigInt current = consensus::CompactToBig(bits);
  // A zero target gives 0 instead of a division by zero.
  if (current == 0) return 0;
  double cur = BigToDouble(current);
  if (cur == 0) return 0;
  // Computed on the first call only; bits equal to consensus::InitialBits give exactly 1.
  static const double reference = BigToDouble(consensus::CompactToBig(consensus::InitialBits));
  return reference / cur;
}

}  // namespace qvan::rpc
