#include "util/background.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace qvan::util {
namespace {

using namespace std::chrono_literals;

// Spins until `cond` holds; the suite's time-out catches a hang.
template <typename Cond>
void eventually(Cond cond) {
  while (!cond()) std::this_thread::sleep_for(1ms);
}

TEST(BackgroundConcurrent, StartAndStopWorkOnce) {
  Background bg;
  EXPECT_FALSE(bg.Running());
  EXPECT_FALSE(bg.Stop());  // before Start: nothing, and Start still works
  EXPECT_FALSE(bg.Go([] {}));
  EXPECT_TRUE(bg.Start());
  EXPECT_FALSE(bg.Start());
  EXPECT_TRUE(bg.Running());
  EXPECT_FALSE(bg.Stopping());
  EXPECT_TRUE(bg.Stop());
  EXPECT_FALSE(bg.Stop());
  EXPECT_FALSE(bg.Running());
  EXPECT_TRUE(bg.Stopping());
  EXPECT_FALSE(bg.Start());  // a stopped component stays stopped
  std::atomic<bool> ran{false};
  EXPECT_FALSE(bg.Go([&] { ran = true; }));
  EXPECT_FALSE(bg.WaitFor(1h));  // at once when stopping
  bg.Wait();
  EXPECT_FALSE(ran);
}

TEST(BackgroundConcurrent, TickerRunsUntilStopAndIsJoined) {
  Background bg;
  ASSERT_TRUE(bg.Start());
  std::atomic<int> ticks{0};
  std::atomic<bool> ticker_done{false}, waiter_done{false}, sleeper_result{true};
  ASSERT_TRUE(bg.Go([&] {
    while (bg.WaitFor(1ms)) ++ticks;
    ticker_done = true;
  }));
  ASSERT_TRUE(bg.Go([&] {
    bg.Wait();
    waiter_done = true;
  }));
  ASSERT_TRUE(bg.Go([&] { sleeper_result = bg.WaitFor(std::chrono::nanoseconds::max()); }));
  eventually([&] { return ticks >= 3; });
  EXPECT_TRUE(bg.Stop());  // wakes the hour-long sleeper and joins all three
  EXPECT_TRUE(ticker_done);
  EXPECT_TRUE(waiter_done);
  EXPECT_FALSE(sleeper_result);
  int after = ticks;
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ticks, after);
}

TEST(BackgroundConcurrent, WaitForReturnsTrueWhenTheTimePasses) {
  Background bg;
  ASSERT_TRUE(bg.Start());
  EXPECT_TRUE(bg.WaitFor(1ms));
  EXPECT_TRUE(bg.WaitFor(0ns));
  EXPECT_TRUE(bg.WaitFor(-1s));
  EXPECT_TRUE(bg.Stop());
}

TEST(BackgroundConcurrent, ConcurrentStopsStopOnce) {
  Background bg;
  ASSERT_TRUE(bg.Start());
  std::atomic<int> exits{0};
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(bg.Go([&] {
    bg.Wait();
    ++exits;
  }));
  std::atomic<int> stopped{0};
  std::vector<std::thread> stoppers;
  for (int i = 0; i < 8; ++i) stoppers.emplace_back([&] { stopped += bg.Stop() ? 1 : 0; });
  for (auto& t : stoppers) t.join();
  EXPECT_EQ(stopped, 1);
  EXPECT_EQ(exits, 4);
}

// A component that starts one thread per task from its own threads (an
// accept loop starting connection handlers): finished ones are reaped on
// the way, and Stop joins every one that was started, even while threads
// are still being started.
TEST(BackgroundConcurrent, ThreadsStartedByThreadsAreJoined) {
  Background bg;
  ASSERT_TRUE(bg.Start());
  std::atomic<int> started{0}, finished{0};
  ASSERT_TRUE(bg.Go([&] {
    while (bg.WaitFor(0ns)) {
      bool quick = started % 2 == 0;
      if (bg.Go([&, quick] {
            if (!quick) bg.Wait();
            ++finished;
          }))
        ++started;
    }
  }));
  eventually([&] { return started >= 200; });
  EXPECT_TRUE(bg.Stop());
  EXPECT_EQ(finished, started);
}

}  // namespace
}  // namespace qvan::util
