// The process-wide logger: whole lines on standard error, each prefixed with
// the local time as "YYYY/MM/DD HH:MM:SS ", no levels. Components start
// their messages with their tag ("[p2p]", "[rpc]", ...). Thread-safe.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace qvan::util {

// Writes one line (a newline is added when missing).
void LogLine(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

// Redirects log output (nullptr restores standard error). For tests.
void SetLogSink(void (*sink)(std::string_view line));

}  // namespace qvan::util
