// The HTTP side and the envelope, over a real connection on a loopback
// port: statuses, authentication, the exact response texts, body limits,
// time-outs and stop.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "rpc/envelope.h"
#include "util/log.h"
#include "rpc_fixture.h"

namespace qvan::rpc::testing {
namespace {

using namespace std::chrono_literals;

// A raw TCP connection to the loopback port, closed on destruction.
class RawConn {
 public:
  explicit RawConn(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A refused connection ends here. The last check of the stop test relies on that to show that
    // the listener is gone.
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~RawConn() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // MSG_NOSIGNAL keeps a write to a connection the server has already closed from raising SIGPIPE
  // and ending the test process. The result is true only when one send call accepts the whole
  // buffer; a partial send is not retried.
  bool Send(std::string_view data) { return send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size()); }
  // Reads until the text received ends with `tail`, or `wait` passes.
  std::string ReadUntil(std::string_view tail, std::chrono::milliseconds wait) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + wait;
    // Polls in 100 ms slices, so the deadline is checked even while nothing arrives. A poll that
    // times out just goes round again.
    while (!got.ends_with(tail) && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      // A recv of 0 means the peer closed and a negative one an error. Both end the read with
      // whatever has arrived, so callers must check the text they get back.
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  // True when the server closed the connection within `wait`.
  bool ClosedByPeerWithin(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    // A poll timeout or error gives false. If the socket becomes readable, only a zero-byte recv
    // (an orderly close) gives true; arriving data also gives false. That suits only connections
    // that expect no response.
    if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char c;
    return recv(fd_, &c, 1, 0) == 0;
  }

 private:
  int fd_ = -1;
};

// One three-block Node shared by the whole suite, built once. Each test puts its own HttpFront
// over node_->service, so every server stops when its test ends.
class ServerTest : public ::testing::Test {
 protected:
  // A static raw pointer, created before the suite's first test and deleted after its last.
  static void SetUpTestSuite() { node_ = new Node(3); }
  static void TearDownTestSuite() {
    delete node_;
    node_ = nullptr;
  }
  static Node* node_;
};
Node* ServerTest::node_ = nullptr;

// Every case posts to an arbitrary path with a text/plain type, so the server ignores both the
// path and the content type.
TEST_F(ServerTest, EnvelopeResponses) {
  HttpFront front(*node_->service);
  auto client = front.Client();
  const std::string genesis = util::Hex(node_->gen.Genesis().Header.Hash());
  struct Case {
    std::string body, want;
  };
  // A missing id is echoed as null. Key names match in any case, and a height given as the string
  // "0" is accepted. An object id comes back with sorted keys and <, & and > escaped. Batch
  // arrays, object params, a non-string method, trailing text, an empty body and 200 levels of
  // nesting all give -32700 with a null id. Unknown methods give -32601, keep the id, and match
  // names exactly.
  const std::vector<Case> cases = {
      {R"({"method":"getblockhash","params":[0]})", R"({"id":null,"result":")" + genesis + R"(","error":null})"},
      {R"({"id":"abc","method":"getblockhash","params":[0]})",
       R"({"id":"abc","result":")" + genesis + R"(","error":null})"},
      {R"(  {"ID":7,"METHOD":"getblockhash","Params":["0"],"jsonrpc":"2.0"}  )",
       R"({"id":7,"result":")" + genesis + R"(","error":null})"},
      {R"({"id":{"b":[1,2.5],"a":"<&>"},"method":"getblockhash","params":[0]})",
       R"({"id":{"a":"\u003c\u0026\u003e","b":[1,2.5]},"result":")" + genesis + R"(","error":null})"},
      {R"([{"id":1,"method":"getblockhash","params":[0]}])",
       R"({"id":null,"result":null,"error":{"code":-32700,"message":"failed to parse JSON"}})"},
      {R"({"id":1,"method":"getblockhash","params":{"h":0}})",
       R"({"id":null,"result":null,"error":{"code":-32700,"message":"failed to parse JSON"}})"},
      {R"({"id":1,"method":5})", R"({"id":null,"result":null,"error":{"code":-32700,"message":"failed to parse JSON"}})"},
      {R"({"id":1,"method":"stop"} x)",
       R"({"id":null,"result":null,"error":{"code":-32700,"message":"failed to parse JSON"}})"},
      {"", R"({"id":null,"result":null,"error":{"code":-32700,"message":"failed to parse JSON"}})"},
      {R"({"id":1,"method":"getBlock"})",
       R"({"id":1,"result":null,"error":{"code":-32601,"message":"method not found: getBlock"}})"},
      {R"({"id":1})", R"({"id":1,"result":null,"error":{"code":-32601,"message":"method not found: "}})"},
      {R"({"id":1,"method":"getblockhash","params":null})",
       R"({"id":1,"result":null,"error":{"code":-32602,"message":"height required"}})"},
      {R"({"id":1,"method":"getblockhash","params":[99]})",
       R"({"id":1,"result":null,"error":{"code":-32603,"message":"block not found: get block hash at height 99: key not found"}})"},
      {"{\"id\":" + std::string(200, '[') + std::string(200, ']') + ",\"method\":\"getblockhash\"}",
       R"({"id":null,"result":null,"error":{"code":-32700,"message":"failed to parse JSON"}})"},
  };
  // Every envelope, errors included, is sent with status 200 and application/json, and the body
  // ends in a newline.
  for (const Case& c : cases) {
    auto res = client->Post("/any/path", c.body, "text/plain");
    ASSERT_TRUE(res) << c.body;
    EXPECT_EQ(res->status, 200) << c.body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json") << c.body;
    EXPECT_EQ(res->body, c.want + "\n") << c.body;
  }
}

// With credentials missing, a GET gets 401 rather than 405, so authentication is checked before
// the HTTP method. The userOnly front, whose password is empty, answers without credentials.
TEST_F(ServerTest, AuthenticationAndMethodCheck) {
  HttpFront withAuth(*node_->service, {}, "alice", "s3cret");
  HttpFront userOnly(*node_->service, {}, "alice", "");
  struct Case {
    const char* name;
    HttpFront* front;
    bool post;
    const char* user;
    const char* pass;
    int status;
    const char* body;
  };
  // A null body means a successful call's body is not compared; only its status and headers are.
  const char* ok = nullptr;
  const std::vector<Case> cases = {
      {"GET without credentials", &withAuth, false, nullptr, nullptr, 401, "unauthorized\n"},
      {"POST without credentials", &withAuth, true, nullptr, nullptr, 401, "unauthorized\n"},
      {"wrong password", &withAuth, true, "alice", "s3creT", 401, "unauthorized\n"},
      {"wrong user", &withAuth, true, "alicf", "s3cret", 401, "unauthorized\n"},
      {"longer password", &withAuth, true, "alice", "s3cret!", 401, "unauthorized\n"},
      {"GET with credentials", &withAuth, false, "alice", "s3cret", 405, "method not allowed\n"},
      {"POST with credentials", &withAuth, true, "alice", "s3cret", 200, ok},
      {"only a user configured", &userOnly, true, nullptr, nullptr, 200, ok},
      {"GET without auth configured", &userOnly, false, nullptr, nullptr, 405, "method not allowed\n"},
  };
  for (const Case& c : cases) {
    auto client = c.front->Client();
    // Without a user, the client sends no Authorization header at all.
    if (c.user) client->set_basic_auth(c.user, c.pass);
    auto res = c.post ? client->Post("/", R"({"method":"getblockcount"})", "application/json") : client->Get("/");
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    if (c.body) {
      EXPECT_EQ(res->body, c.body) << c.name;
    }
    // The challenge header appears on each 401. On every other status it is absent, which
    // get_header_value reports as an empty string.
    EXPECT_EQ(res->get_header_value("WWW-Authenticate"), c.status == 401 ? "Basic realm=\"ruduvuru-viv\"" : "")
        << c.name;
  }
  // A malformed header is refused like a missing one.
  auto client = withAuth.Client();
  // "!!!" is not valid base64, so the credentials cannot be decoded.
  auto res = client->Post("/", {{"Authorization", "Basic !!!"}}, "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
}

// The limit is 4 << 20 = 4194304 bytes. A body that is too large is cut and still reaches the
// envelope, so the answer is a -32700 parse error with status 200, not an HTTP error.
TEST_F(ServerTest, BodyOverLimitIsCutAndFailsToParse) {
  HttpFront front(*node_->service);
  auto client = front.Client();
  // A valid request padded with spaces past the limit: cut, it is unfinished.
  std::string body = R"({"id":1,"method":"getblockhash","params":[0])" + std::string(4 << 20, ' ') + "}";
  auto res = client->Post("/", body, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"id":null,"result":null,"error":{"code":-32700,"message":"failed to parse JSON"}})"
                       "\n");
  // Exactly at the limit it is read whole.
  std::string head = R"({"id":1,"method":"getblockhash","params":[0]})";
  // The head loses its final brace and gets it back after the padding. For a head of n characters
  // that is (n - 1) + (4194304 - n) + 1 = 4194304 bytes, so the limit is inclusive.
  body = head.substr(0, head.size() - 1) + std::string((4 << 20) - head.size(), ' ') + "}";
  ASSERT_EQ(body.size(), size_t{4 << 20});
  res = client->Post("/", body, "application/json");
  ASSERT_TRUE(res);
  // Only the first 200 characters are printed on failure, so the log is not flooded with 4 MiB of
  // spaces.
  EXPECT_NE(res->body.find("\"error\":null"), std::string::npos) << res->body.substr(0, 200);
}

// Clients that connect and send nothing neither block real requests nor
// hold the server for ever.
TEST_F(ServerTest, SilentConnectionsDoNotBlockRequests) {
  // Six silent connections stay under maxConnections of 8, leaving room for the real client.
  ServerOptions opts;
  opts.idleTimeout = 1s;
  opts.readTimeout = 1000ms;
  opts.maxConnections = 8;
  HttpFront front(*node_->service, opts);
  std::vector<std::unique_ptr<RawConn>> silent;
  for (int i = 0; i < 6; ++i) {
    silent.push_back(std::make_unique<RawConn>(front.Port()));
    ASSERT_TRUE(silent.back()->ok());
  }
  auto client = front.Client();
  auto started = std::chrono::steady_clock::now();
  nlohmann::json r = Call(*client, "getblockhash", {0});
  EXPECT_EQ(r["error"], nullptr);
  // 900 ms is below both 1 s time-outs, so an answer in that time shows the request was not queued
  // behind the silent connections.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 900ms) << "a real request waited for silent connections";
  // The server drops them once they have been idle too long.
  EXPECT_TRUE(silent.front()->ClosedByPeerWithin(5000ms));

  // More silent connections than the server serves at once: they are
  // dropped after the time-out and the real request then goes through.
  std::vector<std::unique_ptr<RawConn>> flood;
  // Twelve more on top of the remaining silent ones exceed the limit of 8. The client's 30 s read
  // time-out leaves time for the server to drop idle connections after 1 s.
  for (int i = 0; i < 12; ++i) flood.push_back(std::make_unique<RawConn>(front.Port()));
  r = Call(*client, "getblockhash", {0});
  EXPECT_EQ(r["error"], nullptr);
}

// A node of its own, so requesting stop leaves the suite's shared node_ untouched. Both calls get
// the same reply, and "ignored" shows that params are not read.
TEST_F(ServerTest, StopTwiceAnswersBothAndRequestsOnce) {
  Node node(0);
  HttpFront front(*node.service);
  auto client = front.Client();
  for (int i = 0; i < 2; ++i) {
    auto res = client->Post("/", R"({"id":1,"method":"stop","params":["ignored"]})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "{\"id\":1,\"result\":\"Quorvan node stopping.\",\"error\":null}\n");
  }
  EXPECT_EQ(node.stopRequests.load(), 1);
  EXPECT_TRUE(node.service->StopRequested());
}

// Stop does not wait for idle connections to time out: a keep-alive
// connection between requests and one that never sent a request are closed
// at once, while a request being answered still gets its whole response.
TEST(ServerStop, ClosesIdleConnectionsAndFinishesTheRequestInFlight) {
  // `entered` tells the test that the handler has reached the slow request. `release`, shared as
  // `released`, holds the handler there until the test lets it go, so Stop meets a request in
  // flight.
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  Server server([&](std::optional<std::string_view> body) {
    if (body && *body == "slow") {
      entered.set_value();
      released.wait();
      return std::string("{\"slow\":true}\n");
    }
    return std::string("{}\n");
  }, ServerOptions{.idleTimeout = 60s});
  ASSERT_TRUE(server.Start("127.0.0.1:0").ok());
  const int port = server.Port();

  RawConn keepAlive(port), silent(port);
  ASSERT_TRUE(keepAlive.ok() && silent.ok());
  // A hand-written HTTP/1.1 request without "Connection: close", so the connection stays open
  // after the response. The Content-Length of 5 matches "quick".
  ASSERT_TRUE(keepAlive.Send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nquick"));
  // The handler's "{}\n" ends the response body, so reading can stop there.
  std::string first = keepAlive.ReadUntil("{}\n", 10s);
  ASSERT_TRUE(first.starts_with("HTTP/1.1 200")) << first;
  EXPECT_EQ(first.find("Connection: close"), std::string::npos) << "the connection should stay open";

  int slowStatus = 0;
  std::string slowBody, slowConnection;
  // The slow Post blocks until release, so it runs on its own thread. The values it writes are
  // read only after join.
  std::thread slowClient([&] {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(30, 0);
    if (auto r = c.Post("/", "slow", "application/json")) {
      slowStatus = r->status;
      slowBody = r->body;
      slowConnection = r->get_header_value("Connection");
    }
  });
  // Stop must not start until the slow request is inside the handler.
  entered.get_future().wait();

  std::atomic<bool> stopped{false};
  const auto stopStarted = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration stopTook{};
  // Stop is expected to block until the slow request is answered, so it runs on a thread of its
  // own.
  std::thread stopper([&] {
    server.Stop();
    stopTook = std::chrono::steady_clock::now() - stopStarted;
    stopped = true;
  });
  // Both idle connections end while the slow request is still being served.
  EXPECT_TRUE(keepAlive.ClosedByPeerWithin(10s));
  EXPECT_TRUE(silent.ClosedByPeerWithin(10s));
  // Both idle connections have closed while Stop is still running, which shows Stop waits for the
  // request in flight.
  EXPECT_FALSE(stopped.load()) << "Stop returned before the request in flight was answered";
  // Lets the handler return, after which Stop can finish.
  release.set_value();
  slowClient.join();
  stopper.join();
  EXPECT_EQ(slowStatus, 200);
  EXPECT_EQ(slowBody, "{\"slow\":true}\n");
  // The answer to the request in flight tells its client that the connection closes.
  EXPECT_EQ(slowConnection, "close");
  // Far below the 60 s the idle connections would have been given.
  EXPECT_LT(stopTook, 20s);
  // Connecting after Stop fails, so the listening socket is gone.
  EXPECT_FALSE(RawConn(port).ok()) << "the listener is still open";
}

// A missing port, an unbracketed IPv6 address with a port, and a named port are refused with these
// exact texts. A bracketed IPv6 address and a host name with port 0 start.
TEST(ServerStart, AddressChecks) {
  Node node(0);
  struct Case {
    std::string addr, err;  // err empty: starts
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "invalid RPC address \"127.0.0.1\": address 127.0.0.1: missing port in address"},
      {"::1:80", "invalid RPC address \"::1:80\": address ::1:80: too many colons in address"},
      {"127.0.0.1:http", "invalid RPC address \"127.0.0.1:http\": address 127.0.0.1:http: invalid port"},
      {"[::1]:0", ""},
      {"localhost:0", ""},
  };
  for (const Case& c : cases) {
    // A new Server per case. Stop is called after each case whether Start succeeded or not.
    Server s([](std::optional<std::string_view>) { return std::string("{}\n"); });
    util::Error e = s.Start(c.addr);
    EXPECT_EQ(e.message(), c.err) << c.addr;
    s.Stop();
    s.Stop();  // the second Stop does nothing
  }
}

// SetLogSink takes a plain function, so the captured text lives at namespace scope. keepLine
// overwrites it, so only the last line is kept.
std::string lastLogLine;
void keepLine(std::string_view line) { lastLogLine = std::string(line); }

// A port already in use does not fail Start: the error only goes to the log, and Port stays 0.
TEST(ServerStart, PortInUseIsOnlyLogged) {
  Server first([](std::optional<std::string_view>) { return std::string("{}\n"); });
  ASSERT_TRUE(first.Start("127.0.0.1:0").ok());
  Server second([](std::optional<std::string_view>) { return std::string("{}\n"); });
  const std::string addr = "127.0.0.1:" + std::to_string(first.Port());
  // The sink is installed only around the second Start, so the kept line is one written during it.
  util::SetLogSink(keepLine);
  EXPECT_TRUE(second.Start(addr).ok());
  util::SetLogSink(nullptr);
  EXPECT_EQ(second.Port(), 0);
  // find rather than equality, because the log line carries text before the part compared.
  EXPECT_NE(lastLogLine.find(" [rpc] server error: listen tcp " + addr + ": bind: Address already in use\n"),
            std::string::npos)
      << lastLogLine;
}

}  // namespace
}  // namespace qvan::rpc::testing
