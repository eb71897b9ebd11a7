/*
 * Implements the server inbox and a peer's two I/O threads. The reader decodes messages from the
 * socket, through the v2 session when one was set up, and blocks in Inbox::Put until there is
 * room. The writer takes messages from the outbound queue, runs deferred loaders, and frames and
 * writes them. Senders and the writer share outbound_ and outBytes_ under qMu_ and signal through
 * qCv_. Disconnect is the common stop path, and each loop calls it when it ends.
 */
#include "network/peer.h"

#include <algorithm>
#include <cstring>

#include "network/payloads.h"
#include "util/log.h"

namespace qvan::network {

using Clock = std::chrono::steady_clock;
using util::Logf;

size_t HashHasher::operator()(const util::Hash& h) const noexcept {
  size_t v;
  // The first sizeof(size_t) bytes of the hash serve as the bucket value; memcpy avoids an
  // unaligned read.
  std::memcpy(&v, h.data(), sizeof v);
  return v;
}

// ---- Inbox

bool Inbox::Put(PeerMessage m) {
  const size_t size = m.msg.Payload.size();
  util::MutexLock lock(mu_);
  for (;;) {
    // Re-checked after every wake, which is why Disconnect calls Wake: a reader blocked here
    // returns once its own peer quits.
    if (closed_ || m.peer->Quitting()) return false;
    // With maxBytes_ 8, bytes_ 5 and a 4-byte payload, the message waits; on an empty queue it
    // would enter whatever its size.
    bool fits = q_.size() < capacity_ && (bytes_ + size <= maxBytes_ || q_.empty());
    if (fits) break;
    cv_.wait(mu_);
  }
  bytes_ += size;
  q_.push_back(std::move(m));
  cv_.notify_all();
  return true;
}

std::optional<PeerMessage> Inbox::Get() {
  util::MutexLock lock(mu_);
  while (!closed_ && q_.empty()) cv_.wait(mu_);
  if (closed_) return std::nullopt;
  PeerMessage m = std::move(q_.front());
  q_.pop_front();
  bytes_ -= m.msg.Payload.size();
  cv_.notify_all();
  return m;
}

void Inbox::Close() {
  std::deque<PeerMessage> dropped;
  {
    util::MutexLock lock(mu_);
    closed_ = true;
    // Messages are destroyed outside mu_ because dropping the last reference to a Peer runs its
    // destructor, which reaches Wake through Disconnect and would lock mu_ again.
    dropped.swap(q_);
    bytes_ = 0;
  }
  cv_.notify_all();
}

void Inbox::Wake() {
  { util::MutexLock lock(mu_); }
  cv_.notify_all();
}

size_t Inbox::Count() const {
  util::MutexLock lock(mu_);
  return q_.size();
}

size_t Inbox::Bytes() const {
  util::MutexLock lock(mu_);
  return bytes_;
}

// ---- Peer

Peer::Peer(std::unique_ptr<FdStream> conn, std::string addr, const NetMagic& magic, bool inbound)
    : conn_(std::move(conn)), addr_(std::move(addr)), magic_(magic), inbound_(inbound) {}

Peer::~Peer() {
  Disconnect();
  for (std::thread* t : {&reader_, &writer_}) {
    if (!t->joinable()) continue;
    // When the last reference is dropped on the reader or writer thread, that thread cannot join
    // itself, so it is detached.
    if (t->get_id() == std::this_thread::get_id())
      t->detach();
    else
      t->join();
  }
}

void Peer::SetVersion(uint32_t version, uint64_t services, std::string userAgent, int32_t startHeight) {
  util::MutexLock lock(infoMu_);
  version_ = version;
  services_ = services;
  userAgent_ = std::move(userAgent);
  startHeight_ = startHeight;
}
uint32_t Peer::Version() const {
  util::MutexLock lock(infoMu_);
  return version_;
}
uint64_t Peer::Services() const {
  util::MutexLock lock(infoMu_);
  return services_;
}
std::string Peer::UserAgent() const {
  util::MutexLock lock(infoMu_);
  return userAgent_;
}
int32_t Peer::StartHeight() const {
  util::MutexLock lock(infoMu_);
  return startHeight_;
}

void Peer::NoteHeight(int64_t height) {
  int64_t cur = knownHeight_.load();
  // knownHeight_ is raised only to a larger height; a failed exchange reloads cur and the loop
  // tests again, so concurrent calls keep the maximum.
  while (height > cur && !knownHeight_.compare_exchange_weak(cur, height)) {
  }
}

int64_t Peer::KnownHeight() const { return std::max<int64_t>(knownHeight_.load(), StartHeight()); }

Error Peer::EnableV2(bool initiating) {
  if (!conn_) return util::Error::New("v2transport: no connection");
  // The deadline bounds the whole handshake and is cleared afterwards so that later I/O sets its
  // own.
  conn_->SetDeadline(Clock::now() + v2HandshakeTimeout);
  auto session = performHandshake(*conn_, initiating);
  conn_->ClearDeadline();
  if (!session.ok()) return session.error();
  // v2_ is set only on success and both loops read it without a lock, so it must not change after
  // Start.
  v2_.emplace(std::move(*session));
  return {};
}

std::shared_ptr<std::atomic<bool>> Peer::Start(Inbox& inbox) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Stored before the threads exist, so a Disconnect from then on can wake a reader blocked in
  // inbox.Put.
  inbox_.store(&inbox);
  reader_ = std::thread([this, &inbox, done] {
    readLoop(inbox);
    done->store(true);
  });
  writer_ = std::thread([this] { writeLoop(); });
  return done;
}

