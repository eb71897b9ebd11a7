// Required bits on the chain: the difficulty rules applied to the headers
// of the header index.
#include <algorithm>
#include <ctime>

#include "chain/blockchain.h"
#include "consensus/pow.h"

namespace qvan::chain {

using primitives::BlockHeader;

namespace {

// One header more than consensus::LWMAWindow is fetched, ending at the new block's parent.
constexpr int kLWMAHeaders = consensus::LWMAWindow + 1;

}  // namespace

// Follows PreviousHash links through index_ from endHeader back toward genesis and keeps at most
// `count` headers, then returns them oldest first. Near genesis it returns fewer: an endHeader at
// height 3 with count 11 gives heights 0 to 3, which is also what the reserve computes. A null
// endHeader or a count of zero or less gives an empty window. A parent missing from the index is
// an error.
Result<std::vector<BlockHeader>> Blockchain::fetchPrevHeaderWindow(const BlockHeader* endHeader, int count) const {
  std::vector<BlockHeader> out;
  if (!endHeader || count <= 0) return out;
  out.reserve(static_cast<size_t>(std::min<uint64_t>(count, endHeader->Height + 1)));
  out.push_back(*endHeader);
  // The parent of the last collected header is looked up even when the
  // window is full, as the walk always has.
  for (const BlockHeader* cur = endHeader; cur->Height > 0;) {
    const HeaderEntry* parent = index_.Find(cur->PreviousHash);
    if (!parent) return util::Wrapf(HeaderNotFound(cur->PreviousHash), "walk prev from height {}", cur->Height);
    if (out.size() == static_cast<size_t>(count)) break;
    out.push_back(parent->header);
    cur = &parent->header;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// Picks the first rule that applies. Height 0 takes the genesis bits. With no retargeting, or a
// height up to the window size, the block takes the limit. The minimum-difficulty rule needs a
// timestamp strictly more than two block times after the parent: with BlockTime 60 and the parent
// at 1000, 1121 takes the limit and 1120 does not.
Result<uint32_t> Blockchain::calcExpectedBits(uint64_t height, const BlockHeader* prevHeader,
                                              int64_t blockTimestamp) const {
  const ChainParams& p = *params_;
  if (height == 0) return p.GenesisBits;
  if (p.PowNoRetargeting || height <= static_cast<uint64_t>(consensus::LWMAWindow)) return p.PowLimitBits;
  if (p.AllowMinDifficultyBlocks && prevHeader && blockTimestamp > prevHeader->Timestamp + 2 * p.BlockTime)
    return p.PowLimitBits;
  auto window = fetchPrevHeaderWindow(prevHeader, kLWMAHeaders);
  if (!window.ok()) return util::Wrapf(window.error(), "fetch lwma window at height {}", height);
  return consensus::NextRequiredBitsLWMA(*window, p.BlockTime, p.PowLimitBits);
}

// Bits for a block on top of the tip, with the wall clock standing in for its timestamp. height_ <
// LWMAWindow is the same test as calcExpectedBits' next height <= LWMAWindow.
Result<uint32_t> Blockchain::CalcNextBits() const {
  util::ReaderLock lock(mu_);
  const ChainParams& p = *params_;
  if (p.PowNoRetargeting) return p.PowLimitBits;
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  if (p.AllowMinDifficultyBlocks && tip_.Timestamp + 2 * p.BlockTime < now) return p.PowLimitBits;
  if (height_ < static_cast<uint64_t>(consensus::LWMAWindow)) return p.PowLimitBits;
  auto window = fetchPrevHeaderWindow(&tip_, kLWMAHeaders);
  if (!window.ok()) return util::Wrapf(window.error(), "fetch lwma window");
  return consensus::NextRequiredBitsLWMA(*window, p.BlockTime, p.PowLimitBits);
}

}  // namespace qvan::chain
