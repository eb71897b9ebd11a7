// The node's peer-to-peer start-up: the peer server on the configured
// address, then its seed connections.
#pragma once

#include <memory>

#include "chain/blockchain.h"
#include "config/config.h"
#include "mempool/txpool.h"
#include "network/peer_server.h"
#include "util/result.h"

namespace qvan::node {

// Creates the peer server (with cfg.MaxPeers when above 0), starts it on
// cfg.P2PAddr and, when there are any, connects the seeds: the network's
// first, then the configured ones ("Connecting to %d seed peer(s)...").
// Error: "Start P2P server on %s: %v". The caller stops the server.
util::Result<std::unique_ptr<network::PeerServer>> StartPeerServer(const config::Config& cfg,
                                                                   const chain::ChainParams& params,
                                                                   chain::Blockchain& bc, mempool::TxPool& pool);

}  // namespace qvan::node
