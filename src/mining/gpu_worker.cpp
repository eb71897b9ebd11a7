// The GPU worker of the CpuMiner: builds templates like a mining thread and
// hands the nonce search to the GPU mining library in batches of 2^24
// nonces; every reported hit is checked with the node's own hash before it
// is submitted.
#include <algorithm>
#include <chrono>

#include "consensus/pow.h"
#include "mining/cpu_miner.h"
#include "util/log.h"

namespace qvan::mining {

using namespace std::chrono_literals;
using util::Hex;
using util::Logf;

namespace {

constexpr uint64_t gpuBatchSize = 16777216;  // 2^24 nonces per library call
constexpr uint64_t kGpuFirstExtraNonce = uint64_t{1} << 32;

// The target of `bits` as 32 big-endian bytes; all zeros for a negative
// target (no hash meets it), all 0xff when it does not fit.
std::array<uint8_t, 32> targetBytes(uint32_t bits) {
  std::array<uint8_t, 32> out{};
  const consensus::BigInt target = consensus::CompactToBig(bits);
  if (target <= 0) return out;
  if (mpz_sizeinbase(target.get_mpz_t(), 2) > 256) {
    out.fill(0xff);
    return out;
  }
  size_t count = 0;
  uint8_t buf[32];
  mpz_export(buf, &count, 1, 1, 1, 0, target.get_mpz_t());
  std::copy(buf, buf + count, out.end() - static_cast<ptrdiff_t>(count));
  return out;
}

// The state of a hit the library reported and the CPU refused.
void dumpBadHit(const std::array<uint8_t, 32>& target, const primitives::BlockHeader& header) {
  const util::Hash hash = header.Hash();
  Logf("[miner/gpu] header:  {}", Hex(header.Serialize()));
  Logf("[miner/gpu] target:  {}", Hex(target));
  Logf("[miner/gpu] cpu hash:{}", Hex(hash));
  Logf("[miner/gpu] hash>=target: {}", std::lexicographical_compare(target.begin(), target.end(), hash.begin(),
                                                                      hash.end()));
}

}  // namespace

void CpuMiner::gpuLoop(Run& run) {
  Logf("[miner/gpu] initializing CUDA device...");
  GpuLibrary lib = gpuLibrary_;
  if (lib.Init == nullptr) {
    auto loaded = LoadGpuLibrary(GpuLibraryPath(gpuLibraryPath_));
    if (!loaded.ok()) {
      Logf("[miner/gpu] {}", loaded.error());
      Logf("[miner/gpu] init failed (rc={}) \u2014 falling back to CPU-only", -1);
      return;
    }
    lib = std::move(*loaded);
  }
  if (int rc = lib.Init(); rc != 0) {
    Logf("[miner/gpu] init failed (rc={}) \u2014 falling back to CPU-only", rc);
    return;
  }
  Logf("[miner/gpu] worker running");
  struct Stopped {
    const GpuLibrary& lib;
    ~Stopped() {
      Logf("[miner/gpu] worker stopped");
      lib.Shutdown();
    }
  } stopped{lib};

  auto script = CoinbaseScriptFor(coinbaseKey_);
  if (!script.ok()) {
    Logf("[miner/gpu] derive public key: {}", script.error());
    return;
  }
  uint64_t extraNonce = kGpuFirstExtraNonce;
  while (!run.stop.load()) {
    auto built = NewBlockTemplate(&bc_, pool_, *script, extraNonce, templateOptions(run));
    if (!built.ok()) {
      if (run.stop.load()) return;
      Logf("[miner/gpu] build template: {}", built.error());
      if (!run.bg.WaitFor(1s)) return;
      continue;
    }
    templatesBuilt_.fetch_add(1);
    gpuMineTemplate(run, lib, **built);
    ++extraNonce;
  }
}

bool CpuMiner::gpuMineTemplate(Run& run, const GpuLibrary& lib, BlockTemplate& tmpl) {
  primitives::BlockHeader& header = tmpl.Header;
  const auto headerBytes = header.Serialize();
  if (headerBytes.size() != primitives::kBlockHeaderSize) {
    Logf("[miner/gpu] unexpected header size {}", headerBytes.size());
    return false;
  }
  const std::array<uint8_t, 32> target = targetBytes(header.Bits);
  for (uint64_t start = 0; !run.stop.load();) {
    // A template on an old tip can only give a stale block: drop it.
    if (bc_.BestHash() != header.PreviousHash) return false;
    uint64_t foundNonce = 0;
    int foundFlag = 0;
    const int rc = lib.Mine(headerBytes.data(), target.data(), start, gpuBatchSize, &foundNonce, &foundFlag);
    if (rc != 0) {
      Logf("[miner/gpu] kernel error rc={}", rc);
      return false;
    }
    totalHashes_.fetch_add(static_cast<int64_t>(gpuBatchSize));
    if (foundFlag == 0) {
      start += gpuBatchSize;
      if (start == 0) return false;  // the whole nonce space is done
      continue;
    }
    header.Nonce = foundNonce;
    const util::Hash hash = header.Hash();
    if (!consensus::HashMeetsDifficulty(header.Bits, hash)) {
      Logf("[miner/gpu] BUG: kernel reported hit at nonce={} but CPU says no \u2014 dumping state", foundNonce);
      dumpBadHit(target, header);
      return false;
    }
    Logf("[miner/gpu] found block height={} hash={} nonce={}", header.Height, Hex(hash), foundNonce);
    if (Error err = submitBlock(tmpl.ToBlock())) {
      Logf("[miner/gpu] ProcessBlock failed: {}", err);
      return false;
    }
    Logf("[miner/gpu] block {} accepted at height {}", Hex(hash), header.Height);
    return true;
  }
  return false;
}

}  // namespace qvan::mining
