// The JSON-RPC service: the method table and the dispatch of one request
// body to a response, over the chain, the pool and (when present) the peer
// server and the miner. The HTTP side (rpc/server.h) hands it bodies.
//
// Thread safety: Handle, Dispatch and SetMiner may be called from any number
// of threads at once. The service holds no lock of its own beyond the one
// guarding the miner reference; the methods reach shared state through the
// operations of Blockchain, TxPool, PeerNetwork and MinerStatus, which lock
// for themselves.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chain/blockchain.h"
#include "chain/params.h"
#include "mempool/txpool.h"
#include "rpc/node_view.h"
#include "rpc/reply.h"
#include "util/thread_annotations.h"

namespace qvan::rpc {

class Service;

// One method: its name as clients call it (case-sensitive) and its handler.
struct Method {
  std::string_view name;
  Reply (*handler)(Service& s, const json& params);
};

// The parts of the node the methods use. The references must outlive the
// service.
struct ServiceDeps {
  chain::Blockchain& bc;
  mempool::TxPool& pool;
  const chain::ChainParams& params;
  PeerNetwork* peers = nullptr;  // absent: no peers
  // Called by the "stop" method the first time it is called; must not block.
  std::function<void()> requestStop;
};

class Service {
 public:
  explicit Service(ServiceDeps deps);

  // The whole exchange for one request body: parsing (-32700 "failed to
  // parse JSON" with a null id), dispatch and the response text; nullopt
  // stands for a body that could not be read (-32700 "failed to read
  // request body").
  std::string Handle(std::optional<std::string_view> body);

  // Runs the named method; -32601 "method not found: %s" for an unknown one.
  Reply Dispatch(std::string_view method, const json& params);

  // Makes the miner visible to the methods (once mining has started).
  void SetMiner(std::shared_ptr<MinerStatus> miner) EXCLUDES(mu_);
  std::shared_ptr<MinerStatus> Miner() const EXCLUDES(mu_);

  // True once "stop" has been called.
  bool StopRequested() const { return stopRequested_.load(); }
  // What "stop" does: the first call requests the node's shutdown.
  void RequestStop();

  chain::Blockchain& Chain() const { return deps_.bc; }
  mempool::TxPool& Pool() const { return deps_.pool; }
  const chain::ChainParams& Params() const { return deps_.params; }
  PeerNetwork* Peers() const { return deps_.peers; }

  // Every method, in the order clients see them documented.
  static const std::vector<Method>& Methods();

 private:
  ServiceDeps deps_;
  mutable util::Mutex mu_;
  std::shared_ptr<MinerStatus> miner_ GUARDED_BY(mu_);
  std::atomic<bool> stopRequested_{false};
};

}  // namespace qvan::rpc
