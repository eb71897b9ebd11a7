// Durations written as text: a sequence of decimal numbers, each with an
// optional fraction and a unit (ns, us, ms, s, m, h), such as 300ms, 1.5h
// or 1h30m, optionally signed; and the reverse, the compact form with the
// largest units first (5m0s, 1h30m0s, 300ms, 1.5µs, 0s).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "util/result.h"

namespace qvan::config {

// Parses a duration. "0" needs no unit; every other number does. "us" may
// also be written with a micro sign (µs or μs). Errors: "invalid duration
// %q", "missing unit in duration %q", "unknown unit %q in duration %q";
// values beyond the signed 64-bit nanosecond range are invalid.
util::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// Formats a duration; ParseDuration reads every result back exactly.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace qvan::config
