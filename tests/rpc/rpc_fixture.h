// A node's RPC service over a generated testnet chain in an in-memory store,
// served over HTTP on a loopback port the system chooses, and a client.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <string>
#include <vector>

#include "chain/blockchain.h"
#include "chaingen/chaingen.h"
#include "mempool/txpool.h"
#include "rpc/server.h"
#include "rpc/service.h"
#include "testutil/memdb.h"

namespace qvan::rpc::testing {

// The chain, the pool and the service, without HTTP.
struct Node {
  explicit Node(size_t blocks, chaingen::Options opts = {.seed = 7, .txs = 2, .coinbaseOutputs = 4})
      : params(std::make_shared<chain::ChainParams>(chain::TestNetParams())), gen(*params, opts) {
    auto r = chain::NewBlockchain(params, db);
    if (!r.ok()) throw std::runtime_error(r.error().message());
    bc = std::move(*r);
    if (blocks > 0) this->blocks = gen.Extend(gen.Genesis().Header.Hash(), blocks);
    for (const auto& b : this->blocks) {
      util::Error e = bc->ConnectBlockUnchecked(b);
      if (e) throw std::runtime_error(e.message());
    }
    service = std::make_unique<Service>(ServiceDeps{*bc, pool, *params, nullptr, [this] { ++stopRequests; }});
  }

  testutil::MemDB db;
  std::shared_ptr<chain::ChainParams> params;
  chaingen::ChainGen gen;
  std::unique_ptr<chain::Blockchain> bc;
  mempool::TxPool pool;
  std::vector<primitives::Block> blocks;  // heights 1, 2, ...
  std::atomic<int> stopRequests{0};
  std::unique_ptr<Service> service;
};

// An HTTP server in front of a service; Stop on destruction.
class HttpFront {
 public:
  HttpFront(Service& service, ServerOptions opts = {}, std::string user = "", std::string pass = "")
      : server_([&service](std::optional<std::string_view> body) { return service.Handle(body); }, opts) {
    server_.SetAuth(std::move(user), std::move(pass));
    util::Error e = server_.Start("127.0.0.1:0");
    if (e || server_.Port() == 0) throw std::runtime_error("rpc server did not start");
  }
  ~HttpFront() { server_.Stop(); }
  int Port() const { return server_.Port(); }
  Server& server() { return server_; }

  std::unique_ptr<httplib::Client> Client() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", server_.Port());
    c->set_read_timeout(30, 0);
    return c;
  }

 private:
  Server server_;
};

// The parsed response of one call through `client`.
inline nlohmann::json Call(httplib::Client& client, const std::string& method, nlohmann::json params = nlohmann::json::array()) {
  nlohmann::json req = {{"id", 1}, {"method", method}, {"params", std::move(params)}};
  auto res = client.Post("/", req.dump(), "application/json");
  if (!res || res->status != 200) return nlohmann::json("http failure");
  return nlohmann::json::parse(res->body);
}

}  // namespace qvan::rpc::testing

namespace qvan::rpc::testing {

// The response's "result" when it has no error, else {"error": error}.
inline nlohmann::json Outcome(const nlohmann::json& response) {
  if (!response.is_object()) return response;
  if (!response["error"].is_null()) return {{"error", response["error"]}};
  return response["result"];
}

inline nlohmann::json Err(int code, const std::string& message) {
  return {{"error", {{"code", code}, {"message", message}}}};
}

// One row of a method table: the call and what it must answer.
struct MethodCase {
  std::string method;
  nlohmann::json params;
  nlohmann::json want;  // the result, or Err(...)
};

inline void RunCases(httplib::Client& client, const std::vector<MethodCase>& cases) {
  for (const MethodCase& c : cases)
    EXPECT_EQ(Outcome(Call(client, c.method, c.params)), c.want) << c.method << " " << c.params.dump();
}

// A node of `blocks` generated blocks with its HTTP front, built once per
// test binary and shared by the tests that only read.
struct SharedChain {
  static constexpr size_t kBlocks = 110;
  static SharedChain& Get() {
    static SharedChain c;  // stopped at exit, so no thread outlives the test
    return c;
  }
  Node node{kBlocks};
  HttpFront front{*node.service};
};

}  // namespace qvan::rpc::testing
