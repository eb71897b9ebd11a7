// Connects a generated testnet chain through block processing and compares
// the rate of validated inputs with the rate of bare libsecp256k1 ECDSA
// verifications measured in the same run.
//
//   bench_connect_blocks [blocks=300] [txs=200] [set-outputs]
//
// The chain: 100 blocks of coinbases only (their outputs mature), then
// `blocks` blocks of `txs` spending transactions each, over P2PKH, P2WPKH
// and P2TR outputs. Only the second part is timed. With `set-outputs`, the
// same run over a UTXO set of that many outputs is compared with one over
// a small set (see Run), and the peak resident memory is printed. Without
// it, the same blocks are first checked by validation alone (see
// ValidateOnly): the split of the CPU per input between validating a block
// and writing it.
//
// The generator's wallet has 64 keys, so after the first blocks every key
// the checks parse is in the verifying threads' key caches. On a chain that
// never reuses a key, each input also lifts its key to a point, which costs
// about a seventh of a verification more.
#include <secp256k1.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "chain/blockchain.h"
#include "chain/utxo_cache.h"
#include "chain/validation.h"
#include "chaingen/chaingen.h"
#include "crypto/hash.h"
#include "crypto/keys.h"
#include "crypto/secp_context.h"
#include "storage/disk_db.h"

namespace {

using namespace qvan;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Bare verifications (parsed key and signature, one call each), run in
// slices between the timed blocks so that the reference sees the same
// machine as the blocks do: a shared machine's speed drifts by a third
// within seconds.
class RawVerify {
 public:
  RawVerify() {
    util::Bytes priv(32, 7);
    msg_ = crypto::Sha256(priv);
    const auto pub = crypto::PubKeyFromPrivKey(priv);
    const auto der = crypto::Sign(priv, msg_);
    if (!pub.ok() || !der.ok() || !secp256k1_ec_pubkey_parse(ctx_, &pk_, pub->data(), pub->size()) ||
        !secp256k1_ecdsa_signature_parse_der(ctx_, &sig_, der->data(), der->size()))
      std::abort();
  }
  void Slice(int n) {
    int ok = 0;
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) ok += secp256k1_ecdsa_verify(ctx_, &sig_, msg_.data(), &pk_);
    secs_ += Seconds(start);
    if (ok != n) std::abort();
    runs_ += n;
  }
  double Rate() const { return static_cast<double>(runs_) / secs_; }

 private:
  const secp256k1_context* ctx_ = crypto::SecpContext();
  util::Hash msg_;
  secp256k1_pubkey pk_;
  secp256k1_ecdsa_signature sig_;
  int64_t runs_ = 0;
  double secs_ = 0;
};

double CPUSeconds() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The timed part of one run.
struct RunResult {
  double secs = 0, inputRate = 0, rawRate = 0, cores = 0;
  // CPU per input, counted in raw verifications.
  double CPUPerInput() const { return cores * rawRate / inputRate; }
};

// Runs `block(k)` for the `n` timed blocks in groups of 10 between slices
// of bare verifications; only the blocks and `groupEnd(last)`, which ends
// each group, are timed.
template <typename BlockFn, typename EndFn>
RunResult TimeGroups(size_t n, size_t inputs, BlockFn&& block, EndFn&& groupEnd) {
  RawVerify raw;
  double secs = 0, cpu = 0;
  for (size_t i = 0; i < n; i += 10) {
    raw.Slice(300);
    const double cpu0 = CPUSeconds();
    const auto start = Clock::now();
    for (size_t k = i; k < std::min(i + 10, n); ++k) block(k);
    groupEnd(i + 10 >= n);
    secs += Seconds(start);
    cpu += CPUSeconds() - cpu0;
  }
  return {secs, static_cast<double>(inputs) / secs, raw.Rate(), cpu / secs};
}

// The timed blocks' bodies and contents checked by validation alone, as
// connecting them checks them (the header checks, a small part, aside),
// with every output the chain creates put in an in-memory UTXO cache
// beforehand and nothing written: about what connecting would reach if
// writing a block (its indexes, filter, undo record and UTXO changes) cost
// nothing.
RunResult ValidateOnly(const std::vector<primitives::Block>& prefix, const std::vector<primitives::Block>& timed,
                       size_t inputs, const std::string& dir) {
  auto db = storage::OpenDiskDB(dir);
  if (!db.ok()) std::abort();
  RunResult result;
  {
    chain::UTXOCache cache(**db, size_t(1) << 30);
    for (const auto* blocks : {&prefix, &timed})
      for (const auto& b : *blocks)
        for (const auto& tx : b.Txs) {
          const util::Hash id = tx->TxID();
          for (uint32_t i = 0; i < tx->Outputs.size(); ++i) {
            const chain::UTXO u{id, i, tx->Outputs[i].Value, tx->Outputs[i].ScriptPubKey, b.Header.Height,
                                tx->IsCoinbase()};
            if (cache.Put(chain::utxoKey({id, i}), u.Serialize())) std::abort();
          }
        }
    const chain::UTXOSet set(cache);
    const chain::ChainParams params = chain::TestNetParams();
    result = TimeGroups(
        timed.size(), inputs,
        [&](size_t k) {
          std::vector<util::Hash> txids;
          std::vector<chain::spentUTXO> spent;
          if (chain::CheckBlockBody(timed[k], params, &txids) ||
              chain::ValidateBlockContents(timed[k], txids, set, params, &spent))
            std::abort();
        },
        [](bool) {});
  }
  std::printf("validation alone (nothing written): %.0f inputs/s (%.2f cores busy); inputs/s over raw: %.2f\n",
              result.inputRate, result.cores, result.inputRate / result.rawRate);
  return result;
}

