/*
 * Timestamps and writes log lines. LogLine prefixes the local time from localtime_r and makes sure
 * the line ends in a newline. Holding one process-wide mutex, it then passes the line to the sink
 * set by SetLogSink or writes it to standard error.
 */
#include "util/log.h"

#include <unistd.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <string>

namespace qvan::util {

namespace {
std::mutex g_log_mu;
std::atomic<void (*)(std::string_view)> g_sink{nullptr};
}  // namespace

void SetLogSink(void (*sink)(std::string_view)) { g_sink.store(sink); }

void LogLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                 tm.tm_hour, tm.tm_min, tm.tm_sec);
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');

  std::lock_guard<std::mutex> lock(g_log_mu);
  if (auto sink = g_sink.load()) {
    sink(line);
    return;
  }
  // One write per line so that lines from several threads never interleave.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    // A failed or zero-byte write drops the rest of the line rather than retrying.
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace qvan::util
