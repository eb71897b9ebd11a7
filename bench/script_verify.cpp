// Verification cost per input of signed witness and taproot transactions of
// 10, 100 and 1000 inputs. "Shared" builds the per-transaction digest data
// once per transaction, as block validation does; "PerCall" lets every
// input build its own (the cost a transaction of n inputs would have if the
// components were recomputed for each input). The per_input counter is the
// figure to compare: for the shared path it should not grow with n.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "chain/params.h"
#include "script/script.h"
#include "script/sighash.h"
#include "crypto/hash.h"
#include "crypto/keys.h"
#include "crypto/taproot.h"

namespace {

using namespace qvan;
using script::PrecomputedTxData;
using util::Bytes;
using util::Hash;

const uint32_t kChain = chain::MainNetParams().Net;

// VerifyAll casts state.range(0) back to Kind, so these values must stay the ones listed in the
// BENCHMARK registrations.
enum Kind { kWitnessV0 = 0, kTaprootKey = 1, kTaprootScript = 2 };

// Unwraps a setup result, or prints its error and aborts, so no benchmark runs over a transaction
// that failed to build or sign.
template <typename T>
T Must(util::Result<T> r) {
  if (!r.ok()) {
    std::fprintf(stderr, "bench setup: %s\n", r.error().message().c_str());
    std::abort();
  }
  return std::move(r).value();
}

// scripts[i] and amounts[i] are the script and amount of the output spent by input i; Build fills
// both with one entry per input, in input order.
struct SignedTx {
  primitives::Transaction tx;
  std::vector<Bytes> scripts;
  std::vector<int64_t> amounts;
};

// n inputs of one kind, each spending its own output of one key, all signed.
SignedTx Build(Kind kind, size_t n) {
  const Bytes priv(32, 0x42);
  const Bytes pub = Must(crypto::PubKeyFromPrivKey(priv));
  const Hash xonly = Must(crypto::XOnlyPubKeyFromPrivKey(priv));
  const auto h160 = crypto::Hash160(pub);

  // The script-path leaf: <key> OP_CHECKSIG, the only leaf of its tree.
  Bytes leaf{0x20};
  leaf.insert(leaf.end(), xonly.begin(), xonly.end());
  leaf.push_back(0xac);
  const Hash leafHash = crypto::TapLeafHash(crypto::kTapLeafVersion, leaf);
  // A second key serves as the internal key; tweaking it with the leaf hash gives the output key
  // of the script-path kind, and the control block cb carries the internal key back.
  const Hash internal = Must(crypto::XOnlyPubKeyFromPrivKey(Bytes(32, 0x43)));
  const auto tweaked = Must(crypto::TapTweakPubKey(internal, util::ByteSpan(leafHash)));

  Bytes script;
  // Witness v0 pays to the 20-byte key hash; taproot key-path pays to the untweaked xonly key, and
  // script-path pays to the tweaked key.
  if (kind == kWitnessV0) {
    script = {0x00, 0x14};
    script.insert(script.end(), h160.begin(), h160.end());
  } else {
    script = {0x51, 0x20};
    const Hash& key = kind == kTaprootKey ? xonly : tweaked.Key;
    script.insert(script.end(), key.begin(), key.end());
  }

  SignedTx s;
  s.tx.Version = 2;
  for (size_t i = 0; i < n; ++i) {
    auto& in = s.tx.Inputs.emplace_back();
    // TxID repeats after 256 inputs because it is filled with i's low byte, but Index i keeps each
    // outpoint distinct.
    in.PreviousOutput.TxID.fill(static_cast<uint8_t>(i));
    in.PreviousOutput.Index = static_cast<uint32_t>(i);
    in.Sequence = 0xfffffffe;
    s.scripts.push_back(script);
    s.amounts.push_back(100000 + static_cast<int64_t>(i));
  }
  // Outputs total n*90000 + 5000, below the inputs' n*100000 and more: for n = 10, that is 905000
  // out of 1000045 in.
  s.tx.Outputs.push_back({static_cast<int64_t>(n) * 90000, Bytes(22, 0x11)});
  s.tx.Outputs.push_back({5000, Bytes(34, 0x22)});

  const PrecomputedTxData d(s.tx, s.scripts, s.amounts);
  const Bytes code = chain::P2PKHScript(h160);
  // The leaf version is ORed with the parity of the tweaked key's Y, followed by the internal key;
  // no branch hashes follow, because the leaf is alone in its tree.
  Bytes cb{static_cast<uint8_t>(crypto::kTapLeafVersion | tweaked.OddY)};
  cb.insert(cb.end(), internal.begin(), internal.end());
  for (size_t i = 0; i < n; ++i) {
    auto& w = s.tx.Inputs[i].Witness;
    if (kind == kWitnessV0) {
      Bytes sig = Must(crypto::Sign(priv, script::CalcSigHashWitnessV0(s.tx, i, code, s.amounts[i], d, kChain)));
      // Witness v0 signatures carry the hash type as a trailing byte; the taproot signatures below
      // are signed with hash type 0 and pushed without one.
      sig.push_back(script::sigHashAll);
      w = {sig, pub};
    } else if (kind == kTaprootKey) {
      auto sig = Must(crypto::SchnorrSign(priv, Must(script::CalcTaprootKeySpendSigHash(s.tx, i, d, 0, kChain))));
      w = {Bytes(sig.begin(), sig.end())};
    } else {
      auto sig = Must(crypto::SchnorrSign(priv, Must(script::CalcTapScriptSigHash(s.tx, i, d, 0, leafHash, kChain))));
      w = {Bytes(sig.begin(), sig.end()), leaf, cb};
    }
  }
  return s;
}

// Builds each (kind, n) once per process, outside any timed loop, for both benchmarks; std::map
// nodes do not move on insertion, so returned references stay valid.
const SignedTx& Cached(Kind kind, size_t n) {
  static std::map<std::pair<int, size_t>, SignedTx> cache;
  auto it = cache.find({kind, n});
  if (it == cache.end()) it = cache.emplace(std::make_pair(int(kind), n), Build(kind, n)).first;
  return it->second;
}

void VerifyAll(benchmark::State& state, bool shared) {
  const auto kind = static_cast<Kind>(state.range(0));
  const size_t n = static_cast<size_t>(state.range(1));
  const SignedTx& s = Cached(kind, n);
  for (auto _ : state) {
    if (shared) {
      // Rebuilt inside the timed loop, so its cost is counted once per transaction per iteration.
      const PrecomputedTxData d(s.tx, s.scripts, s.amounts);
      for (size_t i = 0; i < n; ++i) {
        util::Error e = script::ExecuteScript({}, s.scripts[i], s.tx, i, s.amounts[i], d, kChain);
        if (!e.ok()) state.SkipWithError(e.message().c_str());
      }
    } else {
      for (size_t i = 0; i < n; ++i) {
        util::Error e = script::ExecuteScript({}, s.scripts[i], s.tx, i, s.amounts[i], s.scripts, s.amounts, kChain);
        if (!e.ok()) state.SkipWithError(e.message().c_str());
      }
    }
  }
  state.SetLabel(kind == kWitnessV0 ? "p2wpkh" : kind == kTaprootKey ? "p2tr-key" : "p2tr-script");
  // An iteration-invariant rate of n, inverted, gives time per input: 10 ms per iteration at n =
  // 1000 reads as 10 us per input.
  state.counters["per_input"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
}

void BM_VerifyShared(benchmark::State& state) { VerifyAll(state, true); }
void BM_VerifyPerCall(benchmark::State& state) { VerifyAll(state, false); }

BENCHMARK(BM_VerifyShared)
    ->ArgsProduct({{kWitnessV0, kTaprootKey, kTaprootScript}, {10, 100, 1000}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyPerCall)->ArgsProduct({{kWitnessV0, kTaprootKey}, {10, 100, 1000}})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
