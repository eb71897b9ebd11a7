/*
 * Sends the miner's heartbeat: a report task posts body() as JSON once at Start and then each
 * interval, while a watchdog task on the same Background shares mu_ and cv_ with it. post
 * publishes the live client, its deadline and a cleared time-out flag under mu_ before sending,
 * and withdraws the client afterwards. The watchdog sleeps until a client appears, shuts it at its
 * deadline or on Stop, and exits once stopping with nothing in flight.
 */
#include "mining/heartbeat.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <utility>

#include "config/duration.h"
#include "config/quote.h"
#include "util/json_writer.h"
#include "util/log.h"

namespace qvan::mining {

using util::Errorf;

namespace {

// How often the watchdog repeats a cancellation that came before the
// request had a socket to shut.
constexpr std::chrono::milliseconds kCancelRetry{5};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Trims the logged error answer; an answer of only whitespace becomes empty.
std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Maps the common transport failures to readable text; any other code falls back to the library's
// own name in parentheses.
std::string describe(httplib::Error e) {
  switch (e) {
    case httplib::Error::Connection: return "connection failed";
    case httplib::Error::ConnectionTimeout: return "connection timed out";
    case httplib::Error::Read: return "reading the response failed";
    case httplib::Error::Write: return "writing the request failed";
    case httplib::Error::SSLConnection: return "TLS connection failed";
    case httplib::Error::SSLServerVerification: return "TLS server verification failed";
    default: return "request failed (" + httplib::to_string(e) + ")";
  }
}

}  // namespace

util::Result<HeartbeatEndpoint> parseHeartbeatURL(const std::string& url) {
  const std::string quoted = config::Quote(url);
  const size_t sep = url.find("://");
  if (sep == std::string::npos) return Errorf("parse {}: missing scheme", quoted);
  const std::string scheme = lower(url.substr(0, sep));
  if (scheme != "http" && scheme != "https") return Errorf("parse {}: unsupported scheme {}", quoted, config::Quote(scheme));
  const std::string rest = url.substr(sep + 3);
  const size_t end = rest.find_first_of("/?#");
  const std::string authority = rest.substr(0, end);
  std::string target = end == std::string::npos ? "/" : rest.substr(end);
  if (const size_t frag = target.find('#'); frag != std::string::npos) target.erase(frag);
  if (target.empty() || target[0] != '/') target.insert(target.begin(), '/');
  if (authority.empty()) return Errorf("parse {}: missing host", quoted);
  if (authority.find('@') != std::string::npos) return Errorf("parse {}: user information is not supported", quoted);
  // Bytes up to 0x20 (controls and space) and DEL are refused; bytes of 0x80 and above pass, as
  // they are compared unsigned.
  for (char c : authority + target)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return Errorf("parse {}: invalid character in URL", quoted);

  // An optional port after the host ("[v6]:port" for IPv6 literals).
  std::string host = authority, port;
  // Example: "[::1]:80" gives host "[::1]" and port "80"; "[::1]x" is refused, as is a bracket
  // that never closes.
  if (authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return Errorf("parse {}: unclosed IPv6 literal", quoted);
    host = authority.substr(0, close + 1);
    const std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Errorf("parse {}: invalid port", quoted);
      port = after.substr(1);
    }
  } else if (const size_t colon = authority.rfind(':'); colon != std::string::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty() || host == "[]") return Errorf("parse {}: missing host", quoted);
  auto digit = [](unsigned char c) { return c >= '0' && c <= '9'; };
  // An empty port is allowed only when no colon ends the authority, so "h:" is refused. The length
  // check runs before stoi, which keeps stoi within int range; the range check then refuses "0"
  // and "65536" and accepts "00080".
  const bool portOK = port.empty() ? authority.back() != ':'
                                   : port.size() <= 5 && std::all_of(port.begin(), port.end(), digit) &&
                                         std::stoi(port) >= 1 && std::stoi(port) <= 65535;
  if (!portOK) return Errorf("parse {}: invalid port", quoted);
  return HeartbeatEndpoint{scheme + "://" + authority, std::move(target)};
}

