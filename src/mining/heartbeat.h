// The heartbeat reporter: posts the miner's identity, hash rate, status and
// heights as one JSON object to an explorer's HTTP(S) endpoint, right after
// Start and then every Interval, until Stop.
//
// The body is written by util::WriteJSON (members sorted, < > & escaped, no
// trailing line feed):
//   "address"          always
//   "best_peer_height" when the source exists and gives more than 0
//   "hashrate"         always
//   "height"           when the source exists
//   "pubkey"           always
//   "status"           when the source exists and gives non-empty text
//   "worker_id"        always, also when empty
// Every failure is logged with a "heartbeat: " line and dropped; the next
// report is sent at the next tick. A status below 400 is silent; 400 and
// above log at most the first 512 bytes of the answer, trimmed.
//
// Thread safety: configure (WithChainStatus, SetInterval, SetTimeout)
// before Start. Start and Stop come from one controlling thread. The status
// sources are called on the report task and must be safe there.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "util/background.h"
#include "util/result.h"
#include "util/thread_annotations.h"

namespace httplib {
class Client;
}

namespace qvan::mining {

inline constexpr std::chrono::seconds kDefaultHeartbeatInterval{60};
inline constexpr std::chrono::seconds kDefaultHeartbeatTimeout{10};
// Bytes of an error answer that reach the log.
inline constexpr size_t kHeartbeatErrorBodyLimit = 512;

// Where a report goes: "http" or "https", "host[:port]" and the request
// target (path and query, "/" when the URL has none).
struct HeartbeatEndpoint {
  std::string schemeHostPort;
  std::string target;
};

// Splits an absolute http:// or https:// URL. Errors: "parse %q: <reason>".
util::Result<HeartbeatEndpoint> parseHeartbeatURL(const std::string& url);

class HeartbeatSender {
 public:
  using RateFn = std::function<int64_t()>;
  using StatusFn = std::function<std::string()>;
  using HeightFn = std::function<uint64_t()>;
  using PeerHeightFn = std::function<int32_t()>;

  // Interval 60 s, time-out 10 s; an empty `rateFn` reports 0.
  HeartbeatSender(std::string url, std::string pubKeyHex, std::string address, std::string workerID, RateFn rateFn);
  ~HeartbeatSender();
  HeartbeatSender(const HeartbeatSender&) = delete;
  HeartbeatSender& operator=(const HeartbeatSender&) = delete;

  // The optional sources; any may be empty.
  void WithChainStatus(StatusFn statusFn, HeightFn heightFn, PeerHeightFn bestPeerHeightFn);
  // A non-positive interval keeps the current one.
  void SetInterval(std::chrono::nanoseconds d);
  // The limit of one report, from the start of the request to the end of
  // the answer. A non-positive limit keeps the current one.
  void SetTimeout(std::chrono::nanoseconds d);

  // True when the URL, the public key and the address are all set.
  bool Enabled() const;

  // Starts the report task and logs "Heartbeat sender started: ..."; does
  // nothing when not enabled or already running.
  void Start();
  // Cancels a report in progress, ends the report task and waits for it.
  // Does nothing when not running. A later Start starts a new task.
  void Stop();
  bool Running() const;

  // The body of a report as sent now.
  nlohmann::json body() const;
  // One report, on the calling thread (the report task's work, for tests).
  void send();

 private:
  // Runs one request under the time-out and the stop signal.
  void post(const std::string& url, const std::string& payload);
  // Shuts the connection of the request in flight when it passed its
  // deadline or the reporter is stopping; ends when stopping with nothing
  // in flight.
  void watchdog();

  const std::string url_;
  const std::string pubKey_;
  const std::string address_;
  const std::string workerID_;
  RateFn rateFn_;
  StatusFn statusFn_;
  HeightFn heightFn_;
  PeerHeightFn bestPeerHeightFn_;
  std::chrono::nanoseconds interval_ = kDefaultHeartbeatInterval;
  std::chrono::nanoseconds timeout_ = kDefaultHeartbeatTimeout;

  // The request in flight, shared with the watchdog.
  util::Mutex mu_;
  std::condition_variable_any cv_;
  httplib::Client* inFlight_ GUARDED_BY(mu_) = nullptr;
  std::chrono::steady_clock::time_point deadline_ GUARDED_BY(mu_);
  bool timedOut_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;

  std::unique_ptr<util::Background> bg_;  // one per Start
};

}  // namespace qvan::mining
