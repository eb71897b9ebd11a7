/*
 * Tests the heartbeat sender: the JSON body it builds from identity fields and optional
 * chain-status callbacks, its URL parsing, and its start/stop reporting loop against a local HTTP
 * server. Endpoint runs an httplib server on its own thread and records each POST under a mutex.
 * It can hold requests on a condition variable, which lets the tests force timeouts and
 * cancellation. Log output is read through LogCapture, whose Messages strips the time prefix, and
 * is compared line by line.
 */
#include "mining/heartbeat.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "mining/log_capture.h"
#include "util/json_writer.h"

namespace qvan::mining {
namespace {

using namespace std::chrono_literals;

// A loopback endpoint on a port the system chose. Answers every POST with
// the configured status and body; with `hang` set it holds each request
// until Release (or its own destruction).
class Endpoint {
 public:
  struct Seen {
    std::string path, body, contentType, accept;
  };

  Endpoint() {
    // Each request is recorded and announced before the handler decides whether to hang, so
    // WaitForRequests counts a held request as arrived. hang_ counts down, so Hang(1) holds only
    // the first request. Once released_ is set it stays true, and any later hang returns at once.
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      int hangs = 0;
      {
        std::unique_lock<std::mutex> lock(mu_);
        seen_.push_back({req.path, req.body, req.get_header_value("Content-Type"), req.get_header_value("Accept")});
        cv_.notify_all();
        hangs = hang_;
        if (hang_ > 0) --hang_;
        if (hangs > 0) cv_.wait(lock, [this] { return released_; });
      }
      res.status = status_;
      if (!body_.empty()) res.set_content(body_, "text/plain");
    });
    // The server binds to a port the system chooses and listens on its own thread. The spin waits
    // until it is running so URL() is usable as soon as the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  // Release comes first so a held handler can return. Without it, stop and join could wait on a
  // request blocked forever.
  ~Endpoint() {
    Release();
    server_.stop();
    thread_.join();
  }

