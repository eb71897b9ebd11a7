// Background: the shared shape of long-running components (peer server,
// miner, RPC server, sweeper, heartbeat). A component owns one Background;
// its Start calls Background::Start and, when that returns true, starts its
// threads with Go; its Stop calls Background::Stop. The threads loop on
// WaitFor (a ticker that returns early when stopping) or block in Wait:
//
//   void Sweeper::Start() {
//     if (!bg_.Start()) return;             // a second Start does nothing
//     bg_.Go([this] { while (bg_.WaitFor(interval_)) check(); });
//   }
//   void Sweeper::Stop() { bg_.Stop(); }    // a second Stop does nothing
//
// A Background runs once: idle, then running after Start, then stopped
// after Stop. Every member may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "util/thread_annotations.h"

namespace qvan::util {

class Background {
 public:
  Background() = default;
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  // Stops as a last resort. A component should call Stop in its own
  // destructor, while the members its threads use still exist.
  ~Background();

  // Idle → running. True only for that first call; false when already
  // running or stopped.
  bool Start();

  // Runs `fn` on a new thread that Stop joins. Refused (false, `fn` is not
  // run) unless running or when the system cannot start a thread; from Stop's first moment on, every Go is refused,
  // also Go called by the component's own threads. Threads that have
  // finished are joined here, so a component may start one per task (per
  // connection, say) for as long as it runs.
  bool Go(std::function<void()> fn);

  // Running → stopped: closes the stop signal (exactly once), wakes every
  // WaitFor and Wait, and joins every thread started with Go. Only the
  // first call after Start does this and returns true; any other call
  // returns false at once (idle stays idle). Must not be called from one
  // of the threads started with Go (it would join itself).
  bool Stop();

  // True between a successful Start and the beginning of Stop.
  bool Running() const { return state_.load() == kRunning; }

  // True once Stop has begun (the stop signal is closed).
  bool Stopping() const { return state_.load() == kStopped; }

  // Sleeps for `d` or until the stop signal closes. True when the time
  // passed while running, false when stopping (at once if already
  // stopping). So a ticker reads: while (WaitFor(interval)) tick();
  bool WaitFor(std::chrono::nanoseconds d);

  // Blocks until the stop signal closes.
  void Wait();

 private:
  enum State : int { kIdle, kRunning, kStopped };

  std::atomic<int> state_{kIdle};  // changed only under mu_
  Mutex mu_;
  std::condition_variable_any cv_;  // signalled when state_ becomes kStopped
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;  // set as the thread's last act
  };
  std::vector<Worker> workers_ GUARDED_BY(mu_);
};

}  // namespace qvan::util
