// Seed peers (kept connected for the whole run) and the wait for the
// initial sync before mining.
#include <algorithm>
#include <set>

#include "network/peer_server.h"
#include "util/log.h"

namespace qvan::network {

using Clock = std::chrono::steady_clock;
using util::Logf;

namespace {

// Strips the same whitespace set from both ends, so " a:1 \n" becomes "a:1"; an input made only of
// whitespace gives "".
std::string trim(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// A delay as duration text: "500ms", "5s", "1m0s".
std::string durationText(std::chrono::milliseconds d) {
  // Whole seconds print in seconds, and as minutes from 60 s up: 90000 ms gives "1m30s", 5000 ms
  // gives "5s", and 1500 ms, not a whole second, gives "1500ms".
  auto ms = d.count();
  if (ms % 1000 != 0) return fmt::format("{}ms", ms);
  auto s = ms / 1000;
  if (s >= 60) return fmt::format("{}m{}s", s / 60, s % 60);
  return fmt::format("{}s", s);
}

}  // namespace

// Duplicates are dropped after trimming, so " x" and "x" share one task. Each remaining seed gets
// its own background loop, which is why the call returns without waiting for any dial.
void PeerServer::ConnectSeeds(const std::vector<std::string>& seeds) {
  std::set<std::string> seen;
  for (const std::string& raw : seeds) {
    std::string seed = trim(raw);
    if (seed.empty() || !seen.insert(seed).second) continue;
    if (isSelfAddr(seed)) {
      Logf("[p2p] skipping self-seed {}", seed);
      continue;
    }
    bg_.Go([this, seed] { seedReconnectLoop(seed); });
  }
}

// Checks the table under the literal address first. If that misses, it checks the peer this seed's
// task opened, held weakly, so a seed written as a host name still counts while that peer lives;
// an expired or quitting peer counts as disconnected.
bool PeerServer::seedConnected(const std::string& seed) const {
  if (hasPeer(seed)) return true;
  std::shared_ptr<Peer> peer;
  {
    util::MutexLock lock(seedMu_);
    auto it = seedPeers_.find(seed);
    if (it != seedPeers_.end()) peer = it->second.lock();
  }
  return peer && !peer->Quitting();
}

// The outer loop checks again every seedRecheck while connected. The inner loop dials with a delay
// that starts at seedFirstRetry and doubles up to seedMaxRetry; with the defaults that is 5, 10,
// 20, 40, 60, 60 s. The delay starts again from seedFirstRetry after every connection. A false
// return from WaitFor ends the task.
void PeerServer::seedReconnectLoop(const std::string& address) {
  for (;;) {
    auto delay = timing_.seedFirstRetry;
    if (seedConnected(address)) {
      if (!bg_.WaitFor(timing_.seedRecheck)) return;
      continue;
    }
    for (;;) {
      auto peer = connectPeer(address);
      if (peer.ok()) {
        util::MutexLock lock(seedMu_);
        // Recorded so that seedConnected recognises this peer even when the table keys it under a
        // different address.
        seedPeers_[address] = *peer;
        break;
      }
      if (quit_.load()) return;
      Logf("[p2p] seed {} dial failed: {} (retry in {})", address, peer.error(), durationText(delay));
      if (!bg_.WaitFor(delay)) return;
      delay = std::min(delay * 2, timing_.seedMaxRetry);
      // Stops dialling when the seed became connected during the wait by some other route.
      if (seedConnected(address)) break;
    }
  }
}

// Needs at least one peer to succeed. lastLine starts one interval back so that the first
// "catching up" line prints at once. The "waiting for peers" line appears only after 15 s with no
// peers. Each wait is capped at the time left: with 2.5 s left it waits 1 s, 1 s and then 0.5 s,
// and the check after the wait returns ErrDeadlineExceeded.
Error PeerServer::WaitForInitialSync(Clock::time_point deadline) {
  constexpr auto kLineEvery = std::chrono::seconds(10);
  constexpr auto kQuietPeriod = std::chrono::seconds(15);
  constexpr auto kPoll = std::chrono::seconds(1);
  const auto start = Clock::now();
  auto lastLine = start - kLineEvery;
  for (;;) {
    const auto now = Clock::now();
    const auto ours = static_cast<int64_t>(bc_.BestHeight());
    const BestPeer best = BestPeerHeight();
    if (best.peers > 0) {
      if (ours >= best.height) {
        Logf("[sync] initial sync complete: height={} peers={}", ours, best.peers);
        return {};
      }
      if (now - lastLine >= kLineEvery) {
        Logf("[sync] catching up: our={} best-peer={} peers={}", ours, best.height, best.peers);
        lastLine = now;
      }
    } else if (now - start >= kQuietPeriod && now - lastLine >= kLineEvery) {
      Logf("[sync] waiting for peers before mining (our height={})", ours);
      lastLine = now;
    }
    if (now >= deadline) return ErrDeadlineExceeded;
    if (quit_.load()) return ErrServerStopped;
    auto wait = std::min<Clock::duration>(kPoll, deadline - now);
    if (!bg_.WaitFor(wait)) return ErrServerStopped;
    if (Clock::now() >= deadline) return ErrDeadlineExceeded;
  }
}

}  // namespace qvan::network
