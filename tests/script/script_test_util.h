// Fixtures shared by the signature-digest, script and tapscript tests.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "chain/params.h"
#include "script/sighash.h"
#include "primitives/transaction.h"
#include "util/bytes.h"

namespace qvan::script::testing {

using primitives::Transaction;
using util::Bytes;
using util::ByteSpan;
using util::Hash;

// The two networks' chain identifiers.
inline const uint32_t kMainNet = chain::MainNetParams().Net;
inline const uint32_t kTestNet = chain::TestNetParams().Net;

Bytes RandomBytes(std::mt19937_64& rng, size_t n);

// A transaction with random outpoints, scriptSigs (about half empty),
// sequences, witness items, outputs, version and lock time.
Transaction RandomTx(std::mt19937_64& rng, size_t nIn, size_t nOut);

// The spent outputs of a transaction: random scripts and amounts.
struct Prevouts {
  std::vector<Bytes> scripts;
  std::vector<int64_t> amounts;
};
Prevouts RandomPrevouts(std::mt19937_64& rng, size_t n);

// A deterministic test key: private key, compressed and x-only public keys.
struct TestKey {
  Bytes priv;
  Bytes pub;    // 33 bytes
  Hash xonly{};
};
TestKey MakeKey(uint8_t seed);

Bytes P2PKHScriptOf(const TestKey& k);
Bytes P2WPKHScript(const TestKey& k);
Bytes P2TRScript(const Hash& outputKey);

// A push of data in a script (direct, PUSHDATA1 or PUSHDATA2 form).
Bytes Push(ByteSpan data);
Bytes Cat(std::initializer_list<Bytes> parts);

// Edits the items of a witness through a copy: `edit` gets them as byte
// strings and the witness is rebuilt from the result.
template <typename F>
void EditWitness(primitives::Witness& w, F edit) {
  std::vector<Bytes> items = w.ToVector();
  edit(items);
  w = primitives::Witness(items);
}

// A transaction spending given outputs, with one input per spent output
// and two outputs, built so that inputs can be signed one by one.
struct Spend {
  Transaction tx;
  std::vector<Bytes> scripts;   // spent locking scripts, per input
  std::vector<int64_t> amounts; // spent amounts, per input

  // Adds an input spending (script, amount); returns its index.
  size_t Add(Bytes script, int64_t amount);
  PrecomputedTxData Data() const { return PrecomputedTxData(tx, scripts, amounts); }

  // Sign input i for its template (the witness or scriptSig is replaced).
  void SignP2PKH(size_t i, const TestKey& k, uint32_t chain);
  void SignP2WPKH(size_t i, const TestKey& k, uint32_t chain);
  // A 64-byte signature for hashType 0, else 65 bytes ending in hashType;
  // `digestType` is the hash type actually signed (normally the same).
  void SignP2TRKey(size_t i, const TestKey& k, uint32_t chain, uint8_t hashType = 0, int digestType = -1);
  // A tapscript signature of input i for `leafHash`.
  Bytes TapSig(size_t i, const TestKey& k, const Hash& leafHash, uint32_t chain, uint8_t hashType = 0) const;

  // ExecuteScript of input i with the shared per-transaction data.
  util::Error Verify(size_t i, uint32_t chain) const;
};

}  // namespace qvan::script::testing
