// Captures the process log for the lifetime of the object; the lines keep
// their time prefix, which Messages() strips.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/log.h"

namespace qvan::mining::testing {

class LogCapture {
 public:
  LogCapture() {
    Clear();
    util::SetLogSink(&LogCapture::sink);
  }
  ~LogCapture() { util::SetLogSink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines so far without the "YYYY/MM/DD HH:MM:SS " prefix and the
  // final newline.
  std::vector<std::string> Messages() const {
    std::lock_guard<std::mutex> lock(state().mu);
    std::vector<std::string> out;
    for (const std::string& l : state().lines) {
      std::string m = l.size() >= 20 ? l.substr(20) : l;
      if (!m.empty() && m.back() == '\n') m.pop_back();
      out.push_back(std::move(m));
    }
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(state().mu);
    state().lines.clear();
  }
  // Waits up to `limit` for a line starting with `prefix`.
  bool WaitFor(std::string_view prefix, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const std::string& m : Messages())
        if (m.starts_with(prefix)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  static State& state() {
    static State s;
    return s;
  }
  static void sink(std::string_view line) {
    std::lock_guard<std::mutex> lock(state().mu);
    state().lines.emplace_back(line);
  }
};

}  // namespace qvan::mining::testing
