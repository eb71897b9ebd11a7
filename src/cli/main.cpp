// zeridode-cli: the node's command-line client.
#include <iostream>
#include <string>
#include <vector>

#include "cli/cli.h"

int main(int argc, char** argv) {
  // argv[0] is dropped when present; with argc 0 the list is empty.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const int status = qvan::cli::Run(args, std::cin, std::cout, std::cerr);
  // Flushed before the status is returned.
  std::cout.flush();
  return status;
}
