/*
 * Sends Logf output from four threads to a capturing sink. It checks that each call arrives as one
 * whole line with a date-time prefix and exactly one newline.
 */
#include "util/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace qvan::util {
namespace {

// The sink is a plain function with no captured state, so it reaches the vector through this
// pointer.
std::vector<std::string>* g_lines;
void Capture(std::string_view line) { g_lines->emplace_back(line); }

TEST(LogConcurrent, WholeLinesWithTimePrefix) {
  std::vector<std::string> lines;
  g_lines = &lines;
  SetLogSink(&Capture);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) Logf("[test] thread {} line {}", t, i);
    });
  for (auto& th : threads) th.join();
  Logf("already ends\n");
  SetLogSink(nullptr);

  // 4 threads × 50 lines, plus the final line.
  ASSERT_EQ(lines.size(), 201u);
  const std::regex shape(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[test\] thread \d line \d+\n$)");
  for (size_t i = 0; i < 200; ++i) EXPECT_TRUE(std::regex_match(lines[i], shape)) << lines[i];
  // 20 is the length of the "YYYY/MM/DD HH:MM:SS " prefix.
  EXPECT_EQ(lines.back().substr(20), "already ends\n");  // no second newline
}

}  // namespace
}  // namespace qvan::util
