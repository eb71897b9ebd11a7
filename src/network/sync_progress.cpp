/*
 * Formats remaining time and decides when the "[sync]" line is due. Note keeps a measuring window
 * (start time and height) that opens when we fall more than kSyncLineLag behind, and resets at
 * each emitted line.
 */
#include "network/sync_progress.h"

#include <fmt/format.h>

namespace qvan::network {

std::string etaText(double seconds) {
  // NaN fails the comparison and so gives "unknown". Rounding to the nearest second turns 3725.4
  // into "1h2m5s".
  if (!(seconds >= 0) || seconds > 1e9) return "unknown";
  auto s = static_cast<uint64_t>(seconds + 0.5);
  if (s >= 3600) return fmt::format("{}h{}m{}s", s / 3600, s % 3600 / 60, s % 60);
  if (s >= 60) return fmt::format("{}m{}s", s / 60, s % 60);
  return fmt::format("{}s", s);
}

SyncProgress::SyncProgress(NowFn now, Clock::duration every) : now_(std::move(now)), every_(every) {}

std::optional<std::string> SyncProgress::Note(uint64_t height, int64_t bestPeer) {
  // Clamps heights above INT64_MAX so the signed comparison with bestPeer cannot overflow.
  const int64_t ours = height > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(height);
  if (bestPeer <= ours || bestPeer - ours <= kSyncLineLag) {
    behind_ = false;
    return std::nullopt;
  }
  const Clock::time_point now = now_();
  // The first call while behind only opens the window, because there is no rate yet.
  if (!behind_) {
    behind_ = true;
    windowStart_ = now;
    windowHeight_ = height;
    return std::nullopt;
  }
  if (now - windowStart_ < every_) return std::nullopt;
  const double secs = std::chrono::duration<double>(now - windowStart_).count();
  // Example: over 10 s the height goes from 1000 to 2200, giving 120 blocks/s; with 2800 blocks
  // left the eta is 23.3 s, shown as "23s". If the height has not grown, the rate is 0 and the eta
  // is "unknown".
  const double rate = height > windowHeight_ ? static_cast<double>(height - windowHeight_) / secs : 0;
  const double left = static_cast<double>(bestPeer - ours);
  std::string line = fmt::format("[sync] height={} best-peer={} rate={:.1f} blocks/s eta={}", height, bestPeer, rate,
                                 rate > 0 ? etaText(left / rate) : std::string("unknown"));
  windowStart_ = now;
  windowHeight_ = height;
  return line;
}

}  // namespace qvan::network
