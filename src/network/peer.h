// One live connection to another node. A Peer owns its socket, a bounded
// queue of outgoing messages and two threads: a reader that turns packets
// into messages for the server's inbox, and a writer that frames, encrypts
// and sends queued messages. What to send and what a message means is the
// server's business (network/peer_server.h, network/handlers.h).
//
// Memory: the outbound queue holds at most kOutboundCapacity messages and
// at most kOutboundMaxBytes of payload held in memory; a block reply is
// queued as a loader and costs nothing until the writer is about to send
// it, so a peer reading slowly pins at most the queue's bytes plus the one
// block being written.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "network/message.h"
#include "network/stream.h"
#include "network/transport.h"
#include "util/thread_annotations.h"

namespace qvan::network {

class Peer;
class Inbox;

// A block hash as a hash-table key (hashes are uniformly distributed; the
// sets keyed by it are bounded by the handler).
struct HashHasher {
  size_t operator()(const util::Hash& h) const noexcept;
};

constexpr size_t kOutboundCapacity = 2048;
constexpr size_t kOutboundMaxBytes = 8u << 20;  // 8 MiB of queued payload per peer
constexpr std::chrono::seconds kReadTimeout{300};
constexpr std::chrono::seconds kWriteTimeout{30};
constexpr std::chrono::seconds kSendBlockWait{2};

// A received message with the peer it came from.
struct PeerMessage {
  std::shared_ptr<Peer> peer;
  NetMessage msg;
};

// A message waiting in a peer's outbound queue: either its payload (shared
// between peers when broadcast) or a loader the writer runs just before
// sending; a loader that yields nothing skips the message.
struct OutMessage {
  std::string Command;
  std::shared_ptr<const Bytes> Payload;
  std::function<std::optional<Bytes>()> Load;
};

// The server's one queue of received messages: at most `capacity` messages
// and `maxBytes` of payload (a single larger message is let in when the
// queue is empty). Readers wait for room. Thread-safe.
class Inbox {
 public:
  Inbox(size_t capacity, size_t maxBytes) : capacity_(capacity), maxBytes_(maxBytes) {}

  // Waits until `m` fits; false (nothing queued) once the queue is closed or
  // `m.peer` is disconnecting.
  bool Put(PeerMessage m) EXCLUDES(mu_);
  // The oldest message; waits; nullopt once the queue is closed.
  std::optional<PeerMessage> Get() EXCLUDES(mu_);
  // Ends every wait; later Puts fail and Gets return nullopt. Queued
  // messages are dropped.
  void Close() EXCLUDES(mu_);
  // Wakes waiting Puts so that they re-check their peer (Peer::Disconnect).
  void Wake() EXCLUDES(mu_);

  size_t Count() const EXCLUDES(mu_);
  size_t Bytes() const EXCLUDES(mu_);

 private:
  const size_t capacity_, maxBytes_;
  mutable util::Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<PeerMessage> q_ GUARDED_BY(mu_);
  size_t bytes_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  // A peer over `conn` (nullptr: a peer without a connection, whose queue
  // only collects what is sent; for tests and tools). `addr` is the remote
  // address as the connection reports it.
  Peer(std::unique_ptr<FdStream> conn, std::string addr, const NetMagic& magic, bool inbound);
  // Disconnects and joins the threads (unless called from one of them).
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  const std::string& Addr() const { return addr_; }
  bool IsInbound() const { return inbound_; }

  // The remote's announced fields; zero/empty until its "version". Safe
  // from any thread.
  void SetVersion(uint32_t version, uint64_t services, std::string userAgent, int32_t startHeight) EXCLUDES(infoMu_);
  uint32_t Version() const EXCLUDES(infoMu_);
  uint64_t Services() const EXCLUDES(infoMu_);
  std::string UserAgent() const EXCLUDES(infoMu_);
  int32_t StartHeight() const EXCLUDES(infoMu_);
  // The highest block height this peer is known to have beyond its
  // announced start height (a block it sent that did not fit our tip);
  // StartHeight itself never changes after "version".
  void NoteHeight(int64_t height);
  int64_t KnownHeight() const;
  // "getblocks" sent to this peer since it last answered one with block
  // hashes; the sync loop prefers peers that answer.
  void NoteSyncRequest() { unansweredSyncs_.fetch_add(1); }
  void NoteSyncAnswer() { unansweredSyncs_.store(0); }
  int UnansweredSyncs() const { return unansweredSyncs_.load(); }

