/*
 * Builds the node's JSON-RPC endpoint: RPCNode::Start wraps the peer server and, later through
 * SetMiner, the miner in small adapter views of the rpc interfaces, hands them to an rpc::Service,
 * and runs an rpc::Server whose request handler calls that service. The adapters hold references
 * only, so the wrapped objects must outlive serving.
 */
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

// The peer server as the RPC methods see it.
class PeerView final : public rpc::PeerNetwork {
 public:
  explicit PeerView(network::PeerServer& srv) : srv_(srv) {}
  size_t PeerCount() const override { return srv_.PeerCount(); }
  // Copies four fields of each peer record into a PeerSummary, in the server's order.
  std::vector<rpc::PeerSummary> GetPeerInfo() const override {
    std::vector<rpc::PeerSummary> out;
    for (const auto& p : srv_.GetPeerInfo()) out.push_back({p.addr, p.inbound, p.useragent, p.startheight});
    return out;
  }
  // Dereferences the shared transaction, so a null TransactionRef must not reach this.
  void BroadcastTx(const primitives::TransactionRef& tx) override { srv_.BroadcastTx(*tx); }
  void BroadcastBlock(const primitives::Block& block) override { srv_.BroadcastBlock(block); }

 private:
  network::PeerServer& srv_;
};

}  // namespace

void RPCNode::SetMiner(mining::CpuMiner* miner) {
  // A null miner clears the service's view; a non-null one is held by reference inside the
  // MinerView.
  service_->SetMiner(miner ? std::make_shared<MinerView>(*miner) : nullptr);
}

util::Result<std::unique_ptr<RPCNode>> RPCNode::Start(const config::Config& cfg, chain::Blockchain& bc,
                                                      mempool::TxPool& pool, const chain::ChainParams& params,
                                                      network::PeerServer* peers, std::function<void()> requestStop) {
  std::unique_ptr<RPCNode> node(new RPCNode());
  // Without a peer server the service gets a null PeerNetwork pointer.
  if (peers) node->peers_ = std::make_unique<PeerView>(*peers);
  node->service_ =
      std::make_unique<rpc::Service>(rpc::ServiceDeps{bc, pool, params, node->peers_.get(), std::move(requestStop)});
  rpc::Service* service = node->service_.get();
  // The handler keeps a raw service pointer; server_ is declared after service_, so it is
  // destroyed first and never calls a freed service.
  node->server_ = std::make_unique<rpc::Server>(
      [service](std::optional<std::string_view> body) { return service->Handle(body); });

  if (!cfg.RPCUser.empty() && !cfg.RPCPass.empty()) {
    node->server_->SetAuth(cfg.RPCUser, cfg.RPCPass);
    util::Logf("[rpc] HTTP Basic Auth enabled");
  } else if (!cfg.RPCAddr.empty()) {
    std::string host, port;
    // The warning is logged both when SplitHostPort returns a true value and when the host is not
    // loopback.
    if (rpc::SplitHostPort(cfg.RPCAddr, host, port) || !rpc::IsLoopbackHost(host))
      util::Logf("[rpc] WARNING: non-localhost RPC with no auth — set --rpc-user and --rpc-pass");
  }
  // On a start error the half-built node is destroyed here: server_ first, then service_, then
  // peers_.
  if (util::Error e = node->server_->Start(cfg.RPCAddr)) return e;
  return node;
}

}  // namespace qvan::node
