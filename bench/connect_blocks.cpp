// Connects a generated testnet chain through block processing and compares
// the rate of validated inputs with the rate of bare libsecp256k1 ECDSA
// verifications measured in the same run.
//
//   bench_connect_blocks [blocks=300] [txs=200]
//
// The chain: 100 blocks of coinbases only (their outputs mature), then
// `blocks` blocks of `txs` spending transactions each, over P2PKH, P2WPKH
// and P2TR outputs. Only the second part is timed.
#include <secp256k1.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "chain/blockchain.h"
#include "chaingen/chaingen.h"
#include "crypto/hash.h"
#include "crypto/keys.h"
#include "crypto/secp_context.h"
#include "storage/disk_db.h"

namespace {

using namespace qvan;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Bare verifications per second: parsed key and signature, one call each.
double RawVerifyRate() {
  const secp256k1_context* ctx = crypto::SecpContext();
  util::Bytes priv(32, 7);
  const util::Hash msg = crypto::Sha256(priv);
  const auto pub = crypto::PubKeyFromPrivKey(priv);
  const auto der = crypto::Sign(priv, msg);
  secp256k1_pubkey pk;
  secp256k1_ecdsa_signature sig;
  if (!pub.ok() || !der.ok() || !secp256k1_ec_pubkey_parse(ctx, &pk, pub->data(), pub->size()) ||
      !secp256k1_ecdsa_signature_parse_der(ctx, &sig, der->data(), der->size()))
    std::abort();
  constexpr int kRuns = 50000;
  int ok = 0;
  const auto start = Clock::now();
  for (int i = 0; i < kRuns; ++i) ok += secp256k1_ecdsa_verify(ctx, &sig, msg.data(), &pk);
  const double rate = kRuns / Seconds(start);
  if (ok != kRuns) std::abort();
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t blocks = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 300;
  const size_t txs = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 200;
  constexpr size_t kMaturity = 100;

  auto start = Clock::now();
  chaingen::ChainGen gen(chain::TestNetParams(), {.seed = 1, .keys = 64, .txs = txs, .coinbaseOutputs = txs + txs / 2});
  std::vector<primitives::Block> prefix = gen.Extend(gen.Genesis().Header.Hash(), kMaturity, {.txs = 0});
  std::vector<primitives::Block> timed = gen.Extend(prefix.back().Header.Hash(), blocks);
  size_t inputs = 0, minTxs = SIZE_MAX;
  for (const auto& b : timed) {
    minTxs = std::min(minTxs, b.Txs.size() - 1);
    for (size_t t = 1; t < b.Txs.size(); ++t) inputs += b.Txs[t]->Inputs.size();
  }
  std::printf("generated %zu + %zu blocks (at least %zu spending transactions each) in %.1f s\n", prefix.size(),
              timed.size(), minTxs, Seconds(start));

  char tmpl[] = "/tmp/bench_connect_XXXXXX";
  if (!mkdtemp(tmpl)) std::abort();
  const std::string dir = tmpl;
  {
    auto db = storage::OpenDiskDB(dir);
    if (!db.ok()) std::abort();
    auto bc = chain::NewBlockchain(std::make_shared<chain::ChainParams>(chain::TestNetParams()), **db);
    if (!bc.ok()) std::abort();
    for (const auto& b : prefix)
      if (util::Error e = (*bc)->ProcessBlock(b)) std::abort();

    const double rawBefore = RawVerifyRate();
    start = Clock::now();
    for (const auto& b : timed)
      if (util::Error e = (*bc)->ProcessBlock(b)) {
        std::fprintf(stderr, "block %llu: %s\n", static_cast<unsigned long long>(b.Header.Height), e.message().c_str());
        return 1;
      }
    const double secs = Seconds(start);
    // The machine's speed drifts: the faster of two measurements, one on
    // each side of the timed part, is the reference.
    const double raw = std::max(rawBefore, RawVerifyRate());
    const double inputRate = static_cast<double>(inputs) / secs;
    std::printf("connected %zu blocks, %zu inputs in %.2f s: %.1f blocks/s, %.0f inputs/s\n", timed.size(), inputs,
                secs, static_cast<double>(timed.size()) / secs, inputRate);
    std::printf("raw libsecp256k1 ECDSA verifications: %.0f /s; inputs/s over raw: %.2f\n", raw, inputRate / raw);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
