// Cost of one tapscript execution per byte of script and initial stack,
// for scripts that repeat work on large items next to an ordinary
// signature spend. The per_byte counter (time per byte) is the figure to
// compare: the repeating scripts should cost no more per byte than the
// ordinary spend, whatever they repeat.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "chain/params.h"
#include "crypto/hash.h"
#include "crypto/keys.h"
#include "script/sighash.h"
#include "script/tapscript.h"

namespace {

using namespace qvan;
using util::Bytes;
using util::Hash;

const uint32_t kChain = chain::MainNetParams().Net;

struct Case {
  const char* name;
  Bytes script;
  std::vector<Bytes> stack;
};

// Places n copies of unit back to back: Repeat({0x76, 0xa8, 0x75}, 100000) is a 300000-byte
// script.
Bytes Repeat(const Bytes& unit, size_t n) {
  Bytes out;
  out.reserve(unit.size() * n);
  for (size_t i = 0; i < n; ++i) out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The spending transaction: one input, one output.
primitives::Transaction SpendingTx() {
  primitives::Transaction tx;
  tx.Version = 2;
  auto& in = tx.Inputs.emplace_back();
  in.PreviousOutput.TxID.fill(0x11);
  in.Sequence = 0xfffffffe;
  tx.Outputs.push_back({90000, Bytes(34, 0x22)});
  return tx;
}

// Signing in MakeCases and the context in BM_TapScript both use this transaction, spent output and
// kLeafHash, so the ordinary case's signature matches its digest.
const primitives::Transaction kTx = SpendingTx();
const std::vector<Bytes> kScripts{Bytes(34, 0x51)};
const std::vector<int64_t> kAmounts{100000};
// A fixed fill, not the hash of any case's script; signing and execution both take it from here.
const Hash kLeafHash = [] {
  Hash h;
  h.fill(0x77);
  return h;
}();

std::vector<Case> MakeCases() {
  const Bytes priv(32, 0x42);
  const auto xonly = crypto::XOnlyPubKeyFromPrivKey(priv);
  const script::PrecomputedTxData d(kTx, kScripts, kAmounts);
  const auto digest = script::CalcTapScriptSigHash(kTx, 0, d, 0, kLeafHash, kChain);
  if (!xonly.ok() || !digest.ok()) std::abort();
  const auto sig = crypto::SchnorrSign(priv, *digest);
  if (!sig.ok()) std::abort();

  // The 1 MiB initial stack item of the four repeating cases.
  const Bytes mega(1 << 20, 0x01);
  std::vector<Case> cases;
  cases.push_back({"ordinary <key> OP_CHECKSIG", Cat({{0x20}, Bytes(xonly->begin(), xonly->end()), {0xac}}),
                   {Bytes(sig->begin(), sig->end())}});
  cases.push_back({"1 MB item, 100000 x OP_DUP OP_SHA256 OP_DROP", Repeat({0x76, 0xa8, 0x75}, 100000), {mega}});
  // A 2,000,000-byte script over the 1 MiB item, 3,048,576 bytes in all.
  cases.push_back({"1000000 x OP_DUP, 1000000 x OP_DROP", Cat({Bytes(1000000, 0x76), Bytes(1000000, 0x75)}), {mega}});
  cases.push_back({"1 MB item, 100000 x OP_DUP OP_VERIFY", Repeat({0x76, 0x69}, 100000), {mega}});
  cases.push_back({"1 MB item, 100000 x OP_SHA256", Bytes(100000, 0xa8), {mega}});
  return cases;
}

const std::vector<Case>& Cases() {
  // Built once on first use; state.range(0) indexes into it.
  static const std::vector<Case> cases = MakeCases();
  return cases;
}

void BM_TapScript(benchmark::State& state) {
  const Case& c = Cases()[static_cast<size_t>(state.range(0))];
  // Script size plus every initial stack item, for example 300000 + 1048576 = 1348576 for the
  // OP_DUP OP_SHA256 OP_DROP case.
  size_t bytes = c.script.size();
  for (const Bytes& item : c.stack) bytes += item.size();
  const script::PrecomputedTxData d(kTx, kScripts, kAmounts);
  const primitives::Witness stack(c.stack);
  for (auto _ : state) {
    // A fresh context each iteration, so nothing from one execution carries into the next.
    script::TapScriptContext ctx(kTx, 0, d, kLeafHash, kChain);
    util::Error e = script::executeTapScript(c.script, stack, ctx);
    if (!e.ok()) state.SkipWithError(e.message().c_str());
  }
  state.SetLabel(c.name);
  state.counters["bytes"] = static_cast<double>(bytes);
  // Time per byte: elapsed time divided by iterations times bytes.
  state.counters["per_byte"] = benchmark::Counter(
      static_cast<double>(bytes), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Indices 0 to 4, one per case; the range must match the five cases MakeCases pushes.
BENCHMARK(BM_TapScript)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