void Peer::Join() {
  if (reader_.joinable()) reader_.join();
  if (writer_.joinable()) writer_.join();
}

void Peer::Disconnect() {
  if (quit_.exchange(true)) return;
  if (conn_) conn_->Shutdown();
  { util::MutexLock lock(qMu_); }
  qCv_.notify_all();
  if (Inbox* in = inbox_.load()) in->Wake();
}

namespace {
bool waitsForRoom(std::string_view command) {
  return command == cmd::Version || command == cmd::VerAck || command == cmd::GetData || command == cmd::Headers ||
         command == cmd::GetBlocks;
}
}  // namespace

void Peer::enqueue(OutMessage m, bool mayWait) {
  const size_t size = m.Payload ? m.Payload->size() : 0;
  util::MutexLock lock(qMu_);
  auto fits = [&]() REQUIRES(qMu_) {
    // Same rule as the inbox: a payload larger than kOutboundMaxBytes still enters an empty queue.
    return outbound_.size() < kOutboundCapacity && (outBytes_ + size <= kOutboundMaxBytes || outbound_.empty());
  };
  if (quit_.load()) return;
  if (!fits()) {
    if (!mayWait) {
      Logf("[peer {}] send queue full, dropping {} message", addr_, m.Command);
      return;
    }
    const auto deadline = Clock::now() + kSendBlockWait;
    // Loops because a wake can come before room is made; a timeout ends the wait, and the message
    // is judged once more below.
    while (!fits() && !quit_.load()) {
      if (qCv_.wait_until(qMu_, deadline) == std::cv_status::timeout) break;
    }
    if (quit_.load()) return;
    if (!fits()) {
      Logf("[peer {}] send queue blocked for 2s, dropping {} message", addr_, m.Command);
      return;
    }
  }
  outBytes_ += size;
  outbound_.push_back(std::move(m));
  qCv_.notify_all();
}

void Peer::Send(const NetMessage& msg) {
  // The payload is copied into a fresh shared buffer owned by this one message.
  enqueue(OutMessage{msg.Command, std::make_shared<const Bytes>(msg.Payload), nullptr}, waitsForRoom(msg.Command));
}

void Peer::SendShared(std::string_view command, std::shared_ptr<const Bytes> payload) {
  enqueue(OutMessage{std::string(command), std::move(payload), nullptr}, waitsForRoom(command));
}

