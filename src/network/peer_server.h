// The node's peer-to-peer endpoint. It listens for inbound connections,
// dials outbound ones (seeds), runs the encrypted handshake on each, keeps
// the table of live peers, funnels every received message through one
// inbox into one handling thread (network/handlers.h), pings every peer,
// keeps asking the best peer for blocks, and announces new blocks and
// transactions. The rest of the node reaches the network only through it.
//
// Lifecycle: constructed → Start (listener open, threads running) → Stop
// (listener closed, every peer disconnected, every thread joined). Start
// and Stop follow util/background.h: a second call does nothing; a stopped
// server is not restarted.
//
// Memory: the inbox holds at most 256 messages and 32 MiB of payload
// (readers wait for room); each peer's send queue at most 2048 messages
// and 8 MiB of payload, with block replies loaded only when written.
//
// Threading: every public member is safe from any thread. The peer table
// has its own reader-writer lock, held only briefly or while queueing (a
// send never waits more than 2 s); no lock of the server is held while
// calling into the chain.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "chain/blockchain.h"
#include "mempool/orphan_pool.h"
#include "mempool/txpool.h"
#include "network/handlers.h"
#include "network/net_addr.h"
#include "network/payloads.h"
#include "network/peer.h"
#include "util/background.h"
#include "util/thread_annotations.h"

namespace qvan::network {

constexpr int defaultMaxPeers = 125;
constexpr size_t kInboxCapacity = 256;
constexpr size_t kInboxMaxBytes = 32u << 20;  // 32 MiB

// Returned by WaitForInitialSync when its deadline passes.
extern const util::Error ErrDeadlineExceeded;  // "context deadline exceeded"
// Returned by WaitForInitialSync when the server stops.
extern const util::Error ErrServerStopped;  // "peer server stopped"

// Periods of the server's background work; the defaults are the node's.
struct ServerTiming {
  std::chrono::milliseconds dialTimeout{10000};
  std::chrono::milliseconds pingInterval{120000};
  std::chrono::milliseconds syncInterval{30000};
  std::chrono::milliseconds seedFirstRetry{5000};
  std::chrono::milliseconds seedMaxRetry{60000};
  std::chrono::milliseconds seedRecheck{10000};
};

// One row of GetPeerInfo.
struct PeerInfo {
  std::string addr;
  bool inbound = false;
  std::string useragent;
  int32_t startheight = 0;
  uint32_t version = protocolVersion;  // always this node's protocol version
};

class PeerServer {
 public:
  // A server over the node's chain and pool, with its own orphan pool of
  // 100, an empty peer table and a peer limit of 125. The chain and pool
  // must outlive it.
  PeerServer(chain::Blockchain& bc, mempool::TxPool& pool, const chain::ChainParams& params,
             ServerTiming timing = {});
  ~PeerServer();
  PeerServer(const PeerServer&) = delete;
  PeerServer& operator=(const PeerServer&) = delete;

  // Sets the inbound limit when n > 0.
  void SetMaxPeers(int n);

  // Listens on "host:port" (port 0: the system picks one; see ListenAddr)
  // and starts the message, accept, ping and sync threads. Error: "listen on
  // %s: %w". A second call does nothing.
  Error Start(const std::string& address);
  // Closes the listener, disconnects every peer and joins every thread.
  // Idempotent. Must not be called from one of the server's threads.
  void Stop();
  // The address the listener is bound to (with the port it got); empty
  // before Start.
  std::string ListenAddr() const EXCLUDES(listenMu_);

  // Dials `address`, runs the handshake as initiator, adds the peer and
  // sends our "version". Errors: "refusing self-dial to %s", "already
  // connected to %s", "dial %s: %w" (10 s time-out), "v2 handshake with %s:
  // %w", "peer server stopped".
  Error ConnectPeer(const std::string& address);

  // Keeps a connection to each distinct, non-empty, trimmed entry of `seeds`
  // (not ourselves) for the server's whole run, redialling with back-off.
  // Returns at once.
  void ConnectSeeds(const std::vector<std::string>& seeds);

  // Blocks until the chain has reached the best height announced by a
  // connected peer (success), `deadline` passes (ErrDeadlineExceeded) or the
  // server stops (ErrServerStopped), logging progress under "[sync]".
  Error WaitForInitialSync(std::chrono::steady_clock::time_point deadline);

  // Announces a block (by hash) / a transaction (by id) with "inv" to every
  // peer; they fetch it with "getdata".
  void BroadcastBlock(const primitives::Block& block);
  void BroadcastTx(const primitives::Transaction& tx);

  size_t PeerCount() const EXCLUDES(mu_);
  struct BestPeer {
    int64_t height = 0;  // highest announced start height above 0, else 0
    size_t peers = 0;
  };
  BestPeer BestPeerHeight() const EXCLUDES(mu_);
  std::vector<PeerInfo> GetPeerInfo() const EXCLUDES(mu_);

  // Internal pieces, public for tests.
  bool hasPeer(const std::string& address) const EXCLUDES(mu_);
  bool isSelfAddr(const std::string& address) const EXCLUDES(listenMu_);
  void broadcast(std::string_view command, std::shared_ptr<const Bytes> payload) EXCLUDES(mu_);
  void broadcastExcept(std::string_view command, std::shared_ptr<const Bytes> payload, const std::string& skip)
      EXCLUDES(mu_);
  MessageHandler& Handler() { return handler_; }
  mempool::OrphanPool& Orphans() { return orphans_; }
  std::vector<std::shared_ptr<Peer>> Peers() const EXCLUDES(mu_);
  const Inbox& InboxForTest() const { return inbox_; }

 private:
  void messageLoop();
  void acceptLoop();
  void pingLoop();
  void syncLoop();
  void seedReconnectLoop(const std::string& address);
  // Handshake of one accepted connection, then its life in the table.
  void serveInbound(std::unique_ptr<FdStream> conn, const std::string& remote);
  // ConnectPeer, returning the new peer.
  Result<std::shared_ptr<Peer>> connectPeer(const std::string& address);
  // Adds and starts `peer`, then runs `watch` (waits for it to end) on a
  // server thread; false when the server is stopping.
  bool addPeer(const std::shared_ptr<Peer>& peer) EXCLUDES(mu_);
  void removePeer(const std::shared_ptr<Peer>& peer) EXCLUDES(mu_);
  bool seedConnected(const std::string& seed) const EXCLUDES(mu_, seedMu_);

  chain::Blockchain& bc_;
  mempool::TxPool& pool_;
  mempool::OrphanPool orphans_;
  const chain::ChainParams& params_;
  const NetMagic magic_;
  const ServerTiming timing_;
  MessageHandler handler_;
  Inbox inbox_;
  util::Background bg_;
  std::atomic<bool> quit_{false};  // set first thing in Stop
  std::atomic<int> maxPeers_{defaultMaxPeers};

  mutable util::Mutex listenMu_;
  std::unique_ptr<Listener> listener_ GUARDED_BY(listenMu_);
  std::string listenAddr_ GUARDED_BY(listenMu_);

  mutable util::SharedMutex mu_;
  std::map<std::string, std::shared_ptr<Peer>> peers_ GUARDED_BY(mu_);
  // Connections in their encrypted handshake, cut short by Stop.
  std::set<std::shared_ptr<Peer>> handshaking_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;

  // The peer opened by each seed task, so that a seed written as a host
  // name is known to be connected while that peer lives.
  mutable util::Mutex seedMu_;
  std::map<std::string, std::weak_ptr<Peer>> seedPeers_ GUARDED_BY(seedMu_);
};

}  // namespace qvan::network
