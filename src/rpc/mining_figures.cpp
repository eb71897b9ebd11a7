/*
 * Estimates the network hash rate by summing the proof-of-work claimed by a window of main-chain
 * headers and dividing it by the seconds that window spans.
 */
#include "rpc/mining_figures.h"

#include <algorithm>

#include "consensus/pow.h"
#include "rpc/tx_json.h"

namespace qvan::rpc {

double computeNetworkHashps(const chain::Blockchain& bc, int64_t blocks) {
  const uint64_t tip = bc.BestHeight();
  if (tip == 0) return 0;
  if (blocks <= 0) blocks = 120;
  // The window is floored at height 0, so tip 50 with 120 blocks starts at 0; the loop below sums
  // work from start + 1, so the start header only fixes the time.
  const uint64_t start = tip - std::min<uint64_t>(tip, static_cast<uint64_t>(blocks));
  auto headerAt = [&bc](uint64_t height) -> util::Result<primitives::BlockHeader> {
    auto hash = bc.GetBlockHashAtHeight(height);
    if (!hash.ok()) return hash.error();
    return bc.GetBlockHeader(*hash);
  };
  auto first = headerAt(start);
  auto last = headerAt(tip);
  if (!first.ok() || !last.ok()) return 0;
  const int64_t span = last->Timestamp - first->Timestamp;
  if (span <= 0) return 0;
  mpz_class work = 0;
  for (uint64_t h = start + 1; h <= tip; ++h) {
    auto header = headerAt(h);
    if (!header.ok()) continue;
    work += consensus::compactWork(header->Bits);  // 0 for a target of 0 or less
  }
  return BigToDouble(work) / static_cast<double>(span);
}

}  // namespace qvan::rpc
