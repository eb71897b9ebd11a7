// The connection side of the RPC HTTP server: httplib's request parsing and
// routing, with our own loop per connection so that closing the server ends
// connections that wait for their next request at once instead of after
// their idle time-out, while a request already arriving or being answered
// still gets its whole response.
//
// Thread safety: CloseConnections may be called from any thread while
// connection threads run; everything else is httplib::Server's.
#pragma once

#include <httplib.h>

#include <atomic>

namespace qvan::rpc {

class HttpServer final : public httplib::Server {
 public:
  HttpServer();
  ~HttpServer() override;

  // From now on every connection closes as soon as it is not in the middle
  // of a request: idle ones (the first request not begun, or waiting
  // between requests) at once, busy ones after writing their response with
  // "Connection: close". New connections are closed unanswered. A request
  // whose bytes stop arriving is given at most kClosingReadWait per read.
  // Call before stop(); the listener itself is closed by stop().
  void CloseConnections();

  static constexpr int kClosingReadWaitMs = 1000;

 private:
  // Called by httplib on a connection thread for every accepted socket.
  bool process_and_close_socket(socket_t sock) override;

  int wakeFd_ = -1;  // readable once CloseConnections was called; never drained
  std::atomic<bool> closing_{false};
};

}  // namespace qvan::rpc
