/*
 * Wraps POSIX sockets and name lookup for the peer layer. Helpers turn socket addresses into
 * host:port or bare IP text, and lookup wraps getaddrinfo in an owning pointer that Listen,
 * ResolveHost and DialTCP walk. Listener pairs a non-blocking listening socket with an eventfd:
 * Accept polls both, Close shuts the socket down and writes the eventfd, and the descriptors are
 * closed only in the destructor. DialTCP connects without blocking and polls in slices against one
 * shared deadline, checking the cancel callback between slices.
 */
#include "network/net_addr.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <algorithm>
#include <cstring>
#include <system_error>

#include "util/error.h"

namespace qvan::network {

namespace {

// Lowercases the first letter so errors read like "address already in use".
std::string errnoText(int err) {
  std::string text = std::error_code(err, std::generic_category()).message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Empty for an unknown family or a failed conversion.
std::string sockaddrText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    if (!inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf)) return "";
    return JoinHostPort(buf, std::to_string(ntohs(in->sin_port)));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (!inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf)) return "";
    return JoinHostPort(buf, std::to_string(ntohs(in6->sin6_port)));
  }
  return "";
}

// Bare IP without port; an unknown family yields the empty, zero-filled buffer.
std::string ipText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

// Frees the lookup list on every return path.
struct AddrInfoDeleter {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

util::Result<AddrInfoPtr> lookup(const std::string& host, const std::string& port, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* res = nullptr;
  // An empty host or port is passed as null, so with AI_PASSIVE an empty host means the wildcard
  // addresses; for EAI_SYSTEM the reason is in errno.
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.empty() ? nullptr : port.c_str(), &hints, &res);
  if (rc != 0) return util::Errorf("lookup {}: {}", host, rc == EAI_SYSTEM ? errnoText(errno) : gai_strerror(rc));
  return AddrInfoPtr(res);
}

}  // namespace

util::Result<HostPort> SplitHostPort(const std::string& addr) {
  // "[::1]:8333" gives host "::1" and port "8333"; "[::1]" fails with missing port.
  if (!addr.empty() && addr[0] == '[') {
    size_t close = addr.find(']');
    if (close == std::string::npos) return util::Errorf("address {}: missing ']' in address", addr);
    if (close + 1 >= addr.size() || addr[close + 1] != ':') return util::Errorf("address {}: missing port in address", addr);
    return HostPort{addr.substr(1, close - 1), addr.substr(close + 2)};
  }
  // The last colon splits, so "a:b:80" leaves host "a:b" and is refused; "host:" gives an empty
  // port.
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return util::Errorf("address {}: missing port in address", addr);
  std::string host = addr.substr(0, colon);
  if (host.find(':') != std::string::npos) return util::Errorf("address {}: too many colons in address", addr);
  return HostPort{host, addr.substr(colon + 1)};
}

std::string JoinHostPort(const std::string& host, const std::string& port) {
  // "::1" and "80" give "[::1]:80".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

std::string RemoteAddrOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return sockaddrText(ss);
}

std::string LocalAddrOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return sockaddrText(ss);
}

util::Result<std::vector<std::string>> ResolveHost(const std::string& host) {
  auto res = lookup(host, "", 0);
  if (!res.ok()) return res.error();
  std::vector<std::string> out;
  for (addrinfo* ai = res->get(); ai; ai = ai->ai_next) out.push_back(ipText(ai->ai_addr));
  return out;
}

util::Result<std::vector<std::string>> InterfaceAddrs() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return util::Errorf("route ip+net: {}", errnoText(errno));
  std::vector<std::string> out;
  for (ifaddrs* i = list; i; i = i->ifa_next)
    if (i->ifa_addr && (i->ifa_addr->sa_family == AF_INET || i->ifa_addr->sa_family == AF_INET6))
      out.push_back(ipText(i->ifa_addr));
  freeifaddrs(list);
  return out;
}

