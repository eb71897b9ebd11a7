// HelperThreads: threads started once and kept for the life of the process,
// lent to one job at a time (a block's script checks, a split piece of
// work), so that a block costs no thread start.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qvan::chain {

class HelperThreads {
 public:
  // The process's helpers: one per core but the caller's (which takes part
  // in every job), at least one, at most 8. More threads than cores would
  // only make them take turns, and the caller, whose work is on the
  // critical path, would wait for its turn.
  static HelperThreads& Get();
  static size_t Count();

  // Has every helper run `task` once, until it returns; false, running
  // nothing, when another job holds the helpers. `task` must stay valid
  // until Detach.
  bool Attach(std::function<void()> task);
  // Waits until every helper is done with the attached task, and lets the
  // helpers go. A helper that had not yet started the task skips it.
  void Detach();

 private:
  HelperThreads();
  ~HelperThreads();
  void loop();

  std::mutex mu_;
  std::condition_variable changed_;
  std::function<void()> task_;  // empty when no job holds the helpers
  uint64_t round_ = 0;          // counts attaches, so that a helper runs each task once
  size_t busy_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Runs fn(0) ... fn(n - 1), each once, on the calling thread and the
// helpers when they are free (on the calling thread alone otherwise), and
// returns when all have returned.
void ParallelFor(size_t n, const std::function<void(size_t)>& fn);

}  // namespace qvan::chain
