/*
 * Builds the peer server, caps its peer count, starts listening on the configured address and
 * dials the seed peers. If listening fails, it returns an error that names the address, and no
 * seed is dialled.
 */
#include "node/p2p_setup.h"

#include "util/log.h"

namespace qvan::node {

util::Result<std::unique_ptr<network::PeerServer>> StartPeerServer(const config::Config& cfg,
                                                                   const chain::ChainParams& params,
                                                                   chain::Blockchain& bc, mempool::TxPool& pool) {
  auto srv = std::make_unique<network::PeerServer>(bc, pool, params);
  srv->SetMaxPeers(cfg.MaxPeers);
  if (util::Error err = srv->Start(cfg.P2PAddr)) return util::Errorf("Start P2P server on {}: {}", cfg.P2PAddr, err);
  // The network's built-in seeds come first, then the operator's; the lists are joined without
  // removing duplicates.
  std::vector<std::string> seeds = params.SeedPeers;
  seeds.insert(seeds.end(), cfg.SeedPeers.begin(), cfg.SeedPeers.end());
  if (!seeds.empty()) {
    util::Logf("Connecting to {} seed peer(s)...", seeds.size());
    srv->ConnectSeeds(seeds);
  }
  return srv;
}

}  // namespace qvan::node