// An empty rateFn is swapped for one returning 0, so body() can call it without checking.
HeartbeatSender::HeartbeatSender(std::string url, std::string pubKeyHex, std::string address, std::string workerID,
                                 RateFn rateFn)
    : url_(std::move(url)),
      pubKey_(std::move(pubKeyHex)),
      address_(std::move(address)),
      workerID_(std::move(workerID)),
      rateFn_(rateFn ? std::move(rateFn) : RateFn([] { return int64_t{0}; })) {}

HeartbeatSender::~HeartbeatSender() { Stop(); }

void HeartbeatSender::WithChainStatus(StatusFn statusFn, HeightFn heightFn, PeerHeightFn bestPeerHeightFn) {
  statusFn_ = std::move(statusFn);
  heightFn_ = std::move(heightFn);
  bestPeerHeightFn_ = std::move(bestPeerHeightFn);
}

void HeartbeatSender::SetInterval(std::chrono::nanoseconds d) {
  if (d > std::chrono::nanoseconds::zero()) interval_ = d;
}

void HeartbeatSender::SetTimeout(std::chrono::nanoseconds d) {
  if (d > std::chrono::nanoseconds::zero()) timeout_ = d;
}

// The worker ID is not required; an empty one is still sent.
bool HeartbeatSender::Enabled() const { return !url_.empty() && !pubKey_.empty() && !address_.empty(); }

bool HeartbeatSender::Running() const { return bg_ && bg_->Running(); }

// Clearing stopping_ lets a restart after Stop work; otherwise post would return at once and the
// watchdog would exit. The new Background replaces the one from the previous run.
void HeartbeatSender::Start() {
  if (!Enabled() || Running()) return;
  {
    util::MutexLock lock(mu_);
    stopping_ = false;
  }
  bg_ = std::make_unique<util::Background>();
  bg_->Start();
  util::Logf("Heartbeat sender started: {} (worker={}, interval={})", url_, config::Quote(workerID_),
             config::FormatDuration(interval_));
  util::Background* bg = bg_.get();
  // The loop sends at once, then after each interval, until WaitFor returns false.
  bg->Go([this] { watchdog(); });
  bg->Go([this, bg] {
    send();
    while (bg->WaitFor(interval_)) send();
  });
}

