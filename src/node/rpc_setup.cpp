#include "node/rpc_setup.h"

#include "util/log.h"

namespace qvan::node {

namespace {

// The miner as the RPC methods see it.
class MinerView final : public rpc::MinerStatus {
 public:
  explicit MinerView(mining::CpuMiner& miner) : miner_(miner) {}
  double HashRate() const override { return static_cast<double>(miner_.HashRate()); }
  bool IsRunning() const override { return miner_.IsRunning(); }

 private:
  mining::CpuMiner& miner_;
};

}  // namespace

void RPCNode::SetMiner(mining::CpuMiner* miner) {
  service_->SetMiner(miner ? std::make_shared<MinerView>(*miner) : nullptr);
}

util::Result<std::unique_ptr<RPCNode>> RPCNode::Start(const config::Config& cfg, chain::Blockchain& bc,
                                                      mempool::TxPool& pool, const chain::ChainParams& params,
                                                      rpc::PeerNetwork* peers, std::function<void()> requestStop) {
  std::unique_ptr<RPCNode> node(new RPCNode());
  node->service_ = std::make_unique<rpc::Service>(rpc::ServiceDeps{bc, pool, params, peers, std::move(requestStop)});
  rpc::Service* service = node->service_.get();
  node->server_ = std::make_unique<rpc::Server>(
      [service](std::optional<std::string_view> body) { return service->Handle(body); });

  if (!cfg.RPCUser.empty() && !cfg.RPCPass.empty()) {
    node->server_->SetAuth(cfg.RPCUser, cfg.RPCPass);
    util::Logf("[rpc] HTTP Basic Auth enabled");
  } else if (!cfg.RPCAddr.empty()) {
    std::string host, port;
    if (rpc::SplitHostPort(cfg.RPCAddr, host, port) || !rpc::IsLoopbackHost(host))
      util::Logf("[rpc] WARNING: non-localhost RPC with no auth — set --rpc-user and --rpc-pass");
  }
  if (util::Error e = node->server_->Start(cfg.RPCAddr)) return e;
  return node;
}

}  // namespace qvan::node
