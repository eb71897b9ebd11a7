#include "util/background.h"

#include <algorithm>
#include <system_error>

namespace qvan::util {

Background::~Background() { Stop(); }

bool Background::Start() {
  MutexLock lock(mu_);
  int expected = kIdle;
  return state_.compare_exchange_strong(expected, kRunning);
}

bool Background::Go(std::function<void()> fn) {
  MutexLock lock(mu_);
  if (state_.load() != kRunning) return false;
  std::erase_if(workers_, [](Worker& w) {
    if (!w.done->load()) return false;
    w.thread.join();  // at most the last instructions of the thread are left
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;
  try {
    thread = std::thread([fn = std::move(fn), done] {
      fn();
      done->store(true);
    });
  } catch (const std::system_error&) {
    return false;  // no thread could be started
  }
  workers_.push_back(Worker{std::move(thread), std::move(done)});
  return true;
}

bool Background::Stop() {
  std::vector<Worker> workers;
  {
    MutexLock lock(mu_);
    int expected = kRunning;
    if (!state_.compare_exchange_strong(expected, kStopped)) return false;
    // Go refuses from here on, so this is every thread there will be.
    workers.swap(workers_);
  }
  cv_.notify_all();
  for (Worker& w : workers) w.thread.join();
  return true;
}

bool Background::WaitFor(std::chrono::nanoseconds d) {
  // Waits in slices of at most a day so that a huge `d` cannot overflow
  // the clock arithmetic.
  constexpr std::chrono::nanoseconds kSlice = std::chrono::hours(24);
  auto stopping = [this] { return Stopping(); };
  MutexLock lock(mu_);
  while (d > std::chrono::nanoseconds::zero() && !stopping()) {
    auto slice = std::min(d, kSlice);
    auto start = std::chrono::steady_clock::now();
    if (cv_.wait_for(mu_, slice, stopping)) break;
    d -= std::chrono::steady_clock::now() - start;
  }
  return !stopping();
}

void Background::Wait() {
  MutexLock lock(mu_);
  cv_.wait(mu_, [this] { return Stopping(); });
}

}  // namespace qvan::util
