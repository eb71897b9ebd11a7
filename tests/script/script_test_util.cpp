/*
 * Provides the script-test fixtures. They include random transactions and spent outputs from a
 * caller-seeded generator for digest comparisons, fixed-seed keys with their locking scripts, and
 * push and concatenation helpers. Spend grows a transaction input by input while keeping `scripts`
 * and `amounts` aligned index for index with tx.Inputs. Its signing methods compute each
 * template's digest from those vectors and write the signature into the scriptSig or witness.
 * Verify runs ExecuteScript over the same vectors, so signing and checking see the same spent
 * outputs.
 */
#include "script/script_test_util.h"

#include <gtest/gtest.h>

#include "script/script.h"
#include "crypto/hash.h"
#include "crypto/keys.h"

namespace qvan::script::testing {

Bytes RandomBytes(std::mt19937_64& rng, size_t n) {
  Bytes b(n);
  // Keeps the low byte of each 64-bit draw.
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

Transaction RandomTx(std::mt19937_64& rng, size_t nIn, size_t nOut) {
  Transaction tx;
  tx.Version = static_cast<uint32_t>(rng());
  tx.LockTime = static_cast<uint32_t>(rng());
  for (size_t i = 0; i < nIn; ++i) {
    auto& in = tx.Inputs.emplace_back();
    auto id = RandomBytes(rng, 32);
    std::copy(id.begin(), id.end(), in.PreviousOutput.TxID.begin());
    in.PreviousOutput.Index = static_cast<uint32_t>(rng() % 4);
    // Half the inputs on average get a scriptSig of 0 to 119 bytes. The rest keep an empty one.
    if (rng() % 2) in.ScriptSig = RandomBytes(rng, rng() % 120);
    in.Sequence = static_cast<uint32_t>(rng());
    // Gives 0 to 2 witness items, each 0 to 79 bytes long.
    for (size_t k = rng() % 3; k > 0; --k) in.Witness.push_back(RandomBytes(rng, rng() % 80));
  }
  for (size_t i = 0; i < nOut; ++i) {
    auto& out = tx.Outputs.emplace_back();
    out.Value = static_cast<int64_t>(rng() % 2100000000000000ULL);
    out.ScriptPubKey = RandomBytes(rng, rng() % 300);  // some lengths need a 3-byte count
  }
  return tx;
}

Prevouts RandomPrevouts(std::mt19937_64& rng, size_t n) {
  Prevouts p;
  for (size_t i = 0; i < n; ++i) {
    p.scripts.push_back(RandomBytes(rng, rng() % 40));
    // Shifting right by 12 keeps amounts below 2^52, so they stay non-negative as int64.
    p.amounts.push_back(static_cast<int64_t>(rng() >> 12));
  }
  return p;
}

TestKey MakeKey(uint8_t seed) {
  TestKey k;
  // All 32 private-key bytes equal `seed`. The dereferences assume key derivation succeeds for it.
  k.priv.assign(32, seed);
  k.pub = *crypto::PubKeyFromPrivKey(k.priv);
  k.xonly = *crypto::XOnlyPubKeyFromPrivKey(k.priv);
  return k;
}

Bytes P2PKHScriptOf(const TestKey& k) { return P2PKHScript(crypto::Hash160(k.pub)); }

Bytes P2WPKHScript(const TestKey& k) {
  auto h = crypto::Hash160(k.pub);
  // A version-0 witness program: 0x00, then a 20-byte push of the key's Hash160.
  return Cat({{0x00, 0x14}, Bytes(h.begin(), h.end())});
}

// 0x51, then a 32-byte push of the given key as it stands.
Bytes P2TRScript(const Hash& outputKey) { return Cat({{0x51, 0x20}, Bytes(outputKey.begin(), outputKey.end())}); }

Bytes Push(ByteSpan data) {
  Bytes out;
  // Below 0x4c the length is its own opcode. Up to 255 it uses PUSHDATA1. Longer lengths use
  // PUSHDATA2 with a little-endian length, for example 300 becomes 4d 2c 01.
  if (data.size() < 0x4c) {
    out.push_back(static_cast<uint8_t>(data.size()));
  } else if (data.size() <= 0xff) {
    out = {0x4c, static_cast<uint8_t>(data.size())};
  } else {
    out = {0x4d, static_cast<uint8_t>(data.size()), static_cast<uint8_t>(data.size() >> 8)};
  }
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

size_t Spend::Add(Bytes script, int64_t amount) {
  // The first Add fixes version 2, lock time 0 and two filler outputs, so every Spend has the same
  // outputs whatever it spends.
  if (tx.Outputs.empty()) {
    tx.Version = 2;
    tx.LockTime = 0;
    tx.Outputs.push_back({40000, Bytes(22, 0x11)});
    tx.Outputs.push_back({5000, Bytes(34, 0x22)});
  }
  auto& in = tx.Inputs.emplace_back();
  // The txid is filled with 0xa0 plus the new input count, and the index is that count. For
  // example, the first input gets all-0xa1 and index 1, so outpoints differ per input.
  in.PreviousOutput.TxID.fill(static_cast<uint8_t>(0xa0 + tx.Inputs.size()));
  in.PreviousOutput.Index = static_cast<uint32_t>(tx.Inputs.size());
  in.Sequence = 0xfffffffe;
  scripts.push_back(std::move(script));
  amounts.push_back(amount);
  return tx.Inputs.size() - 1;
}

void Spend::SignP2PKH(size_t i, const TestKey& k, uint32_t chain) {
  // The legacy digest uses the spent locking script itself as the subscript. The signature gets
  // the all hash type byte.
  Bytes sig = *crypto::Sign(k.priv, CalcSigHash(tx, i, scripts[i], chain));
  sig.push_back(sigHashAll);
  tx.Inputs[i].ScriptSig = BuildP2PKHScriptSig(sig, k.pub);
}

void Spend::SignP2WPKH(size_t i, const TestKey& k, uint32_t chain) {
  // The witness-v0 digest takes the key's P2PKH script as its code and commits to amounts[i]. The
  // witness then becomes a signature and a key.
  Bytes code = P2PKHScriptOf(k);
  Bytes sig = *crypto::Sign(k.priv, CalcSigHashWitnessV0(tx, i, code, amounts[i], chain));
  sig.push_back(sigHashAll);
  tx.Inputs[i].Witness = {sig, k.pub};
}

void Spend::SignP2TRKey(size_t i, const TestKey& k, uint32_t chain, uint8_t hashType, int digestType) {
  // A negative digestType signs hashType itself. Otherwise it signs digestType's digest but still
  // attaches hashType, which lets tests build mismatched signatures.
  uint8_t signedType = digestType < 0 ? hashType : static_cast<uint8_t>(digestType);
  Hash digest = *CalcTaprootKeySpendSigHash(tx, i, scripts, amounts, signedType, chain);
  auto sig = *crypto::SchnorrSign(k.priv, digest, Hash{});
  Bytes w(sig.begin(), sig.end());
  // Default type keeps the 64-byte form. Any other type adds a 65th byte.
  if (hashType != sigHashDefault) w.push_back(hashType);
  tx.Inputs[i].Witness = {w};
}

// Like the key path, but over the tapscript digest for `leafHash`. The signature is returned
// rather than stored, because the caller lays out the script-path witness.
Bytes Spend::TapSig(size_t i, const TestKey& k, const Hash& leafHash, uint32_t chain, uint8_t hashType) const {
  Hash digest = *CalcTapScriptSigHash(tx, i, scripts, amounts, hashType, leafHash, chain);
  auto sig = *crypto::SchnorrSign(k.priv, digest, Hash{});
  Bytes w(sig.begin(), sig.end());
  if (hashType != sigHashDefault) w.push_back(hashType);
  return w;
}

util::Error Spend::Verify(size_t i, uint32_t chain) const {
  // Data() is rebuilt on every call, so mutations made after signing are seen.
  return ExecuteScript(tx.Inputs[i].ScriptSig, scripts[i], tx, i, amounts[i], Data(), chain);
}

}  // namespace qvan::script::testing