// stopping_ is set and the condition variable notified before joining; without this, an idle
// watchdog would wait on cv_ forever and a request in flight would run to its time-out.
void HeartbeatSender::Stop() {
  if (!Running()) return;
  {
    util::MutexLock lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  bg_->Stop();
}

// Optional members appear only when their source is set; the peer height also needs a value above
// 0 and the status non-empty text.
nlohmann::json HeartbeatSender::body() const {
  nlohmann::json b = nlohmann::json::object();
  b["address"] = address_;
  b["hashrate"] = rateFn_();
  b["pubkey"] = pubKey_;
  b["worker_id"] = workerID_;
  if (heightFn_) b["height"] = heightFn_();
  if (bestPeerHeightFn_) {
    const int32_t h = bestPeerHeightFn_();
    if (h > 0) b["best_peer_height"] = h;
  }
  if (statusFn_) {
    std::string s = statusFn_();
    if (!s.empty()) b["status"] = std::move(s);
  }
  return b;
}

void HeartbeatSender::send() {
  std::string payload;
  try {
    // A serialization failure is logged and this report is dropped; the next tick tries again.
    payload = util::WriteJSON(body());
  } catch (const std::exception& e) {
    util::Logf("heartbeat: marshal: {}", e.what());
    return;
  }
  post(url_, payload);
}

void HeartbeatSender::post(const std::string& url, const std::string& payload) {
  auto endpoint = parseHeartbeatURL(url);
  if (!endpoint.ok()) {
    util::Logf("heartbeat: build request: {}", endpoint.error());
    return;
  }
  httplib::Client client(endpoint->schemeHostPort);
  if (!client.is_valid()) {
    util::Logf("heartbeat: build request: unusable endpoint {}", config::Quote(endpoint->schemeHostPort));
    return;
  }
  // The library's own limits back up the watchdog's overall one.
  client.set_connection_timeout(timeout_);
  client.set_read_timeout(timeout_);
  client.set_write_timeout(timeout_);

  httplib::Request req;
  req.method = "POST";
  req.path = endpoint->target;
  req.headers = {{"Content-Type", "application/json"},
                 {"Accept", "application/json"},
                 {"User-Agent", "zeridoded-heartbeat"}};
  req.body = payload;
  // The answer is read to its end; only the start of an error answer is kept.
  std::string head;
  // Returning true keeps the answer reading to its end. Example: two 300-byte chunks keep 300
  // bytes, then 212, and the rest is dropped.
  req.content_receiver = [&head](const char* data, size_t len, uint64_t, uint64_t) {
    if (head.size() < kHeartbeatErrorBodyLimit)
      head.append(data, std::min(len, kHeartbeatErrorBodyLimit - head.size()));
    return true;
  };

  const auto begin = std::chrono::steady_clock::now();
  {
    util::MutexLock lock(mu_);
    // A Stop that arrived before this point skips the request entirely. The deadline counts from
    // begin, so URL parsing and client setup are not timed.
    if (stopping_) return;
    inFlight_ = &client;
    deadline_ = begin + timeout_;
    timedOut_ = false;
  }
  // Wakes a watchdog that is waiting for a client to appear.
  cv_.notify_all();
  httplib::Response res;
  httplib::Error err = httplib::Error::Success;
  const bool ok = client.send(req, res, err);
  bool timedOut = false, stopping = false;
  {
    util::MutexLock lock(mu_);
    // The flags are read in the same critical section that withdraws the client, so a deadline
    // reached after this point cannot mark this request as timed out.
    inFlight_ = nullptr;
    timedOut = timedOut_;
    stopping = stopping_;
  }
  cv_.notify_all();

  if (!ok) {
    // The library's own limits may end the request a moment before the
    // watchdog does.
    timedOut = timedOut || std::chrono::steady_clock::now() - begin >= timeout_;
    // A time-out is reported first, then a cancellation, then the transport error.
    std::string why = timedOut   ? "request timed out after " + config::FormatDuration(timeout_)
                      : stopping ? std::string("request cancelled")
                                 : describe(err);
    util::Logf("heartbeat: POST {}: {}", url, why);
    return;
  }
  if (res.status < 400) return;
  // Example: status 503 with reason "Service Unavailable" gives "503 Service Unavailable"; an
  // empty reason gives just "503".
  const std::string statusText = res.reason.empty() ? std::to_string(res.status)
                                                    : std::to_string(res.status) + " " + res.reason;
  util::Logf("heartbeat: {} {} — {}", res.status, statusText, trimSpace(head));
}

// Holds mu_ throughout except while waiting, so inFlight_, deadline_ and the flags are always read
// together.
void HeartbeatSender::watchdog() {
  util::MutexLock lock(mu_);
  while (true) {
    if (inFlight_ == nullptr) {
      if (stopping_) return;
      cv_.wait(mu_);
      continue;
    }
    if (stopping_ || std::chrono::steady_clock::now() >= deadline_) {
      // timedOut_ is set only when not stopping, so a cancelled request is logged as cancelled
      // rather than timed out.
      if (!stopping_) timedOut_ = true;
      // The report task clears inFlight_ under mu_ before the client goes
      // away, so the client is alive here. A cancellation that came before
      // the request had its socket does nothing, hence the repeat.
      inFlight_->stop();
      cv_.wait_for(mu_, kCancelRetry);
      continue;
    }
    // Wakes at the deadline or on any notify; after post withdraws the client, the next pass
    // returns to the idle branch.
    cv_.wait_until(mu_, deadline_);
  }
}

}  // namespace qvan::mining
