// What the methods may ask of the parts of the node that live above the
// chain and the pool: the peer server and the miner. The driver adapts the
// real components to these interfaces; either may be absent, and methods
// then answer as for a node without peers or without a running miner.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "primitives/block.h"

namespace qvan::rpc {

struct PeerSummary {
  std::string addr;
  bool inbound = false;
  std::string useragent;
  int64_t startheight = 0;
};

// Every method is called from RPC connection threads and must lock for
// itself.
class PeerNetwork {
 public:
  virtual ~PeerNetwork() = default;
  virtual size_t PeerCount() const = 0;
  virtual std::vector<PeerSummary> GetPeerInfo() const = 0;
  // Announces to every peer.
  virtual void BroadcastTx(const primitives::TransactionRef& tx) = 0;
  virtual void BroadcastBlock(const primitives::Block& block) = 0;
};

class MinerStatus {
 public:
  virtual ~MinerStatus() = default;
  // Hashes per second over the miner's last measuring interval.
  virtual double HashRate() const = 0;
  virtual bool IsRunning() const = 0;
};

}  // namespace qvan::rpc
