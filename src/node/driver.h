// The node driver: reads the options, prints the banner, opens the store
// and the node's components, waits for the interrupt or terminate signal
// and shuts everything down in order.
#pragma once

#include <string_view>

namespace qvan::node {

inline constexpr std::string_view kVersion = "0.2.0";

// Runs the node with the process's command line and returns the exit
// status: 0 after an orderly shutdown or after -h (the option list goes to
// standard output), 2 for a bad option (the error and the option list go
// to standard error), 1 after a fatal start-up error (one log line; no
// clean-up step runs) and after a failed write of the chain store (one
// log line, then the orderly shutdown). Call once,
// from the main thread, before any other thread exists.
int Run(int argc, const char* const* argv);

}  // namespace qvan::node
