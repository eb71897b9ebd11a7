// Signature verification and proof-of-work hashing throughput: ECDSA and
// BIP-340 Schnorr verifications per second, and header hashes per second of
// the plain QVANHash path (full 96-byte encoding and two SHA3-256 passes per
// nonce, as MineBlock does).
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "consensus/pow.h"
#include "crypto/hash.h"
#include "crypto/keys.h"

namespace {

using namespace qvan;

// Both verify benchmarks read one key's compressed public key and x-only key, a message hash, and
// an ECDSA and a Schnorr signature over that hash.
struct Signed {
  util::Bytes pubKey;
  util::Hash xOnly{};
  util::Hash msg{};
  util::Bytes ecdsa;
  std::array<uint8_t, 64> schnorr{};
};

const Signed& fixture() {
  // The lambda runs once, on the first call of fixture; every later benchmark reuses its key and
  // signatures, so generating and signing stay outside the timed loops.
  static const Signed s = [] {
    Signed out;
    auto kp = crypto::GenerateKeyPair();
    if (!kp.ok()) std::abort();
    out.pubKey = kp->PubKey;
    out.xOnly = *crypto::XOnlyPubKeyFromPrivKey(kp->PrivKey);
    out.msg = crypto::Sha256(util::ToBytes("bench message"));
    out.ecdsa = *crypto::Sign(kp->PrivKey, out.msg);
    out.schnorr = *crypto::SchnorrSign(kp->PrivKey, out.msg);
    return out;
  }();
  return s;
}

void BM_EcdsaVerify(benchmark::State& state) {
  const Signed& s = fixture();
  for (auto _ : state) {
    bool ok = crypto::Verify(s.pubKey, s.msg, s.ecdsa);
    // A failed check marks the benchmark as errored, so no rate is reported for verifications that
    // fail.
    if (!ok) state.SkipWithError("verification failed");
    benchmark::DoNotOptimize(ok);
  }
  // kIsRate divides the iteration count by elapsed seconds, giving verifications per second.
  state.counters["verifies/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EcdsaVerify);

void BM_SchnorrVerify(benchmark::State& state) {
  const Signed& s = fixture();
  for (auto _ : state) {
    bool ok = crypto::SchnorrVerify(s.xOnly, s.msg, s.schnorr);
    if (!ok) state.SkipWithError("verification failed");
    benchmark::DoNotOptimize(ok);
  }
  state.counters["verifies/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SchnorrVerify);

void BM_QVANHash(benchmark::State& state) {
  primitives::BlockHeader h;
  h.Version = 1;
  h.Timestamp = 1745452800;
  h.Bits = 0x1d00ffff;
  h.Height = 1000;
  for (auto _ : state) {
    // Only the nonce changes between iterations, so each hash is over a new header, as when
    // scanning nonces.
    ++h.Nonce;
    util::Hash out = consensus::QVANHash(h);
    benchmark::DoNotOptimize(out);
  }
  // The result is hashes per second, with one hash for each iteration.
  state.counters["hashes/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_QVANHash);

}  // namespace

BENCHMARK_MAIN();