bool IsLoopbackIP(const std::string& ip) {
  in_addr v4{};
  if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, ip.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // Byte 12 of a mapped address is the first IPv4 octet, as in ::ffff:127.0.0.1.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

Listener::Listener(int fd, std::string addr) : fd_(fd), addr_(std::move(addr)) {
  // On failure wake_fd_ stays -1; Accept then polls only the listening socket and still notices
  // Close within its 1000 ms timeout.
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

Listener::~Listener() {
  Close();
  if (wake_fd_ >= 0) ::close(wake_fd_);
  ::close(fd_);
}

util::Result<std::unique_ptr<Listener>> Listener::Listen(const std::string& addr) {
  auto hp = SplitHostPort(addr);
  if (!hp.ok()) return util::Errorf("listen tcp: {}", hp.error());
  auto res = lookup(hp->host, hp->port, AI_PASSIVE | AI_NUMERICSERV);
  if (!res.ok()) return util::Errorf("listen tcp {}: {}", addr, res.error());
  // Gives a reason even when the lookup list is empty.
  int last_err = EADDRNOTAVAIL;
  // With no host, prefer the IPv4 wildcard so that 127.0.0.1 reaches it.
  for (int pass = 0; pass < 2; ++pass) {
    for (addrinfo* ai = res->get(); ai; ai = ai->ai_next) {
      // Pass 0 keeps only IPv4 entries and pass 1 only the others, so each entry is tried once.
      if ((pass == 0) != (ai->ai_family == AF_INET)) continue;
      int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
      if (fd < 0) {
        last_err = errno;
        continue;
      }
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      // Backlog of 128 pending connections; a failure moves on to the next address.
      if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
        last_err = errno;
        ::close(fd);
        continue;
      }
      // LocalAddrOf reports the port the system chose when port 0 was asked for.
      return std::unique_ptr<Listener>(new Listener(fd, LocalAddrOf(fd)));
    }
  }
  return util::Errorf("listen tcp {}: {}", addr, errnoText(last_err));
}

void Listener::Close() {
  // Only the first caller shuts down and signals.
  if (closed_.exchange(true)) return;
  // Stops listening at once (new dials are refused); the descriptor itself
  // is closed on destruction, so its number is not reused under Accept.
  ::shutdown(fd_, SHUT_RDWR);
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    // The counter is never read back, so the eventfd stays readable and every later poll in Accept
    // returns at once.
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }
}

util::Result<std::unique_ptr<FdStream>> Listener::Accept() {
  static const util::Error kClosed = util::Error::New("use of closed network connection");
  for (;;) {
    if (closed_.load()) return kClosed;
    // The listening socket is non-blocking, so this returns EAGAIN instead of waiting; the new
    // socket gets only SOCK_CLOEXEC and is in blocking mode.
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return std::make_unique<FdStream>(fd);
    }
    // Interrupted calls and connections aborted before acceptance are retried at once.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return util::Errorf("accept: {}", errnoText(errno));
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // Whatever poll reports, the loop re-checks closed_ and retries accept.
    if (::poll(fds, wake_fd_ >= 0 ? 2 : 1, 1000) < 0 && errno != EINTR)
      return util::Errorf("poll: {}", errnoText(errno));
  }
}

util::Result<std::unique_ptr<FdStream>> DialTCP(const std::string& addr, std::chrono::milliseconds timeout,
                                                const std::function<bool()>& cancelled) {
  using Clock = std::chrono::steady_clock;
  // One deadline covers every resolved address.
  const auto deadline = Clock::now() + timeout;
  auto hp = SplitHostPort(addr);
  if (!hp.ok()) return hp.error();
  auto res = lookup(hp->host, hp->port, AI_NUMERICSERV);
  if (!res.ok()) return res.error();
  util::Error last = util::Error::New("no addresses");
  for (addrinfo* ai = res->get(); ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = util::Errorf("socket: {}", errnoText(errno));
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    // A non-blocking connect normally answers EINPROGRESS; an immediate success or other error
    // skips the wait.
    if (rc != 0 && errno == EINPROGRESS) {
      int n = 0;
      for (;;) {
        // Rounds up so 0.4 ms left counts as 1 ms and is still waited for.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        if (cancelled && cancelled()) {
          ::close(fd);
          return util::Error::New("operation was canceled");
        }
        pollfd p{fd, POLLOUT, 0};
        // Slices of at most 100 ms: with 250 ms left it polls 100, 100, then 50.
        n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 100)));
        // An interrupted poll counts as an empty slice and the wait goes on.
        if (n != 0 && !(n < 0 && errno == EINTR)) break;
        n = 0;
      }
      // Without a writable socket the next address is tried only while time remains.
      if (n <= 0) {
        ::close(fd);
        last = ErrTimeout;
        if (Clock::now() >= deadline) return util::Wrapf(ErrTimeout, "connect");
        continue;
      }
      // SO_ERROR holds the result of the pending connect; it is put in errno so the check below
      // reports it.
      int soerr = 0;
      socklen_t len = sizeof soerr;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      rc = soerr == 0 ? 0 : -1;
      errno = soerr;
    }
    if (rc != 0) {
      last = util::Errorf("connect: {}", errnoText(errno));
      ::close(fd);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return std::make_unique<FdStream>(fd);
  }
  // The error of the last address tried, or "no addresses" when the lookup returned none.
  return last;
}

}  // namespace qvan::network
