// zeridode-cli as a function: the command line in, the exit status out,
// with standard input, output and error passed in so that tests can drive
// it. See cli/args.h for the command line and cli/rpc_client.h for the exit
// statuses.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace qvan::cli {

// Runs one command: "newkey" and "createpayment" offline, anything else as
// a JSON-RPC method on the node. `in` is read only by "createpayment" with
// UTXOS "-".
int Run(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace qvan::cli
