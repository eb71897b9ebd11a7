#include "node/driver.h"
#include "util/huge_pages.h"

int main(int argc, char** argv) {
  qvan::util::RestartWithHugePages(argv);
  return qvan::node::Run(argc, argv);
}
