/*
 * A process-wide set of worker threads serves one job at a time. Attach stores the task and bumps
 * a round counter under the mutex; each helper sees the new round, runs the task once outside the
 * lock and counts itself busy. Detach waits for busy to reach zero and clears the task.
 * ParallelFor hands out indexes through an atomic counter shared by the caller and the helpers.
 */
#include "chain/helper_threads.h"

#include <algorithm>
#include <atomic>
#include <system_error>

namespace qvan::chain {

HelperThreads& HelperThreads::Get() {
  static HelperThreads helpers;
  return helpers;
}

// E.g. hardware_concurrency 0 (unknown) gives 2 - 1 = 1 helper, and 16 gives 9 - 1 = 8.
size_t HelperThreads::Count() { return std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 9) - 1; }

HelperThreads::HelperThreads() {
  for (size_t t = 0; t < Count(); ++t) {
    try {
      threads_.emplace_back([this] { loop(); });
    } catch (const std::system_error&) {
      break;  // fewer helpers
    }
  }
}

HelperThreads::~HelperThreads() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (auto& t : threads_) t.join();
}

bool HelperThreads::Attach(std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (task_ || threads_.empty()) return false;
  task_ = std::move(task);
  ++round_;
  changed_.notify_all();
  return true;
}

void HelperThreads::Detach() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return busy_ == 0; });
  task_ = nullptr;
}

void HelperThreads::loop() {
  std::unique_lock lock(mu_);
  uint64_t seen = 0;
  for (;;) {
    // Comparing the round with the last one seen keeps a helper from rerunning the same task after
    // it returns.
    changed_.wait(lock, [&] { return stopping_ || (task_ && round_ != seen); });
    if (stopping_) return;
    seen = round_;
    std::function<void()>* task = &task_;  // stays put until Detach, which waits for busy_
    ++busy_;
    lock.unlock();
    (*task)();
    lock.lock();
    --busy_;
    changed_.notify_all();
  }
}

void ParallelFor(size_t n, const std::function<void(size_t)>& fn) {
  std::atomic<size_t> next{0};
  auto drain = [&] {
    // fetch_add hands each index to one thread only; every thread stops once the counter passes n.
    for (size_t i; (i = next.fetch_add(1)) < n;) fn(i);
  };
  // With n of 0 or 1, or busy helpers, the caller alone drains every index.
  const bool helped = n > 1 && HelperThreads::Get().Attach(drain);
  drain();
  if (helped) HelperThreads::Get().Detach();
}

}  // namespace qvan::chain
