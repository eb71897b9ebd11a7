// The HTTP side of the JSON-RPC server: one route for every path, optional
// Basic authentication, POST only, request bodies of at most 4 MiB, every
// connection on its own thread with read, write and idle time-outs. It knows
// nothing of methods: a request's body goes to the body handler, whose
// answer is sent as the JSON response.
//
// Per request, in order: credentials (when both user and password are set;
// 401 with the realm "ruduvuru-viv" and "unauthorized"), the HTTP method
// (405 "method not allowed" for anything but POST), the body (at most
// maxBodyBytes are read; more is cut off), then the handler's answer with
// status 200 and "Content-Type: application/json".
//
// Thread safety: SetAuth before Start; Start and Stop from one thread (the
// driver's); the body handler is called from many connection threads at
// once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/background.h"
#include "util/error.h"

namespace qvan::rpc {

class HttpServer;

struct ServerOptions {
  // Time allowed for each read of a request and each write of a response.
  std::chrono::milliseconds readTimeout{15000};
  std::chrono::milliseconds writeTimeout{15000};
  // How long an open connection may wait for its next request, the first
  // included; whole seconds, at least 1.
  std::chrono::seconds idleTimeout{5};
  // Connections served at once; more wait in the listen queue.
  size_t maxConnections = 64;
  size_t maxBodyBytes = 4 << 20;
};

// Given the request body, or nullopt when it could not be read; returns the
// response body (JSON text ending in a line feed).
using BodyHandler = std::function<std::string(std::optional<std::string_view> body)>;

class Server {
 public:
  explicit Server(BodyHandler handler, ServerOptions opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Credentials for Basic authentication; required only when both are
  // non-empty. Call before Start.
  void SetAuth(std::string user, std::string pass);

  // Splits `addr` into host and port ("invalid RPC address %q: %w"), warns
  // when the host is not loopback ("[rpc] WARNING: binding RPC to
  // non-localhost address %s"), binds and serves on a thread, logging
  // "[rpc] JSON-RPC server listening on %s". A port that cannot be bound is
  // only logged ("[rpc] server error: %v"): the node runs on without RPC.
  // Port 0 lets the system choose (see Port).
  util::Error Start(const std::string& addr);

  // Closes the listener and every connection that is not in the middle of
  // a request at once (idle keep-alive connections included); a request
  // being received or answered finishes its response, sent with
  // "Connection: close". Returns once every connection thread has ended.
  // Does nothing the second time.
  void Stop();

  // The bound port; 0 when not listening.
  int Port() const { return port_.load(); }

 private:
  bool authorized(std::string_view header) const;

  BodyHandler handler_;
  ServerOptions opts_;
  std::string user_, pass_;
  std::unique_ptr<HttpServer> http_;
  std::atomic<int> port_{0};
  std::atomic<bool> listenDone_{false};
  util::Background bg_;
};

// Splits "host:port", "[v6]:port" or ":port". Errors as Go's
// net.SplitHostPort: "address %s: missing port in address", "address %s:
// too many colons in address", "address %s: missing ']' in address".
util::Error SplitHostPort(const std::string& addr, std::string& host, std::string& port);

// True for the hosts the node treats as local: "127.0.0.1", "::1",
// "localhost".
bool IsLoopbackHost(std::string_view host);

}  // namespace qvan::rpc
