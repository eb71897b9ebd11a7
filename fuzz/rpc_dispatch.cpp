// Arbitrary request bodies through the whole exchange (parsing, dispatch,
// the response), and arbitrary parameter lists for every method, against a
// small generated chain. Every answer must be one JSON document ending in
// a line feed.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "../tests/testutil/memdb.h"
#include "chain/blockchain.h"
#include "chaingen/chaingen.h"
#include "mempool/txpool.h"
#include "rpc/envelope.h"
#include "rpc/service.h"

using namespace qvan;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct Fixture {
  Fixture() : params(std::make_shared<chain::ChainParams>(chain::TestNetParams())) {
    auto r = chain::NewBlockchain(params, db);
    check(r.ok());
    bc = std::move(*r);
    chaingen::ChainGen gen(*params, {.seed = 2, .txs = 1, .coinbaseOutputs = 2});
    for (const auto& b : gen.Extend(gen.Genesis().Header.Hash(), 4)) check(bc->ConnectBlockUnchecked(b).ok());
    service = std::make_unique<rpc::Service>(rpc::ServiceDeps{*bc, pool, *params, nullptr, [] {}});
  }
  testutil::MemDB db;
  std::shared_ptr<chain::ChainParams> params;
  std::unique_ptr<chain::Blockchain> bc;
  mempool::TxPool pool;
  std::unique_ptr<rpc::Service> service;
};

void checkResponse(const std::string& out) {
  check(!out.empty() && out.back() == '\n');
  check(rpc::json::accept(out));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* f = new Fixture();
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    checkResponse(f->service->Handle(rest));
    return 0;
  }
  // A parameter list as a client would send it, for the method the first
  // byte picks; bytes that are not a list become a list of their hex text.
  const auto& methods = rpc::Service::Methods();
  const rpc::Method& m = methods[static_cast<size_t>(data[0] >> 1) % methods.size()];
  auto req = rpc::ParseRequest("{\"params\":" + std::string(rest) + "}");
  rpc::json params = req ? req->Params : rpc::json::array({util::Hex(util::ByteSpan(data + 1, size - 1))});
  checkResponse(rpc::WriteResponse(nullptr, f->service->Dispatch(m.name, params)));
  return 0;
}
