// Two connected FdStreams over a Unix socket pair, for tests.
#pragma once

#include <sys/socket.h>

#include <cstdlib>
#include <memory>

#include "network/stream.h"

namespace qvan::network {

struct StreamPair {
  std::unique_ptr<FdStream> a, b;
};

inline StreamPair SocketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
  return {std::make_unique<FdStream>(fds[0]), std::make_unique<FdStream>(fds[1])};
}

}  // namespace qvan::network
