// The "[sync]" progress line of a long block download: while our chain is
// more than kSyncLineLag blocks behind the best peer, at most one line per
// interval with our height, the best peer's height, the blocks per second
// connected since the previous line and the time left at that rate:
//
//   [sync] height=1200 best-peer=5000 rate=120.0 blocks/s eta=31s
//
// The clock and the interval are injectable so the line can be tested
// without waiting. Not thread-safe: the message handler calls it from its
// one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace qvan::network {

// The line appears while we are more than this many blocks behind.
constexpr int64_t kSyncLineLag = 6;
constexpr std::chrono::seconds kSyncLineEvery{10};

// A duration in whole seconds as "7s", "4m5s" or "1h2m3s"; "unknown" for a
// negative or absurdly large value.
std::string etaText(double seconds);

class SyncProgress {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFn = std::function<Clock::time_point()>;

  explicit SyncProgress(NowFn now = Clock::now, Clock::duration every = kSyncLineEvery);

  // Records that our chain has reached `height` while the best peer
  // announced `bestPeer`. Returns the line to log when one is due: the
  // first comes one interval after we fell behind (so it has a rate to
  // show), then at most one per interval. Catching up to within
  // kSyncLineLag ends the measuring window; falling behind again starts a
  // new one.
  std::optional<std::string> Note(uint64_t height, int64_t bestPeer);

 private:
  NowFn now_;
  Clock::duration every_;
  bool behind_ = false;
  Clock::time_point windowStart_{};
  uint64_t windowHeight_ = 0;
};

}  // namespace qvan::network
