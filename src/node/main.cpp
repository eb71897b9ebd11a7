/*
 * Entry point: the node driver runs everything and returns the exit status.
 */
#include "node/driver.h"

int main(int argc, char** argv) { return qvan::node::Run(argc, argv); }
