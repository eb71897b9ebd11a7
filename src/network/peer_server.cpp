/*
 * Runs the peer-to-peer side of a node: it listens, dials, keeps the map of connected peers and
 * feeds every received message to one handler. Start launches four background loops. Each inbound
 * connection gets its own task, and each outbound one gets a watcher task. A new peer sits in
 * handshaking_ during its v2 handshake, then enters peers_ and starts its threads into the shared
 * inbox, and it is removed once both threads end. Stop sets quit_ and stopping_, disconnects every
 * peer, closes the listener and the inbox, then stops the task group.
 */
#include "network/peer_server.h"

#include <algorithm>
#include <random>

#include "network/payloads.h"
#include "util/log.h"

namespace qvan::network {

using Clock = std::chrono::steady_clock;
using util::Hex;
using util::Logf;

const util::Error ErrDeadlineExceeded = util::Error::New("context deadline exceeded");
const util::Error ErrServerStopped = util::Error::New("peer server stopped");

PeerServer::PeerServer(chain::Blockchain& bc, mempool::TxPool& pool, const chain::ChainParams& params,
                       ServerTiming timing)
    : bc_(bc),
      pool_(pool),
      orphans_(mempool::kDefaultOrphanCapacity),
      params_(params),
      magic_(params.MagicBytes()),
      timing_(timing),
      handler_(bc, pool, orphans_,
               MessageHandler::Hooks{
                   [this](std::string_view c, std::shared_ptr<const Bytes> p, const std::string& skip) {
                     // The handler's relay hook queues the message to every peer whose address is
                     // not skip.
                     broadcastExcept(c, std::move(p), skip);
                   },
                   [this] { return BestPeerHeight().height; },
                   {},
                   kSyncLineEvery}),
      inbox_(kInboxCapacity, kInboxMaxBytes) {}

PeerServer::~PeerServer() { Stop(); }

void PeerServer::SetMaxPeers(int n) {
  // Zero and negative values are ignored.
  if (n > 0) maxPeers_.store(n);
}

std::string PeerServer::ListenAddr() const {
  util::MutexLock lock(listenMu_);
  return listenAddr_;
}

Error PeerServer::Start(const std::string& address) {
  // A second Start, or one made during Stop, succeeds without doing anything.
  if (bg_.Running() || bg_.Stopping()) return {};
  auto listener = Listener::Listen(address);
  if (!listener.ok()) return util::Wrapf(listener.error(), "listen on {}", address);
  Listener* l = listener->get();
  {
    util::MutexLock lock(listenMu_);
    listenAddr_ = l->Addr();
    listener_ = std::move(*listener);
  }
  // If the group will not start, the listener stays stored and no loop runs.
  if (!bg_.Start()) return {};
  Logf("[p2p] listening on {}", l->Addr());
  bg_.Go([this] { messageLoop(); });
  bg_.Go([this] { acceptLoop(); });
  bg_.Go([this] { pingLoop(); });
  bg_.Go([this] { syncLoop(); });
  return {};
}

void PeerServer::Stop() {
  quit_.store(true);
  {
    util::WriterLock lock(mu_);
    stopping_ = true;
    // With stopping_ set under the write lock, no peer can enter either set afterwards, and every
    // peer already in them is disconnected.
    for (auto& [addr, peer] : peers_) peer->Disconnect();
    for (auto& peer : handshaking_) peer->Disconnect();
  }
  {
    util::MutexLock lock(listenMu_);
    if (listener_) listener_->Close();
  }
  // Ends messageLoop and releases any reader blocked in Put.
  inbox_.Close();
  bg_.Stop();
}

void PeerServer::messageLoop() {
  while (auto m = inbox_.Get()) handler_.handleMessage(*m->peer, m->msg);
}

void PeerServer::acceptLoop() {
  Listener* l = nullptr;
  {
    util::MutexLock lock(listenMu_);
    l = listener_.get();
  }
  for (;;) {
    auto conn = l->Accept();
    if (!conn.ok()) {
      // Once Stop has closed the listener, the accept error just ends the loop.
      if (quit_.load()) return;
      Logf("[p2p] accept error: {}", conn.error());
      // A short pause keeps a persistent failure (out of descriptors) from
      // spinning.
      if (!bg_.WaitFor(std::chrono::milliseconds(50))) return;
      continue;
    }
    std::string remote = RemoteAddrOf((*conn)->fd());
    // Only registered peers count; connections still in their handshake are not included.
    if (PeerCount() < static_cast<size_t>(maxPeers_.load())) {
      auto shared = std::make_shared<std::unique_ptr<FdStream>>(std::move(*conn));
      // Each inbound connection is served on its own task for its whole life.
      bg_.Go([this, shared, remote] { serveInbound(std::move(*shared), remote); });
    } else {
      Logf("[p2p] max peers reached ({}), rejecting {}", maxPeers_.load(), remote);
    }
  }
}

void PeerServer::serveInbound(std::unique_ptr<FdStream> conn, const std::string& remote) {
  auto peer = std::make_shared<Peer>(std::move(conn), remote, magic_, true);
  {
    util::WriterLock lock(mu_);
    // Checked under the same lock that Stop uses, so the peer is either refused here or
    // disconnected by Stop, which ends its handshake.
    if (stopping_) return;
    handshaking_.insert(peer);
  }
  Error err = peer->EnableV2(false);
  {
    util::WriterLock lock(mu_);
    handshaking_.erase(peer);
  }
  if (err) {
    Logf("[p2p] v2 handshake with inbound {} failed: {}", remote, err);
    peer->Disconnect();
    return;
  }
  // addPeer fails only once Stop has begun, and it has then disconnected the peer.
  if (!addPeer(peer)) return;
  peer->Start(inbox_);
  Logf("[p2p] accepted inbound peer {} (v2 encrypted)", remote);
  // Blocks this task until both of the peer's threads end.
  peer->Join();
  removePeer(peer);
  Logf("[p2p] inbound peer {} disconnected", remote);
}

Error PeerServer::ConnectPeer(const std::string& address) {
  auto r = connectPeer(address);
  return r.ok() ? Error() : r.error();
}

Result<std::shared_ptr<Peer>> PeerServer::connectPeer(const std::string& address) {
  if (isSelfAddr(address)) return util::Errorf("refusing self-dial to {}", address);
  if (hasPeer(address)) return util::Errorf("already connected to {}", address);
  if (quit_.load()) return ErrServerStopped;
  // The callback lets Stop cut a dial short.
  auto conn = DialTCP(address, timing_.dialTimeout, [this] { return quit_.load(); });
  if (!conn.ok()) return util::Wrapf(conn.error(), "dial {}", address);
  std::string remote = RemoteAddrOf((*conn)->fd());
  auto peer = std::make_shared<Peer>(std::move(*conn), remote, magic_, false);
  {
    util::WriterLock lock(mu_);
    if (stopping_) return ErrServerStopped;
    handshaking_.insert(peer);
  }
  Error err = peer->EnableV2(true);
  {
    util::WriterLock lock(mu_);
    handshaking_.erase(peer);
  }
  if (err) {
    peer->Disconnect();
    return util::Wrapf(err, "v2 handshake with {}", address);
  }
  if (!addPeer(peer)) return ErrServerStopped;
  peer->Start(inbox_);
  // A watcher task removes the peer from peers_ once its threads end.
  bool watched = bg_.Go([this, peer] {
    peer->Join();
    removePeer(peer);
    Logf("[p2p] peer {} disconnected", peer->Addr());
  });
  // The group refused the task because it is stopping, so the peer is torn down here instead.
  if (!watched) {
    peer->Disconnect();
    peer->Join();
    removePeer(peer);
    return ErrServerStopped;
  }
  // Queued after Start so that the writer sends it, with services 0 and our best height as the
  // start height.
  peer->SendVersion(protocolVersion, 0, kUserAgent, static_cast<int32_t>(bc_.BestHeight()));
  Logf("[p2p] connected to outbound peer {} (v2 encrypted)", address);
  return peer;
}

bool PeerServer::addPeer(const std::shared_ptr<Peer>& peer) {
  util::WriterLock lock(mu_);
  if (stopping_) {
    peer->Disconnect();
    return false;
  }
  // A later peer with the same address replaces the entry; the older peer keeps running until it
  // ends.
  peers_[peer->Addr()] = peer;
  return true;
}

void PeerServer::removePeer(const std::shared_ptr<Peer>& peer) {
  util::WriterLock lock(mu_);
  auto it = peers_.find(peer->Addr());
  // A newer connection from the same address may have taken the key.
  if (it != peers_.end() && it->second == peer) peers_.erase(it);
}

void PeerServer::pingLoop() {
  std::mt19937_64 rng(std::random_device{}());
  while (bg_.WaitFor(timing_.pingInterval)) {
    // One nonce is used for every peer in a round; the shift keeps it below 2^63.
    const uint64_t nonce = rng() >> 1;
    util::ReaderLock lock(mu_);
    // ping never waits for room, so holding the read lock here does not stall on a full queue.
    for (auto& [addr, peer] : peers_) peer->SendPing(nonce);
  }
}

void PeerServer::syncLoop() {
  while (bg_.WaitFor(timing_.syncInterval)) {
    const auto ours = static_cast<int64_t>(bc_.BestHeight());
    // The peer with the highest height, preferring those that answered
    // our last request: one that announces a height it never serves
    // cannot hold the sync up.
    std::shared_ptr<Peer> best, bestAnswering;
    // Heights start at 0, so a peer reporting 0 is never chosen.
    int64_t bestHeight = 0, bestAnsweringHeight = 0;
    {
      util::ReaderLock lock(mu_);
      for (auto& [addr, peer] : peers_) {
        const int64_t h = peer->KnownHeight();
        if (h > bestHeight) {
          bestHeight = h;
          best = peer;
        }
        // At most one unanswered request is allowed. Example: our height is 100, peer A is at 150
        // with 3 unanswered and peer B is at 120 with 0, so B is asked; if no answering peer were
        // ahead, A would be asked.
        if (peer->UnansweredSyncs() <= 1 && h > bestAnsweringHeight) {
          bestAnsweringHeight = h;
          bestAnswering = peer;
        }
      }
    }
    if (bestAnswering && ours < bestAnsweringHeight)
      handler_.maybeRequestSync(*bestAnswering);
    else if (best && ours < bestHeight)
      handler_.maybeRequestSync(*best);
  }
}

void PeerServer::broadcast(std::string_view command, std::shared_ptr<const Bytes> payload) {
  util::ReaderLock lock(mu_);
  // The same payload buffer is queued to every peer.
  for (auto& [addr, peer] : peers_) peer->SendShared(command, payload);
}

void PeerServer::broadcastExcept(std::string_view command, std::shared_ptr<const Bytes> payload,
                                 const std::string& skip) {
  util::ReaderLock lock(mu_);
  // skip is matched against the map key, which is the address each peer reports.
  for (auto& [addr, peer] : peers_)
    if (addr != skip) peer->SendShared(command, payload);
}

void PeerServer::BroadcastBlock(const primitives::Block& block) {
  const util::Hash hash = block.Header.Hash();
  // A single-item inv announcing the block hash, encoded once for all peers.
  broadcast(cmd::Inv, std::make_shared<const Bytes>(InvMsg{{{InvTypeBlock, hash}}}.Encode()));
  Logf("[p2p] broadcast block {} to {} peers", Hex(hash), PeerCount());
}

void PeerServer::BroadcastTx(const primitives::Transaction& tx) {
  broadcast(cmd::Inv, std::make_shared<const Bytes>(InvMsg{{{InvTypeTx, tx.TxID()}}}.Encode()));
}

size_t PeerServer::PeerCount() const {
  util::ReaderLock lock(mu_);
  return peers_.size();
}

PeerServer::BestPeer PeerServer::BestPeerHeight() const {
  util::ReaderLock lock(mu_);
  BestPeer out;
  out.peers = peers_.size();
  // Uses each peer's announced start height only, not KnownHeight.
  for (auto& [addr, peer] : peers_) out.height = std::max<int64_t>(out.height, peer->StartHeight());
  return out;
}

std::vector<PeerInfo> PeerServer::GetPeerInfo() const {
  util::ReaderLock lock(mu_);
  std::vector<PeerInfo> out;
  for (auto& [addr, peer] : peers_)
    out.push_back(PeerInfo{peer->Addr(), peer->IsInbound(), peer->UserAgent(), peer->StartHeight(), protocolVersion});
  return out;
}

std::vector<std::shared_ptr<Peer>> PeerServer::Peers() const {
  util::ReaderLock lock(mu_);
  std::vector<std::shared_ptr<Peer>> out;
  for (auto& [addr, peer] : peers_) out.push_back(peer);
  return out;
}

bool PeerServer::hasPeer(const std::string& address) const {
  util::ReaderLock lock(mu_);
  return peers_.count(address) > 0;
}

bool PeerServer::isSelfAddr(const std::string& address) const {
  auto hp = SplitHostPort(address);
  if (!hp.ok()) return false;
  std::string own;
  {
    util::MutexLock lock(listenMu_);
    // Without a listener, no dial counts as a self-dial.
    if (!listener_) return false;
    own = listenAddr_;
  }
  auto ownHp = SplitHostPort(own);
  // Only an address whose port equals our listening port can be ours.
  if (!ownHp.ok() || ownHp->port != hp->port) return false;
  // Any failure to resolve the host or list the interfaces answers false.
  auto ips = ResolveHost(hp->host);
  if (!ips.ok()) return false;
  auto ifaces = InterfaceAddrs();
  if (!ifaces.ok()) return false;
  for (const std::string& ip : *ips) {
    // A dial to the unspecified address reaches this machine as well.
    if (IsLoopbackIP(ip) || ip == "0.0.0.0" || ip == "::") return true;
    // Otherwise the address is ours if it matches any local interface address.
    if (std::find(ifaces->begin(), ifaces->end(), ip) != ifaces->end()) return true;
  }
  return false;
}

}  // namespace qvan::network
