#include "rpc/server.h"

#include <httplib.h>
#include <openssl/crypto.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "rpc/connection.h"
#include "util/log.h"
#include "util/thread_annotations.h"

namespace qvan::rpc {

using util::Errorf;
using util::Logf;

namespace {

constexpr const char* kRealmHeader = "Basic realm=\"ruduvuru-viv\"";

// Strict standard base64 with padding; nullopt on anything else.
std::optional<std::string> base64Decode(std::string_view s) {
  if (s.size() % 4 != 0) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); i += 4) {
    int pad = 0;
    uint32_t n = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = s[i + j];
      if (c == '=' && i + 4 == s.size() && j >= 2) {
        ++pad;
        n <<= 6;
        continue;
      }
      int v = val(c);
      if (v < 0 || pad > 0) return std::nullopt;
      n = (n << 6) | static_cast<uint32_t>(v);
    }
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>(n >> 8));
    if (pad < 1) out.push_back(static_cast<char>(n));
  }
  return out;
}

// Equal length first, then a comparison whose time does not depend on where
// the bytes differ.
bool secretEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// One thread per connection, at most `max` at once: a connection that sends
// nothing holds only its own thread, until its idle time-out.
class ConnectionThreads final : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(size_t max) : max_(max == 0 ? 1 : max) { bg_.Start(); }
  ~ConnectionThreads() override { bg_.Stop(); }

  void enqueue(std::function<void()> fn) override {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return active_ < max_; });
      ++active_;
    }
    bool started = bg_.Go([this, fn = std::move(fn)] {
      fn();
      release();
    });
    if (!started) {
      fn();  // the system refused a thread: serve on the accepting thread
      release();
    }
  }
  void shutdown() override { bg_.Stop(); }

 private:
  void release() {
    std::lock_guard lock(mu_);
    --active_;
    cv_.notify_one();
  }

  const size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t active_ = 0;  // guarded by mu_
  util::Background bg_;
};

void plainError(httplib::Response& res, int status, const char* text) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Connection", "close");
  res.set_content(text, "text/plain; charset=utf-8");
}

std::string quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// Why `host`:`port` cannot be bound, in the system's words ("address
// already in use"), found by trying it with a plain socket.
std::string bindFailure(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) return gai_strerror(rc);
  std::string why = "cannot listen on this address";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd < 0) continue;
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) why = std::strerror(errno);
    close(fd);
  }
  freeaddrinfo(res);
  return why;
}

}  // namespace

util::Error SplitHostPort(const std::string& addr, std::string& host, std::string& port) {
  auto fail = [&](const char* why) { return Errorf("address {}: {}", addr, why); };
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  if (!addr.empty() && addr[0] == '[') {
    size_t end = addr.find(']');
    if (end == std::string::npos) return fail("missing ']' in address");
    if (end + 1 == addr.size()) return fail("missing port in address");
    if (end + 1 != colon) return fail(addr.find(':', end + 1) == std::string::npos ? "missing port in address" : "too many colons in address");
    host = addr.substr(1, end - 1);
    if (host.find('[') != std::string::npos || addr.find(']', end + 1) != std::string::npos)
      return fail("unexpected ']' in address");
  } else {
    host = addr.substr(0, colon);
    if (host.find(':') != std::string::npos) return fail("too many colons in address");
    if (host.find('[') != std::string::npos || host.find(']') != std::string::npos)
      return fail("unexpected '[' in address");
  }
  port = addr.substr(colon + 1);
  return {};
}

bool IsLoopbackHost(std::string_view host) { return host == "127.0.0.1" || host == "::1" || host == "localhost"; }

Server::Server(BodyHandler handler, ServerOptions opts) : handler_(std::move(handler)), opts_(opts) {}

Server::~Server() { Stop(); }

void Server::SetAuth(std::string user, std::string pass) {
  user_ = std::move(user);
  pass_ = std::move(pass);
}

bool Server::authorized(std::string_view header) const {
  constexpr std::string_view kBasic = "basic ";
  if (header.size() < kBasic.size()) return false;
  for (size_t i = 0; i < kBasic.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(header[i])) != kBasic[i]) return false;
  auto decoded = base64Decode(header.substr(kBasic.size()));
  if (!decoded) return false;
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return false;
  bool userOk = secretEqual(std::string_view(*decoded).substr(0, colon), user_);
  bool passOk = secretEqual(std::string_view(*decoded).substr(colon + 1), pass_);
  return userOk && passOk;
}

