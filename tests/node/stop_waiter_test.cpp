#include "node/stop_waiter.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

namespace qvan::node {
namespace {

using namespace std::chrono_literals;

// The waiter blocks SIGINT and SIGTERM in this test process for good, so
// the signals raised here are read by Wait instead of ending the process.
TEST(StopWaiterTest, ReportsSignalsAndRequests) {
  auto created = StopWaiter::Create();
  ASSERT_TRUE(created.ok()) << created.error().message();
  StopWaiter& waiter = **created;

  for (int sig : {SIGINT, SIGTERM}) {
    ASSERT_EQ(raise(sig), 0);  // pending before Wait is called
    EXPECT_EQ(waiter.Wait().signal, sig);
  }

  // The bounded wait: nothing within the time, or the reason.
  EXPECT_FALSE(waiter.WaitFor(20ms).has_value());
  ASSERT_EQ(raise(SIGTERM), 0);
  auto reason = waiter.WaitFor(5s);
  ASSERT_TRUE(reason.has_value());
  EXPECT_EQ(reason->signal, SIGTERM);

  std::thread requester([&] { waiter.RequestStop(); });
  EXPECT_EQ(waiter.Wait().signal, 0);
  requester.join();
  reason = waiter.WaitFor(0ms);
  ASSERT_TRUE(reason.has_value());
  EXPECT_EQ(reason->signal, 0);

  EXPECT_EQ(SignalName(SIGINT), "interrupt");
  EXPECT_EQ(SignalName(SIGTERM), "terminated");
  EXPECT_EQ(SignalName(SIGHUP), "signal 1");
}

}  // namespace
}  // namespace qvan::node
