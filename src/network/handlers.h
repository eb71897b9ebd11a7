// What the node does with each message a peer sends, and how it asks
// peers for blocks it lacks. The handler never touches a socket: it gets
// (peer, message) and answers through the peer's send queue, so tests and
// fuzzing drive it with peers that have no connection.
//
// Synchronisation is blocks-first: a peer whose "version" announces a
// higher best height gets "getblocks" with a block locator; its "inv"
// answer (up to 500 hashes) is fetched with "getdata". A full answer means
// the peer likely has more, so the next batch is asked for at once, after
// the last hash of this one, between the two halves of this batch's
// "getdata": the peer answers in order, so the next "inv" arrives while the
// second half is still coming and the download never waits for a round
// trip. At most about a batch and a half is requested and not yet received
// at any time (the peer's send queue holds 2048 messages). When everything
// requested from a peer has arrived and the peer has not offered more, the
// next batch is asked for as well. Other sync requests (a block with an
// unknown parent, the server's periodic sync loop) share one node-wide
// throttle of 10 seconds.
//
// Threading: handleMessage runs on one thread at a time (the server's
// message loop). maybeRequestSync may also be called from another thread.
// No lock of the handler is held while calling into the chain or the pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chain/blockchain.h"
#include "mempool/orphan_pool.h"
#include "mempool/txpool.h"
#include "network/peer.h"
#include "network/sync_progress.h"
#include "util/thread_annotations.h"

namespace qvan::network {

constexpr std::chrono::seconds syncThrottle{10};
constexpr size_t kMaxGetBlocksAnswer = 500;
constexpr size_t kMaxGetHeadersAnswer = 2000;

// Whether `err` from ProcessBlock means the block does not fit on our tip
// (its parent is unknown, or it is not the next block): true when the text
// contains "get previous header", "does not extend current tip" or "is not
// tip+1".
bool isMissingParentErr(const util::Error& err);

class MessageHandler {
 public:
  // What the handler needs from the server.
  struct Hooks {
    // Queues (command, payload) for every peer but the one keyed `skip`.
    std::function<void(std::string_view command, std::shared_ptr<const Bytes> payload, const std::string& skip)>
        broadcastExcept;
    // The highest height announced by a connected peer (0 without one).
    std::function<int64_t()> bestPeerHeight;
    // The clock and interval of the "[sync]" progress line (tests shorten
    // them); empty: the steady clock and kSyncLineEvery.
    SyncProgress::NowFn now;
    std::chrono::milliseconds progressEvery = kSyncLineEvery;
  };

  MessageHandler(chain::Blockchain& bc, mempool::TxPool& pool, mempool::OrphanPool& orphans, Hooks hooks);

  // Dispatches on the command (exact, case-sensitive). Never fails:
  // malformed payloads are logged or ignored per command.
  void handleMessage(Peer& peer, const NetMessage& msg);

  void handleVersion(Peer& peer, ByteSpan payload);
  void handlePing(Peer& peer, ByteSpan payload);
  void handleInv(Peer& peer, ByteSpan payload);
  void handleGetData(Peer& peer, ByteSpan payload);
  void handleBlock(Peer& peer, ByteSpan payload);
  void handleTx(Peer& peer, ByteSpan payload);
  void handleGetBlocks(Peer& peer, ByteSpan payload);
  void handleGetHeaders(Peer& peer, ByteSpan payload);
  void handleHeaders(Peer& peer, ByteSpan payload);

  // The fee of `tx` from the UTXO set and the pool's outputs; nullopt when
  // an input is found nowhere or the inputs are worth less than the outputs.
  std::optional<int64_t> computeFeeFromUTXO(const primitives::Transaction& tx) const;
  // Admits `tx` to the pool (announcing it to every peer but `source` and
  // retrying the orphans that waited for it) or parks it as an orphan.
  void acceptOrOrphan(const primitives::TransactionRef& tx, const std::string& source);

  // Main-chain hashes from the tip down: the 10 highest, then gaps of 2, 4,
  // 8, ..., always ending with genesis.
  std::vector<util::Hash> BlockLocator() const;

  // Sends "getblocks" to `peer` unless one was sent (to anyone) less than
  // syncThrottle ago. Thread-safe.
  void maybeRequestSync(Peer& peer) EXCLUDES(syncReqMu_);
  // "getblocks" with our locator (after `after` first, when given: the
  // blocks already requested need not be named again), unthrottled.
  void sendGetBlocks(Peer& peer, const util::Hash* after = nullptr);

  // For tests: shortens the throttle.
  void SetSyncThrottle(std::chrono::milliseconds d) EXCLUDES(syncReqMu_);

 private:
  // Height of the first locator entry on our main chain; 0 when none is.
  uint64_t locatorStart(const std::vector<util::Hash>& locator) const;

  chain::Blockchain& bc_;
  mempool::TxPool& pool_;
  mempool::OrphanPool& orphans_;
  Hooks hooks_;

  mutable util::Mutex syncReqMu_;
  std::chrono::steady_clock::time_point lastSyncReq_ GUARDED_BY(syncReqMu_){};
  bool syncRequested_ GUARDED_BY(syncReqMu_) = false;
  std::chrono::milliseconds throttle_ GUARDED_BY(syncReqMu_) = syncThrottle;

  // Progress of a long download, for the "[sync]" line (message thread only).
  SyncProgress progress_;
};

}  // namespace qvan::network