  // Runs the encrypted handshake over the connection (initiating: we
  // dialled) within v2HandshakeTimeout. Call once, before Start. Errors:
  // the transport's.
  Error EnableV2(bool initiating);

  // Starts the reader, which puts every message into `inbox`, and the
  // writer. The returned flag is set when the reader has ended. `inbox`
  // must outlive the peer's threads (Join).
  std::shared_ptr<std::atomic<bool>> Start(Inbox& inbox);
  // Waits for both threads to end (after Disconnect or a failure). Must not
  // be called from them.
  void Join();

  // Queues a message. "version", "verack", "getdata", "headers" and
  // "getblocks" wait up to 2 s for room, then are dropped with "[peer %s]
  // send queue blocked for 2s, dropping %s message"; every other command is
  // dropped at once with "[peer %s] send queue full, dropping %s message"
  // when there is no room. After Disconnect, returns silently. Never fails.
  void Send(const NetMessage& msg);
  void SendShared(std::string_view command, std::shared_ptr<const Bytes> payload);
  // Queues `command` whose payload `load` produces when the writer reaches
  // it (block replies). Counts only against the message limit.
  void SendDeferred(std::string_view command, std::function<std::optional<Bytes>()> load);
  void SendVersion(uint32_t version, uint64_t services, std::string_view userAgent, int32_t startHeight);
  void SendVerAck();
  void SendPing(uint64_t nonce);

  // Once only: marks the peer as quitting and shuts the connection down,
  // so blocked reads and writes end at once. Safe from any thread.
  void Disconnect();
  bool Quitting() const { return quit_.load(); }

  // Takes every queued message, running loaders (for peers without a
  // connection: tests and tools).
  std::vector<NetMessage> TakeQueued() EXCLUDES(qMu_);
  size_t QueuedCount() const EXCLUDES(qMu_);
  size_t QueuedBytes() const EXCLUDES(qMu_);

  // Handler state, touched only by the server's message-handling thread:
  // the block hashes of the last batch fetched from this peer after its
  // "inv", so the next batch can be asked for once they have connected.
  struct SyncBatch {
    std::unordered_set<util::Hash, HashHasher> pending;
    size_t size = 0;       // blocks the batch named
    size_t connected = 0;  // of them, connected when they arrived
    bool failed = false;   // one of them was refused
  };
  SyncBatch& Batch() { return batch_; }

 private:
  void enqueue(OutMessage m, bool mayWait) EXCLUDES(qMu_);
  void readLoop(Inbox& inbox);
  void writeLoop();

  std::unique_ptr<FdStream> conn_;
  const std::string addr_;
  const NetMagic magic_;
  const bool inbound_;
  std::optional<Session> v2_;  // set by EnableV2 before the threads start

  mutable util::Mutex infoMu_;
  uint32_t version_ GUARDED_BY(infoMu_) = 0;
  uint64_t services_ GUARDED_BY(infoMu_) = 0;
  std::string userAgent_ GUARDED_BY(infoMu_);
  int32_t startHeight_ GUARDED_BY(infoMu_) = 0;

  mutable util::Mutex qMu_;
  std::condition_variable_any qCv_;  // queue changed or quit
  std::deque<OutMessage> outbound_ GUARDED_BY(qMu_);
  size_t outBytes_ GUARDED_BY(qMu_) = 0;

  std::atomic<int64_t> knownHeight_{0};
  std::atomic<int> unansweredSyncs_{0};
  std::atomic<bool> quit_{false};
  std::atomic<Inbox*> inbox_{nullptr};
  std::thread reader_, writer_;
  SyncBatch batch_;
};

}  // namespace qvan::network