util::Error Server::Start(const std::string& addr) {
  std::string host, port;
  if (util::Error e = SplitHostPort(addr, host, port)) return util::Wrapf(e, "invalid RPC address {}", quote(addr));
  int portNum = 0;
  if (!port.empty()) {
    size_t used = 0;
    bool numeric = port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
    if (numeric) portNum = std::stoi(port, &used);
    if (!numeric || portNum > 65535)
      return Errorf("invalid RPC address {}: address {}: invalid port", quote(addr), addr);
  }
  if (!IsLoopbackHost(host)) Logf("[rpc] WARNING: binding RPC to non-localhost address {}", host);
  if (!bg_.Start()) return {};

  http_ = std::make_unique<HttpServer>();
  httplib::Server& svr = *http_;
  const size_t maxConns = opts_.maxConnections;
  svr.new_task_queue = [maxConns] { return new ConnectionThreads(maxConns); };
  auto us = [](std::chrono::milliseconds d) { return std::pair<time_t, time_t>(d.count() / 1000, (d.count() % 1000) * 1000); };
  svr.set_read_timeout(us(opts_.readTimeout).first, us(opts_.readTimeout).second);
  svr.set_write_timeout(us(opts_.writeTimeout).first, us(opts_.writeTimeout).second);
  svr.set_keep_alive_timeout(std::max<time_t>(1, opts_.idleTimeout.count()));
  svr.set_keep_alive_max_count(1000);
  // Answers go out whole at once; without this a response split over two
  // writes waits for the client's delayed acknowledgement.
  svr.set_tcp_nodelay(true);

  // Only SO_REUSEADDR: the library's default also sets SO_REUSEPORT, which
  // would let a second process listen on the node's port beside it.
  int listenFd = -1;
  svr.set_socket_options([&listenFd](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listenFd = sock;
  });

  const bool auth = !user_.empty() && !pass_.empty();
  svr.set_pre_routing_handler([this, auth](const httplib::Request& req, httplib::Response& res) {
    if (auth && !authorized(req.get_header_value("Authorization"))) {
      res.set_header("WWW-Authenticate", kRealmHeader);
      plainError(res, 401, "unauthorized\n");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method != "POST") {
      plainError(res, 405, "method not allowed\n");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  svr.Post(".*", [this](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader) {
    std::string body;
    const size_t limit = opts_.maxBodyBytes;
    bool complete = reader([&](const char* data, size_t len) {
      size_t take = std::min(len, limit - body.size());
      body.append(data, take);
      return take == len;  // stop reading once the limit is reached
    });
    std::string answer;
    if (complete || body.size() == limit) {
      answer = handler_(std::string_view(body));
    } else {
      answer = handler_(std::nullopt);
    }
    // Unread bytes would be taken for the next request.
    if (!complete) res.set_header("Connection", "close");
    res.status = 200;
    res.set_content(std::move(answer), "application/json");
  });

  const std::string bindHost = host.empty() ? "0.0.0.0" : host;
  int bound = portNum == 0 ? svr.bind_to_any_port(bindHost) : (svr.bind_to_port(bindHost, portNum) ? portNum : -1);
  Logf("[rpc] JSON-RPC server listening on {}", addr);
  if (bound <= 0) {
    Logf("[rpc] server error: listen tcp {}: bind: {}", addr, bindFailure(bindHost, portNum));
    listenDone_ = true;
    return {};
  }
  // The library listens with a backlog of 5; a burst of connections past
  // that would have the system drop new ones for a second.
  if (listenFd >= 0) ::listen(listenFd, SOMAXCONN);
  port_ = bound;
  bg_.Go([this, addr] {
    bool ok = http_->listen_after_bind();
    listenDone_ = true;
    if (!ok && !bg_.Stopping()) Logf("[rpc] server error: serve {}: listener failed", addr);
  });
  return {};
}

void Server::Stop() {
  if (!bg_.Running()) return;
  // Connections waiting for a request close now rather than after their
  // idle time-out; requests being served finish their responses.
  if (http_) http_->CloseConnections();
  // The serving thread may not have entered its accept loop yet; close the
  // listener once it has (or once it gave up).
  while (http_ && !listenDone_.load()) {
    if (http_->is_running()) http_->stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  bg_.Stop();
  port_ = 0;
}

}  // namespace qvan::rpc
