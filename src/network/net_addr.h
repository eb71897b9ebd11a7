// TCP plumbing for the peer layer: listening, accepting, dialling with a
// time-out, host:port texts and the machine's own addresses. Errors read
// like "listen tcp 1.2.3.4:5: address already in use". Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "network/stream.h"
#include "util/result.h"

namespace qvan::network {

struct HostPort {
  std::string host;  // without brackets
  std::string port;
};
// Splits "host:port" and "[v6]:port". Error: "missing port in address".
util::Result<HostPort> SplitHostPort(const std::string& addr);
// "host:port", bracketing hosts that contain a colon.
std::string JoinHostPort(const std::string& host, const std::string& port);

// The remote (peer) or local address of a connected socket as host:port;
// empty when the system cannot tell.
std::string RemoteAddrOf(int fd);
std::string LocalAddrOf(int fd);

// The IP addresses a host resolves to (a literal address resolves to
// itself). Error: "lookup %s: <reason>".
util::Result<std::vector<std::string>> ResolveHost(const std::string& host);
// The IP addresses of the machine's network interfaces.
util::Result<std::vector<std::string>> InterfaceAddrs();
// True for 127.0.0.0/8 and ::1 (also as an IPv4-mapped address).
bool IsLoopbackIP(const std::string& ip);

// A listening TCP socket. Accept waits in short slices so that Close from
// another thread ends it promptly.
class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Listens on "host:port" (port 0: the system picks one; empty host: all
  // interfaces). Error: "listen tcp %s: <reason>".
  static util::Result<std::unique_ptr<Listener>> Listen(const std::string& addr);

  // The next connection. Error: "use of closed network connection" after
  // Close, or the system's error.
  util::Result<std::unique_ptr<FdStream>> Accept();
  // Stops listening (later dials are refused) and wakes a blocked Accept.
  // Idempotent.
  void Close();
  // The bound address, with the port the system chose.
  const std::string& Addr() const { return addr_; }

 private:
  Listener(int fd, std::string addr);
  const int fd_;
  int wake_fd_ = -1;
  std::atomic<bool> closed_{false};
  std::string addr_;
};

// Dials "host:port", trying each resolved address until one connects within
// what is left of `timeout`. Errors: "lookup ...", "connect: <reason>",
// "i/o timeout", "operation was canceled" (when `cancelled` turns true; it
// is polled every 100 ms).
util::Result<std::unique_ptr<FdStream>> DialTCP(const std::string& addr, std::chrono::milliseconds timeout,
                                                const std::function<bool()>& cancelled = nullptr);

}  // namespace qvan::network
