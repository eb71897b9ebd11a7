/*
 * Derives a fixed list of keys from a seed and signs the inputs of generated transactions for the
 * three output kinds. KeyRing hashes the seed and a counter into each private key, skipping any
 * counter whose public key or taproot tweak cannot be made. Key::Script builds the locking script
 * that a Prevout's key and kind name. SignInputs builds those same scripts and amounts once for
 * the shared precomputed data, then fills each input's scriptSig or witness in input order.
 */
#include "chaingen/keyring.h"

#include "script/script.h"
#include "script/sighash.h"
#include "crypto/hash.h"
#include "crypto/keys.h"
#include "crypto/taproot.h"
#include "util/codec.h"

namespace qvan::chaingen {

Bytes Key::Script(SpendKind kind) const {
  Bytes s;
  switch (kind) {
    case SpendKind::P2PKH:
      // Standard P2PKH layout with the 20-byte key hash between the fixed opcode bytes.
      s = {0x76, 0xa9, 0x14};
      s.insert(s.end(), pkh.begin(), pkh.end());
      s.insert(s.end(), {0x88, 0xac});
      break;
    case SpendKind::P2WPKH:
      // A version-0 witness program of the same 20-byte key hash.
      s = {0x00, 0x14};
      s.insert(s.end(), pkh.begin(), pkh.end());
      break;
    case SpendKind::P2TR:
      // A version-1 witness program of the 32-byte tweaked output key.
      s = {0x51, 0x20};
      s.insert(s.end(), outputKey.begin(), outputKey.end());
      break;
  }
  return s;
}

KeyRing::KeyRing(uint64_t seed, size_t count) {
  keys_.reserve(count);
  // The counter advances even when a key is skipped, so key n is not always made from counter n;
  // the loop runs until `count` keys exist.
  for (uint64_t i = 0; keys_.size() < count; ++i) {
    util::ByteWriter w(16);
    w.U64(seed);
    w.U64(i);
    const Hash h = crypto::Sha256(w.bytes());
    Key k;
    k.priv.assign(h.begin(), h.end());
    auto pub = crypto::PubKeyFromPrivKey(k.priv);
    auto xonly = crypto::XOnlyPubKeyFromPrivKey(k.priv);
    auto tweaked = crypto::TapTweakPrivKey(k.priv);
    if (!pub.ok() || !xonly.ok() || !tweaked.ok()) continue;  // out of range: draw the next
    auto out = crypto::TapTweakPubKey(*xonly);
    if (!out.ok()) continue;
    k.pub = std::move(*pub);
    k.pkh = crypto::Hash160(k.pub);
    k.outputKey = out->Key;
    k.tweakedPriv = std::move(*tweaked);
    keys_.push_back(std::move(k));
  }
}

util::Error SignInputs(primitives::Transaction& tx, std::span<const Prevout> prevouts, const KeyRing& keys,
                       uint32_t net, std::mt19937_64& rng) {
  std::vector<Bytes> scripts;
  std::vector<int64_t> amounts;
  for (const Prevout& p : prevouts) {
    scripts.push_back(keys.at(p.key).Script(p.kind));
    amounts.push_back(p.value);
  }
  // Built once from every input's script and amount before any input is signed, and shared by the
  // witness v0 and taproot digests below.
  const script::PrecomputedTxData txdata(tx, scripts, amounts);
  for (size_t i = 0; i < prevouts.size(); ++i) {
    const Key& key = keys.at(prevouts[i].key);
    auto& in = tx.Inputs[i];
    switch (prevouts[i].kind) {
      case SpendKind::P2PKH: {
        auto sig = crypto::Sign(key.priv, script::CalcSigHash(tx, i, scripts[i], net));
        if (!sig.ok()) return sig.error();
        sig->push_back(script::sigHashAll);
        in.ScriptSig = script::BuildP2PKHScriptSig(*sig, key.pub);
        break;
      }
      case SpendKind::P2WPKH: {
        // The P2WPKH digest takes the P2PKH script of the same key as its script code.
        const Bytes code = key.Script(SpendKind::P2PKH);
        auto sig = crypto::Sign(key.priv, script::CalcSigHashWitnessV0(tx, i, code, amounts[i], txdata, net));
        if (!sig.ok()) return sig.error();
        sig->push_back(script::sigHashAll);
        in.Witness = {std::move(*sig), key.pub};
        break;
      }
      case SpendKind::P2TR: {
        auto digest = script::CalcTaprootKeySpendSigHash(tx, i, txdata, script::sigHashDefault, net);
        if (!digest.ok()) return digest.error();
        Hash aux;
        // The 32 auxiliary bytes come from four draws, low byte first, so the same seed and call
        // order give the same Schnorr signatures.
        for (size_t b = 0; b < aux.size(); b += 8) {
          const uint64_t r = rng();
          for (size_t j = 0; j < 8; ++j) aux[b + j] = static_cast<uint8_t>(r >> (8 * j));
        }
        auto sig = crypto::SchnorrSign(key.tweakedPriv, *digest, aux);
        if (!sig.ok()) return sig.error();
        // A key-path spend's witness is the signature alone; with sigHashDefault no hash-type byte
        // is appended.
        in.Witness = {Bytes(sig->begin(), sig->end())};
        break;
      }
    }
  }
  return {};
}

}  // namespace qvan::chaingen
