// StopWaiter: how the node learns that it should stop, either from the
// interrupt or terminate signal or from a request made inside the process
// (the RPC stop method). Nothing runs in a signal handler: the signals are
// blocked and read from a signalfd.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "util/result.h"

namespace qvan::node {

// Why Wait returned.
struct StopReason {
  int signal = 0;        // SIGINT or SIGTERM; 0 for RequestStop and RequestFailureStop
  bool failure = false;  // RequestFailureStop: the node cannot go on
};

// The signal's name as the log shows it: "interrupt" for SIGINT,
// "terminated" for SIGTERM, "signal N" otherwise.
std::string SignalName(int signal);

class StopWaiter {
 public:
  // Blocks SIGINT and SIGTERM in the calling thread, and so in every thread
  // it starts afterwards, sets their actions to the default (they may have
  // been inherited as ignored) and routes them to Wait. Call before any
  // other thread exists. The signals stay blocked for the rest of the
  // process: a signal after the first one has no effect.
  // Errors: "block signals: %s", "signalfd: %s", "eventfd: %s".
  static util::Result<std::unique_ptr<StopWaiter>> Create();
  ~StopWaiter();
  StopWaiter(const StopWaiter&) = delete;
  StopWaiter& operator=(const StopWaiter&) = delete;

  // Makes Wait return (now or when it is next called). Thread-safe.
  void RequestStop();
  // The same for a failure the node cannot recover from: Wait's reason has
  // `failure` set, whatever else asked for the stop. Thread-safe.
  void RequestFailureStop();

  // Blocks until one of the two signals arrives (also one that arrived
  // before the call) or RequestStop is called. Call from one thread.
  StopReason Wait();
  // Wait for at most `timeout`: the reason, or nothing when no stop was
  // asked for meanwhile. Call from the thread that calls Wait.
  std::optional<StopReason> WaitFor(std::chrono::milliseconds timeout);

 private:
  StopWaiter(int signal_fd, int event_fd) : signal_fd_(signal_fd), event_fd_(event_fd) {}
  // One poll of both descriptors; -1 waits without a limit.
  std::optional<StopReason> poll(int timeoutMs);
  int signal_fd_;
  int event_fd_;
  std::atomic<bool> failure_{false};
};

}  // namespace qvan::node
