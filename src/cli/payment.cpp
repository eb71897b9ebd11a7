/*
 * Builds and signs a P2PKH payment offline from outputs the caller says the key can spend.
 * ParseUTXOs reads a getaddressutxos result, either a bare array or wrapped in "result", and
 * ParseAtoms reads integer amounts. CreatePayment checks the key, address and amounts, takes
 * inputs in order until the amount, admin fee and fee are covered, adds change when it is above
 * dust, then signs every input with the one key. NewKey stands apart and returns a fresh key with
 * its address.
 */
#include "cli/payment.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <set>

#include "config/quote.h"
#include "crypto/address.h"
#include "crypto/base58.h"
#include "crypto/hash.h"
#include "crypto/keys.h"
#include "crypto/scalar.h"
#include "mempool/txpool.h"
#include "script/script.h"
#include "script/sighash.h"

namespace qvan::cli {

using nlohmann::json;
using primitives::Transaction;
using primitives::TxInput;
using primitives::TxOutput;
using util::Errorf;
using util::Result;

namespace {

// A private key that is wiped when it goes.
struct SecretKey {
  util::Bytes bytes;
  // Runs on every return of CreatePayment, error paths included.
  ~SecretKey() { crypto::Wipe(bytes.data(), bytes.size()); }
};

// The largest P2PKH unlocking script: a push of a 72-byte DER signature
// with its hash-type byte and a push of a compressed key.
constexpr size_t kMaxP2PKHScriptSig = 1 + 73 + 1 + crypto::kCompressedPubKeySize;

Result<int64_t> entryAtoms(const json& e) {
  // "value_atoms" wins when both fields are present; "value" is read only when it is absent.
  if (auto a = e.find("value_atoms"); a != e.end()) {
    if (!a->is_number_integer()) return util::Error::New("value_atoms must be an integer");
    const int64_t v = a->get<int64_t>();
    if (v <= 0) return util::Error::New("value_atoms must be positive");
    return v;
  }
  if (auto c = e.find("value"); c != e.end() && c->is_number()) {
    // Coins times 1e8, rounded: 0.5 gives 50000000 atoms. The upper bound keeps the cast within
    // int64, and NaN fails the negated test.
    const double atoms = std::round(c->get<double>() * 1e8);
    if (!(atoms >= 1 && atoms < 9.2e18)) return util::Error::New("value out of range");
    return static_cast<int64_t>(atoms);
  }
  return util::Error::New("missing value_atoms");
}

Result<SpendableOutput> parseEntry(const json& e) {
  if (!e.is_object()) return util::Error::New("want an object");
  SpendableOutput out;
  auto txid = e.find("txid");
  if (txid == e.end() || !txid->is_string()) return util::Error::New("missing txid");
  auto id = util::ParseHexArray<32>(txid->get<std::string>());
  if (!id) return util::Error::New("txid must be 64 hexadecimal digits");
  out.outpoint.TxID = *id;
  auto vout = e.find("vout");
  // Must be a non-negative JSON integer that fits 32 bits; negative or fractional numbers are
  // refused.
  if (vout == e.end() || !vout->is_number_unsigned() || vout->get<uint64_t>() > UINT32_MAX)
    return util::Error::New("vout must be an output index");
  out.outpoint.Index = vout->get<uint32_t>();
  auto atoms = entryAtoms(e);
  if (!atoms.ok()) return atoms.error();
  out.value = *atoms;
  return out;
}

// The virtual size of `tx` once signed, every signature at its largest.
int64_t signedVSize(Transaction tx) {
  // Every input gets the largest scriptSig, so a fee estimated before signing is never below what
  // the signed size needs; `tx` is a copy, so the caller's transaction is untouched.
  for (TxInput& in : tx.Inputs) in.ScriptSig.assign(kMaxP2PKHScriptSig, 0);
  return mempool::VirtualSize(tx.Weight());
}

}  // namespace

Result<json> NewKey(const chain::ChainParams& params) {
  auto kp = crypto::GenerateKeyPair();
  if (!kp.ok()) return kp.error();
  auto addr = crypto::PubKeyToAddress(kp->PubKey, params.AddressVersion);
  if (!addr.ok()) return addr.error();
  return json{{"address", *addr}, {"privkey", util::Hex(kp->PrivKey)}, {"pubkey", util::Hex(kp->PubKey)}};
}

Result<std::vector<SpendableOutput>> ParseUTXOs(const std::string& text) {
  json v = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return util::Error::New("utxos: not valid JSON");
  // Also accepts the node's whole JSON-RPC response as saved.
  if (v.is_object() && v.contains("result")) v = v["result"];
  if (!v.is_array()) return util::Error::New("utxos: want an array of getaddressutxos entries");
  std::vector<SpendableOutput> out;
  // The same outpoint listed twice is refused.
  std::set<primitives::OutPoint> seen;
  for (size_t i = 0; i < v.size(); ++i) {
    auto e = parseEntry(v[i]);
    if (!e.ok()) return Errorf("utxos[{}]: {}", i, e.error().message());
    if (!seen.insert(e->outpoint).second)
      return Errorf("utxos[{}]: duplicate outpoint {}:{}", i, util::Hex(e->outpoint.TxID), e->outpoint.Index);
    out.push_back(*e);
  }
  return out;
}

Result<int64_t> ParseAtoms(const std::string& text, std::string_view what) {
  int64_t v = 0;
  // from_chars accepts a leading '-', so negatives parse here and their sign is checked by the
  // caller; "+5", "5.0" and values beyond int64 are refused.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size())
    return Errorf("invalid {} {}", what, config::Quote(text));
  return v;
}

Result<Transaction> CreatePayment(const chain::ChainParams& params, const PaymentRequest& req) {
  SecretKey key;
  // Anything but exactly kPrivKeySize bytes of hex is refused.
  if (auto k = util::ParseHex(req.privKeyHex); k.ok() && k->size() == crypto::kPrivKeySize)
    key.bytes = std::move(*k);
  else
    return Errorf("invalid private key: want {} hexadecimal digits", 2 * crypto::kPrivKeySize);
  auto pub = crypto::PubKeyFromPrivKey(key.bytes);
  if (!pub.ok()) return util::Wrapf(pub.error(), "invalid private key");

  auto dest = crypto::Base58CheckDecode(req.destAddr);
  if (!dest.ok()) return Errorf("invalid destination address {}: {}", config::Quote(req.destAddr), dest.error().message());
  // Only a 20-byte payload with this network's version byte passes.
  if (dest->Payload.size() != 20)
    return Errorf("invalid destination address {}: not a pay-to-public-key-hash address", config::Quote(req.destAddr));
  if (dest->Version != params.AddressVersion)
    return Errorf("invalid destination address {}: not a {} address", config::Quote(req.destAddr), params.Name);
  util::Hash160 destHash{};
  std::copy(dest->Payload.begin(), dest->Payload.end(), destHash.begin());

  if (req.amount <= 0) return util::Error::New("amount must be positive");
  if (req.fee && *req.fee < 0) return util::Error::New("fee must not be negative");
  if (req.utxos.empty()) return util::Error::New("no utxos given");

  const util::Bytes ownScript = script::P2PKHScript(crypto::Hash160(*pub));
  const util::Bytes adminScript = params.AdminScript();
  // The admin fee output is added only when the network has an admin script.
  const int64_t adminFee = adminScript.empty() ? 0 : params.AdminFeeAtoms;

  Transaction tx;
  tx.Version = 1;
  tx.Outputs.push_back(TxOutput{req.amount, script::P2PKHScript(destHash)});
  if (adminFee > 0) tx.Outputs.push_back(TxOutput{adminFee, adminScript});
  // A given fee is fixed; otherwise the fee is the rate times the size the transaction has now, so
  // it grows with each input added.
  auto feeFor = [&](const Transaction& t) { return req.fee ? *req.fee : kDefaultFeeRate * signedVSize(t); };

  // Inputs in the given order until the outputs and the fee (of the
  // transaction without change) are covered.
  __int128 have = 0;
  // 128-bit sums so that many values near the int64 limit cannot overflow.
  const __int128 base = static_cast<__int128>(req.amount) + adminFee;
  bool covered = false;
  for (const SpendableOutput& u : req.utxos) {
    tx.Inputs.push_back(TxInput{u.outpoint, {}, 0xffffffff, {}});
    have += u.value;
    // The fee is recomputed after each input, since each input adds size.
    if (have >= base + feeFor(tx)) {
      covered = true;
      break;
    }
  }
  if (!covered) {
    // The error reports all inputs and the fee with all of them included.
    const int64_t fee = feeFor(tx);
    return Errorf("insufficient funds: have {} atoms, need {} (amount {} + fee {} + admin fee {})",
                  static_cast<int64_t>(have), static_cast<int64_t>(base + fee), req.amount, fee, adminFee);
  }

  // Change back to the key when what is left after the fee of the larger
  // transaction is worth an output; otherwise the rest goes to the fee.
  Transaction withChange = tx;
  withChange.Outputs.push_back(TxOutput{0, ownScript});
  // Uses the fee of the transaction with the change output: have 10000, base 6000 and fee 1000
  // leave change 3000, kept only when above kDustAtoms.
  const __int128 change = have - base - feeFor(withChange);
  // Otherwise the transaction stays without change and the surplus is left as fee.
  if (change > kDustAtoms) {
    withChange.Outputs.back().Value = static_cast<int64_t>(change);
    tx = std::move(withChange);
  }

  // Each input's digest covers the spent script in its own place only, so
  // each is signed on its own.
  for (size_t i = 0; i < tx.Inputs.size(); ++i) {
    // Every input is signed against this key's own P2PKH script, after the outputs are final,
    // since the digest covers them.
    const util::Hash digest = script::CalcSigHash(tx, i, ownScript, params.Net);
    auto sig = crypto::Sign(key.bytes, digest);
    if (!sig.ok()) return util::Wrapf(sig.error(), "sign input {}", i);
    sig->push_back(script::sigHashAll);
    tx.Inputs[i].ScriptSig = script::BuildP2PKHScriptSig(*sig, *pub);
  }
  return tx;
}

}  // namespace qvan::cli