void Peer::SendDeferred(std::string_view command, std::function<std::optional<Bytes>()> load) {
  enqueue(OutMessage{std::string(command), nullptr, std::move(load)}, waitsForRoom(command));
}

void Peer::SendVersion(uint32_t version, uint64_t services, std::string_view userAgent, int32_t startHeight) {
  VersionMsg v;
  v.Version = version;
  v.Services = services;
  v.Timestamp = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                    .count();
  v.AddrRecv = addr_;
  v.UserAgent = std::string(userAgent);
  v.StartHeight = startHeight;
  Send(NetMessage{{}, std::string(cmd::Version), v.Encode()});
}

void Peer::SendVerAck() { Send(NetMessage{{}, std::string(cmd::VerAck), {}}); }

void Peer::SendPing(uint64_t nonce) { Send(NetMessage{{}, std::string(cmd::Ping), PingMsg{nonce}.Encode()}); }

std::vector<NetMessage> Peer::TakeQueued() {
  std::deque<OutMessage> taken;
  {
    util::MutexLock lock(qMu_);
    // Swapped out under the lock so that the loaders run without holding qMu_.
    taken.swap(outbound_);
    outBytes_ = 0;
  }
  qCv_.notify_all();
  std::vector<NetMessage> out;
  for (OutMessage& m : taken) {
    if (m.Load) {
      auto payload = m.Load();
      if (!payload) continue;
      out.push_back(NetMessage{{}, m.Command, std::move(*payload)});
    } else {
      out.push_back(NetMessage{{}, m.Command, m.Payload ? *m.Payload : Bytes{}});
    }
  }
  return out;
}

size_t Peer::QueuedCount() const {
  util::MutexLock lock(qMu_);
  return outbound_.size();
}

size_t Peer::QueuedBytes() const {
  util::MutexLock lock(qMu_);
  return outBytes_;
}

void Peer::readLoop(Inbox& inbox) {
  conn_->ClearDeadline();
  while (!quit_.load()) {
    // Renewed for each message: a peer silent for kReadTimeout makes the read fail and ends the
    // loop.
    conn_->SetReadDeadline(Clock::now() + kReadTimeout);
    Result<NetMessage> msg = Error::New("no message");
    if (v2_) {
      auto packet = v2_->ReadPacket(*conn_);
      if (!packet.ok())
        msg = packet.error();
      else
        msg = DecodeMessage(ByteSpan(*packet), magic_);
    } else {
      msg = DecodeMessage(*conn_, magic_);
    }
    if (!msg.ok()) {
      if (!quit_.load()) Logf("[peer {}] read error: {}", addr_, msg.error());
      break;
    }
    // Each queued message holds a reference to this peer, which keeps it alive while the message
    // waits. Put fails once the inbox closes or this peer quits.
    if (!inbox.Put(PeerMessage{shared_from_this(), std::move(*msg)})) break;
  }
  Disconnect();
}

void Peer::writeLoop() {
  for (;;) {
    OutMessage m;
    {
      util::MutexLock lock(qMu_);
      while (outbound_.empty() && !quit_.load()) qCv_.wait(qMu_);
      if (quit_.load()) return;
      m = std::move(outbound_.front());
      outbound_.pop_front();
      outBytes_ -= m.Payload ? m.Payload->size() : 0;
    }
    qCv_.notify_all();
    Bytes frame;
    if (m.Load) {
      // Runs without qMu_, so a slow load does not hold up senders.
      auto payload = m.Load();
      if (!payload) continue;
      frame = EncodeMessage(m.Command, *payload, magic_);
    } else {
      frame = EncodeMessage(m.Command, m.Payload ? ByteSpan(*m.Payload) : ByteSpan(), magic_);
    }
    conn_->SetWriteDeadline(Clock::now() + kWriteTimeout);
    Error err = v2_ ? v2_->WritePacket(*conn_, frame) : conn_->WriteAll(frame);
    if (err) {
      if (!quit_.load()) Logf("[peer {}] write error: {}", addr_, err);
      Disconnect();
      return;
    }
  }
}

}  // namespace qvan::network
