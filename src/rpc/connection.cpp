/*
 * Runs each accepted socket through httplib's request handling, using a keep-alive loop of its
 * own. SocketStream wraps the socket: it buffers reads in 4 KiB chunks and polls both the socket
 * and the server's eventfd. CloseConnections sets closing_ and makes the eventfd readable. Because
 * the eventfd is never drained, every later poll that includes it also wakes.
 * process_and_close_socket waits for each request, asks httplib to close after the last one (count
 * used up or server closing), and then shuts the socket down and closes it.
 */
#include "rpc/connection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace qvan::rpc {

namespace {

// The numeric address and port of a socket name.
void numericName(const sockaddr_storage& addr, socklen_t len, std::string& ip, int& port) {
  // If getnameinfo fails, ip and port keep whatever values the caller passed in.
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, serv, sizeof serv,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return;
  ip = host;
  port = std::atoi(serv);
}

// A connection's byte stream for httplib, with read and write time-outs.
// Reads are buffered: httplib reads request lines one byte at a time.
// Once the server closes, a wait for more request bytes is cut short to
// kClosingReadWaitMs.
class SocketStream final : public httplib::Stream {
 public:
  SocketStream(int sock, int wakeFd, const std::atomic<bool>& closing, int readTimeoutMs, int writeTimeoutMs)
      : sock_(sock), wakeFd_(wakeFd), closing_(closing), readTimeoutMs_(readTimeoutMs),
        writeTimeoutMs_(writeTimeoutMs) {}

  bool Buffered() const { return pos_ < end_; }

  // Waits for the first byte of a request, at most `idleMs`: false on the
  // time-out, when the server closes or on an error. A closed peer counts
  // as readable (the request read then fails).
  bool WaitForRequest(int idleMs) const {
    // Bytes left in the buffer mean the next request is already here, so there is no wait, even
    // while closing.
    if (Buffered()) return true;
    if (closing_.load()) return false;
    std::array<pollfd, 2> p{{{sock_, POLLIN, 0}, {wakeFd_, POLLIN, 0}}};
    int n = ::poll(p.data(), p.size(), idleMs);
    while (n < 0 && errno == EINTR) n = ::poll(p.data(), p.size(), idleMs);
    // A readable wake fd means the server is closing. That returns false even if request bytes
    // arrived at the same moment. A time-out or a poll error also returns false.
    if (n <= 0 || p[1].revents != 0) return false;
    return p[0].revents != 0;
  }

  bool is_readable() const override {
    if (Buffered()) return true;
    // Once closing_ is set, the wake fd stays readable, so polling it would return at once. The
    // closing path therefore polls the socket alone, with the wait capped. For example, a 5000 ms
    // read time-out becomes 1000 ms.
    int timeout = readTimeoutMs_;
    if (!closing_.load()) {
      std::array<pollfd, 2> p{{{sock_, POLLIN, 0}, {wakeFd_, POLLIN, 0}}};
      const int n = pollRetry(p.data(), p.size(), timeout);
      if (n <= 0) return false;
      if (p[0].revents != 0) return true;
      // The server is closing while this request is arriving.
    }
    timeout = std::min(timeout, HttpServer::kClosingReadWaitMs);
    pollfd p{sock_, POLLIN, 0};
    return pollRetry(&p, 1, timeout) > 0;
  }

  bool is_writable() const override {
    pollfd p{sock_, POLLOUT, 0};
    // A socket in error or hung up counts as not writable, even though poll reports it.
    return pollRetry(&p, 1, writeTimeoutMs_) > 0 && (p.revents & (POLLERR | POLLHUP)) == 0;
  }

  ssize_t read(char* ptr, size_t size) override {
    if (Buffered()) {
      const size_t n = std::min(size, end_ - pos_);
      std::memcpy(ptr, buf_.data() + pos_, n);
      pos_ += n;
      return static_cast<ssize_t>(n);
    }
    if (!is_readable()) return -1;
    // A read at least as large as the buffer goes straight to recv. A smaller one fills the buffer
    // instead. For example, httplib's one-byte read pulls in up to 4096 bytes, returns 1 and keeps
    // the rest for later calls.
    if (size >= buf_.size()) return recvRetry(ptr, size);
    const ssize_t got = recvRetry(buf_.data(), buf_.size());
    if (got <= 0) return got;
    const size_t n = std::min(size, static_cast<size_t>(got));
    std::memcpy(ptr, buf_.data(), n);
    pos_ = n;
    end_ = static_cast<size_t>(got);
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE.
    do n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) numericName(addr, len, ip, port);
  }

  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) numericName(addr, len, ip, port);
  }

  socket_t socket() const override { return sock_; }

 private:
  static int pollRetry(pollfd* p, size_t n, int timeoutMs) {
    // After an EINTR, the wait is recomputed against a fixed deadline, so interruptions do not
    // stretch the total time-out.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const int r = ::poll(p, n, timeoutMs);
      if (r >= 0 || errno != EINTR) return r;
      timeoutMs = static_cast<int>(std::max<int64_t>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count()));
    }
  }

  ssize_t recvRetry(char* p, size_t n) {
    ssize_t r;
    do r = ::recv(sock_, p, n, 0);
    while (r < 0 && errno == EINTR);
    return r;
  }

  const int sock_;
  const int wakeFd_;
  const std::atomic<bool>& closing_;
  const int readTimeoutMs_;
  const int writeTimeoutMs_;
  std::array<char, 4096> buf_{};
  size_t pos_ = 0, end_ = 0;
};

// Saturates at INT32_MAX. For example, 5 s and 250000 µs give 5250 ms.
int toMs(time_t sec, time_t usec) { return static_cast<int>(std::min<int64_t>(INT32_MAX, sec * 1000 + usec / 1000)); }

}  // namespace

// Non-blocking, so the single write in CloseConnections cannot block.
HttpServer::HttpServer() : wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (wakeFd_ < 0) std::abort();  // out of descriptors before the server even starts
}

HttpServer::~HttpServer() { ::close(wakeFd_); }

void HttpServer::CloseConnections() {
  // exchange makes every call after the first a no-op, so the eventfd is written at most once.
  if (closing_.exchange(true)) return;
  const uint64_t one = 1;
  // The counter value is never read; only the fd's readability matters.
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

bool HttpServer::process_and_close_socket(socket_t sock) {
  SocketStream strm(sock, wakeFd_, closing_, toMs(read_timeout_sec_, read_timeout_usec_),
                    toMs(write_timeout_sec_, write_timeout_usec_));
  const int idleMs = toMs(keep_alive_timeout_sec_, 0);
  bool ok = false;
  // `left` counts the requests still allowed. With keep_alive_max_count_ at 5, the fifth request
  // is processed with close requested, as is any request that starts after closing begins.
  for (size_t left = keep_alive_max_count_; left > 0; --left) {
    if (!strm.WaitForRequest(idleMs)) break;
    bool closed = false;
    ok = process_request(strm, left == 1 || closing_.load(), closed, nullptr);
    if (!ok || closed) break;
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  // Reports the result of the last request processed, or false when none was.
  return ok;
}

}  // namespace qvan::rpc