// Generates and connects the chain. With `setOutputs` > 0 the 100 blocks
// of the first part pay that many outputs in all from their coinbases, the
// UTXO cache is written to the store after them and the store compacted
// (as on a node that has synced far: its engine compacted the set while it
// grew, rather than in one go beside the timed blocks), and the timed
// blocks spend outputs picked at random over the whole set.
RunResult Run(size_t blocks, size_t txs, size_t setOutputs) {
  constexpr size_t kMaturity = 100;
  const bool large = setOutputs > 0;
  auto start = Clock::now();
  chaingen::ChainGen gen(chain::TestNetParams(), {.seed = 1,
                                                  .keys = 64,
                                                  .txs = txs,
                                                  .coinbaseOutputs = txs + txs / 2,
                                                  .randomSpends = large});
  std::vector<primitives::Block> prefix =
      gen.Extend(gen.Genesis().Header.Hash(), kMaturity,
                 {.txs = 0, .coinbaseOutputs = large ? (setOutputs + kMaturity - 1) / kMaturity : 0});
  std::vector<primitives::Block> timed = gen.Extend(prefix.back().Header.Hash(), blocks);
  size_t inputs = 0, minTxs = SIZE_MAX, setSize = 0;
  for (const auto& b : prefix)
    for (const auto& tx : b.Txs) setSize += tx->Outputs.size();
  for (const auto& b : timed) {
    minTxs = std::min(minTxs, b.Txs.size() - 1);
    for (size_t t = 1; t < b.Txs.size(); ++t) inputs += b.Txs[t]->Inputs.size();
  }
  std::printf("generated %zu + %zu blocks (at least %zu spending transactions each; %zu outputs before the timed "
              "blocks) in %.1f s\n",
              prefix.size(), timed.size(), minTxs, setSize, Seconds(start));

  char tmpl[] = "/tmp/bench_connect_XXXXXX";
  if (!mkdtemp(tmpl)) std::abort();
  const std::string dir = tmpl;
  std::optional<RunResult> checkedAlone;
  if (!large) checkedAlone = ValidateOnly(prefix, timed, inputs, dir + "/alone");
  RunResult result;
  {
    auto db = storage::OpenDiskDB(dir + "/chain");
    if (!db.ok()) std::abort();
    auto bc = chain::NewBlockchain(std::make_shared<chain::ChainParams>(chain::TestNetParams()), **db);
    if (!bc.ok()) std::abort();
    for (auto& b : prefix) {
      if (util::Error e = (*bc)->ProcessBlock(b)) std::abort();
      b = {};  // only the generator's wallet and the node keep the set
    }
    if (large && ((*bc)->Flush() || (*db)->Compact())) std::abort();

    // The UTXO cache keeps its changes between groups, as it does while a
    // node syncs, and its flush at the end is timed with the last group.
    // Nothing runs beside the next slice.
    result = TimeGroups(
        timed.size(), inputs,
        [&](size_t k) {
          if (util::Error e = (*bc)->ProcessBlock(timed[k])) {
            std::fprintf(stderr, "block %zu: %s\n", k, e.message().c_str());
            std::exit(1);
          }
        },
        [&](bool last) {
          if (last ? (*bc)->Flush() : (*bc)->WaitForStore()) std::abort();
        });
    std::printf("connected %zu blocks, %zu inputs in %.2f s: %.1f blocks/s, %.0f inputs/s (%.2f cores busy)\n",
                timed.size(), inputs, result.secs, static_cast<double>(timed.size()) / result.secs, result.inputRate,
                result.cores);
    std::printf("raw libsecp256k1 ECDSA verifications: %.0f /s; inputs/s over raw: %.2f\n", result.rawRate,
                result.inputRate / result.rawRate);
    if (checkedAlone)
      std::printf("CPU per input, in raw verifications: %.2f validating alone, %.2f connecting\n",
                  checkedAlone->CPUPerInput(), result.CPUPerInput());
  }
  std::filesystem::remove_all(dir);
  return result;
}

double PeakRSSMiB() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t blocks = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 300;
  const size_t txs = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 200;
  const size_t setOutputs = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 0;
  if (setOutputs == 0) {
    Run(blocks, txs, 0);
    return 0;
  }
  // The same blocks over a small and over a large UTXO set, each spending
  // at random over its set and reading it from the store.
  std::printf("small set:\n");
  const RunResult small = Run(blocks, txs, (txs + txs / 2) * 100);
  const double smallRSS = PeakRSSMiB();
  std::printf("large set:\n");
  const RunResult big = Run(blocks, txs, setOutputs);
  std::printf("peak resident memory: %.0f MiB after the small set, %.0f MiB after the large set\n", smallRSS,
              PeakRSSMiB());
  std::printf("inputs/s over raw, large set / small set: %.2f\n",
              (big.inputRate / big.rawRate) / (small.inputRate / small.rawRate));
  return 0;
}
