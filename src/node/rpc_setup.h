// The node's JSON-RPC server: the service over the chain and the pool, its
// credentials and its HTTP server, started in the driver's start-up
// sequence and stopped in its shutdown sequence.
#pragma once

#include <functional>
#include <memory>

#include "chain/blockchain.h"
#include "config/config.h"
#include "mempool/txpool.h"
#include "mining/cpu_miner.h"
#include "network/peer_server.h"
#include "rpc/server.h"
#include "rpc/service.h"
#include "util/result.h"

namespace qvan::node {

class RPCNode {
 public:
  // Creates the service (no miner yet) and the server; sets the credentials
  // when both are configured and logs "[rpc] HTTP Basic Auth enabled",
  // otherwise warns "[rpc] WARNING: non-localhost RPC with no auth — set
  // --rpc-user and --rpc-pass" when the listen host is not loopback; then
  // starts serving on cfg.RPCAddr. `requestStop` is called once when a
  // client calls "stop"; it must not block. `peers` may be null and must
  // outlive the server's serving. Error: the server's Start error.
  static util::Result<std::unique_ptr<RPCNode>> Start(const config::Config& cfg, chain::Blockchain& bc,
                                                      mempool::TxPool& pool, const chain::ChainParams& params,
                                                      network::PeerServer* peers, std::function<void()> requestStop);

  // Closes the HTTP server; does nothing the second time.
  void Stop() { server_->Stop(); }

  // Lets the methods see the miner once it runs; it must outlive the
  // server's serving (the driver stops the server before the miner goes).
  void SetMiner(mining::CpuMiner* miner);

  rpc::Service& Service() { return *service_; }

 private:
  RPCNode() = default;
  std::unique_ptr<rpc::PeerNetwork> peers_;
  std::unique_ptr<rpc::Service> service_;
  std::unique_ptr<rpc::Server> server_;
};

}  // namespace qvan::node