  // Set before the first request.
  void Answer(int status, std::string body = "") {
    // status_ and body_ are written without the lock and read by the handler, so they must be set
    // before any request arrives.
    status_ = status;
    body_ = std::move(body);
  }
  // The next `n` requests wait for Release.
  void Hang(int n) {
    std::lock_guard<std::mutex> lock(mu_);
    hang_ = n;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Waits up to ten seconds for the n-th request.
  bool WaitForRequests(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    // This returns false if fewer than n requests have been seen after ten seconds.
    return cv_.wait_for(lock, 10s, [&] { return seen_.size() >= n; });
  }
  std::vector<Seen> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  std::string URL(const std::string& path = "/hb") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  int status_ = 204;
  std::string body_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
  int hang_ = 0;
  bool released_ = false;
};

TEST(HeartbeatBody, LeavesOutWhatItHasNot) {
  struct Case {
    const char* name;
    HeartbeatSender::StatusFn status;
    HeartbeatSender::HeightFn height;
    HeartbeatSender::PeerHeightFn peer;
    std::string want;
  };
  const Case cases[] = {
      {"no sources", {}, {}, {}, R"({"address":"qAddr","hashrate":1234,"pubkey":"02ab","worker_id":"rig-1"})"},
      {"every source",
       [] { return "mining"; },
       [] { return uint64_t{812}; },
       [] { return int32_t{815}; },
       R"({"address":"qAddr","best_peer_height":815,"hashrate":1234,"height":812,"pubkey":"02ab","status":"mining","worker_id":"rig-1"})"},
      {"no peers, empty status",
       [] { return ""; },
       [] { return uint64_t{0}; },
       [] { return int32_t{0}; },
       R"({"address":"qAddr","hashrate":1234,"height":0,"pubkey":"02ab","worker_id":"rig-1"})"},
      {"negative peer height", {}, {}, [] { return int32_t{-1}; },
       R"({"address":"qAddr","hashrate":1234,"pubkey":"02ab","worker_id":"rig-1"})"},
  };
  for (const Case& c : cases) {
    // Only body() is called, so the unreachable URL on port 1 is never contacted.
    HeartbeatSender hb("http://127.0.0.1:1/", "02ab", "qAddr", "rig-1", [] { return int64_t{1234}; });
    hb.WithChainStatus(c.status, c.height, c.peer);
    EXPECT_EQ(util::WriteJSON(hb.body()), c.want) << c.name;
  }

  HeartbeatSender bare("http://127.0.0.1:1/", "02ab", "<a&b>", "", nullptr);
  EXPECT_EQ(util::WriteJSON(bare.body()),
            R"({"address":"\u003ca\u0026b\u003e","hashrate":0,"pubkey":"02ab","worker_id":""})");
}

// The scheme is matched case-insensitively and lowercased, and a missing path becomes "/". The
// query is kept, the fragment is dropped and IPv6 brackets are kept. An empty port or one above
// 65535, user information, and a space are all rejected.
TEST(HeartbeatURL, AcceptsOnlyAbsoluteHTTPURLs) {
  struct Case {
    std::string url, schemeHostPort, target, err;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/api/hb?x=1", "http://127.0.0.1:8080", "/api/hb?x=1", ""},
      {"HTTPS://explorer.example", "https://explorer.example", "/", ""},
      {"http://[::1]:9/p#frag", "http://[::1]:9", "/p", ""},
      {"explorer.example/hb", "", "", R"(parse "explorer.example/hb": missing scheme)"},
      {"ftp://x/", "", "", R"(parse "ftp://x/": unsupported scheme "ftp")"},
      {"http:///hb", "", "", R"(parse "http:///hb": missing host)"},
      {"http://h:99999/", "", "", R"(parse "http://h:99999/": invalid port)"},
      {"http://h:/", "", "", R"(parse "http://h:/": invalid port)"},
      {"http://user:pw@h/", "", "", R"(parse "http://user:pw@h/": user information is not supported)"},
      {"http://h/a b", "", "", R"(parse "http://h/a b": invalid character in URL)"},
  };
  for (const Case& c : cases) {
    auto r = parseHeartbeatURL(c.url);
    // For error cases only the message is checked; the result is not dereferenced.
    if (!c.err.empty()) {
      EXPECT_EQ(r.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.url << ": " << r.error().message();
    EXPECT_EQ(r->schemeHostPort, c.schemeHostPort);
    EXPECT_EQ(r->target, c.target);
  }
}

// An empty pubkey or an empty address disables the sender. Start then neither runs, logs nor sends
// anything.
TEST(HeartbeatConcurrent, StartDoesNothingWithoutIdentity) {
  Endpoint ep;
  testing::LogCapture log;
  for (auto [pub, addr] : {std::pair{"", "qAddr"}, std::pair{"02ab", ""}}) {
    HeartbeatSender hb(ep.URL(), pub, addr, "w", {});
    EXPECT_FALSE(hb.Enabled());
    hb.Start();
    EXPECT_FALSE(hb.Running());
    hb.Stop();
  }
  EXPECT_TRUE(log.Messages().empty());
  EXPECT_TRUE(ep.Requests().empty());
}

// The second Start and the second Stop change nothing, which is why exactly one "started" line
// appears. The worker id's quotes are escaped both in the log line and in the JSON body.
TEST(HeartbeatConcurrent, ReportsAtOnceThenEveryIntervalAndIsSilentOn204) {
  Endpoint ep;
  ep.Answer(204);
  testing::LogCapture log;
  HeartbeatSender hb(ep.URL(), "02ab", "qAddr", "rig \"1\"", [] { return int64_t{42}; });
  hb.WithChainStatus([] { return "syncing"; }, [] { return uint64_t{5}; }, [] { return int32_t{0}; });
  hb.SetInterval(20ms);
  hb.Start();
  hb.Start();
  ASSERT_TRUE(ep.WaitForRequests(3));
  hb.Stop();
  hb.Stop();
  // Nothing is logged for the answers; a report that Stop cut short may
  // log its cancellation.
  auto lines = log.Messages();
  // Whether Stop interrupts a report depends on timing, so a cancellation line is removed before
  // the exact comparison.
  std::erase(lines, "heartbeat: POST " + ep.URL() + ": request cancelled");
  EXPECT_EQ(lines, std::vector<std::string>{R"(Heartbeat sender started: )" + ep.URL() +
                                            R"( (worker="rig \"1\"", interval=20ms))"});
  const auto first = ep.Requests().at(0);
  EXPECT_EQ(first.path, "/hb");
  EXPECT_EQ(first.contentType, "application/json");
  EXPECT_EQ(first.accept, "application/json");
  EXPECT_EQ(first.body,
            R"({"address":"qAddr","hashrate":42,"height":5,"pubkey":"02ab","status":"syncing","worker_id":"rig \"1\""})");

  // Stopped means no more reports; a new Start reports again.
  const size_t sent = ep.Requests().size();
  // 60 ms is three intervals, and after Stop no request arrives in that time.
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(ep.Requests().size(), sent);
  hb.Start();
  ASSERT_TRUE(ep.WaitForRequests(sent + 1));
  hb.Stop();
}

// The log line shows the status code, then the status line and the trimmed body. The 603-character
// body loses its three leading whitespace characters and is cut to 509 'e's, while an empty body
// leaves nothing after the dash.
TEST(HeartbeatConcurrent, LogsTheTrimmedStartOfAnErrorAnswer) {
  struct Case {
    int status;
    std::string body, want;
  };
  const std::string longBody = "\n  " + std::string(600, 'e');
  const Case cases[] = {
      {500, longBody, "heartbeat: 500 500 Internal Server Error — " + std::string(509, 'e')},
      {404, "  no such miner \n", "heartbeat: 404 404 Not Found — no such miner"},
      {400, "", "heartbeat: 400 400 Bad Request — "},
  };
  for (const Case& c : cases) {
    Endpoint ep;
    ep.Answer(c.status, c.body);
    testing::LogCapture log;
    HeartbeatSender hb(ep.URL(), "02ab", "qAddr", "", {});
    // send() is called directly and synchronously, without Start, so the log holds only its one
    // line.
    hb.send();
    EXPECT_EQ(log.Messages(), std::vector<std::string>{c.want});
  }
}

TEST(HeartbeatConcurrent, LogsTransportFailuresAndBadURLs) {
  std::string closed;
  {
    // The endpoint is destroyed at the end of this scope, leaving a URL whose port no longer
    // listens.
    Endpoint ep;
    closed = ep.URL("/");
  }
  struct Case {
    std::string url, want;
  };
  const Case cases[] = {
      {closed, "heartbeat: POST " + closed + ": connection failed"},
      {"ftp://127.0.0.1/", R"(heartbeat: build request: parse "ftp://127.0.0.1/": unsupported scheme "ftp")"},
  };
  // The bad scheme is accepted at construction and only reported when send builds the request.
  for (const Case& c : cases) {
    testing::LogCapture log;
    HeartbeatSender hb(c.url, "02ab", "qAddr", "", {});
    hb.send();
    EXPECT_EQ(log.Messages(), std::vector<std::string>{c.want});
  }
}

// The first request is held past the 100 ms timeout and logged as timed out. The next tick, 300 ms
// later, sends a second request that is answered at once. lines[0] is the "started" line.
TEST(HeartbeatConcurrent, TimesOutAndReportsAgainAtTheNextTick) {
  Endpoint ep;
  ep.Hang(1);
  testing::LogCapture log;
  HeartbeatSender hb(ep.URL(), "02ab", "qAddr", "", {});
  hb.SetTimeout(100ms);
  hb.SetInterval(300ms);
  hb.Start();
  ASSERT_TRUE(ep.WaitForRequests(2));
  hb.Stop();
  const auto lines = log.Messages();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], "heartbeat: POST " + ep.URL() + ": request timed out after 100ms");
}

TEST(HeartbeatConcurrent, StopCancelsTheReportInProgress) {
  Endpoint ep;
  ep.Hang(1);
  testing::LogCapture log;
  HeartbeatSender hb(ep.URL(), "02ab", "qAddr", "", {});
  hb.SetTimeout(10min);  // only the cancellation can end the request
  hb.Start();
  ASSERT_TRUE(ep.WaitForRequests(1));
  // Stop must end the held request itself, so Running is false once Stop returns and the
  // cancellation is the last line logged.
  hb.Stop();
  EXPECT_FALSE(hb.Running());
  EXPECT_EQ(log.Messages().back(), "heartbeat: POST " + ep.URL() + ": request cancelled");
}

}  // namespace
}  // namespace qvan::mining
