/*
 * Dispatches each peer message by command name to a handler that reads or updates the chain, the
 * transaction pool and the orphan pool, and replies through the Peer. Block sync is
 * request-driven: version and missing-parent events send "getblocks" with a locator, the answering
 * "inv" is tracked as the peer's batch, and handleBlock asks for the next batch once the whole
 * batch has arrived. maybeRequestSync limits requests triggered by missing parents to one per
 * throttle period across all peers, under syncReqMu_. noteSyncProgress keeps a rate window and
 * logs the "[sync]" line while the node lags the best peer.
 */
#include "network/handlers.h"

#include <algorithm>

#include "chain/validation.h"
#include "consensus/pow.h"
#include "network/payloads.h"
#include "util/log.h"

namespace qvan::network {

using Clock = std::chrono::steady_clock;
using util::Hex;
using util::Logf;

namespace {

// A batch bigger than one "getblocks" answer is not a sync batch; tracking
// stops there so a peer's "inv" cannot grow the per-peer state.
constexpr size_t kMaxTrackedBatch = 2 * kMaxGetBlocksAnswer;
// The "[sync]" line appears while we are more than this many blocks behind.
constexpr int64_t kSyncLineLag = 6;
constexpr std::chrono::seconds kSyncLineEvery{10};

// The first field of NetMessage is left default-initialized; only the command and payload are set.
NetMessage message(std::string_view command, Bytes payload) {
  return NetMessage{{}, std::string(command), std::move(payload)};
}

// Example: 3725.4 s rounds to 3725 and prints as "1h2m5s". Negative values or values above 1e9
// print as "unknown".
std::string etaText(double seconds) {
  if (seconds < 0 || seconds > 1e9) return "unknown";
  auto s = static_cast<uint64_t>(seconds + 0.5);
  if (s >= 3600) return fmt::format("{}h{}m{}s", s / 3600, s % 3600 / 60, s % 60);
  if (s >= 60) return fmt::format("{}m{}s", s / 60, s % 60);
  return fmt::format("{}s", s);
}

}  // namespace

// Classifies an error only by substrings of its message text, so the wording of the chain's errors
// must keep matching these strings.
bool isMissingParentErr(const util::Error& err) {
  if (!err) return false;
  const std::string& m = err.message();
  return m.find("get previous header") != std::string::npos ||
         m.find("does not extend current tip") != std::string::npos || m.find("is not tip+1") != std::string::npos;
}

MessageHandler::MessageHandler(chain::Blockchain& bc, mempool::TxPool& pool, mempool::OrphanPool& orphans,
                               Hooks hooks)
    : bc_(bc), pool_(pool), orphans_(orphans), hooks_(std::move(hooks)) {
  // Empty hooks become no-ops, so handlers call them without checking first. An unknown best peer
  // height reads as 0.
  if (!hooks_.broadcastExcept) hooks_.broadcastExcept = [](auto, auto, const auto&) {};
  if (!hooks_.bestPeerHeight) hooks_.bestPeerHeight = [] { return int64_t{0}; };
}

void MessageHandler::handleMessage(Peer& peer, const NetMessage& msg) {
  const std::string& c = msg.Command;
  ByteSpan p(msg.Payload);
  if (c == cmd::Version) {
    handleVersion(peer, p);
  } else if (c == cmd::VerAck) {
    Logf("[p2p] verack from {}", peer.Addr());
  } else if (c == cmd::Ping) {
    handlePing(peer, p);
  } else if (c == cmd::Pong) {
  } else if (c == cmd::Inv) {
    handleInv(peer, p);
  } else if (c == cmd::GetData) {
    handleGetData(peer, p);
  } else if (c == cmd::Block) {
    handleBlock(peer, p);
  } else if (c == cmd::Tx) {
    handleTx(peer, p);
  } else if (c == cmd::GetBlocks) {
    handleGetBlocks(peer, p);
  } else if (c == cmd::GetHeaders) {
    handleGetHeaders(peer, p);
  } else if (c == cmd::Headers) {
    handleHeaders(peer, p);
  } else {
    Logf("[p2p] unknown message command {:?} from {}", c, peer.Addr());
  }
}

void MessageHandler::handleVersion(Peer& peer, ByteSpan payload) {
  auto v = DecodeVersionMsg(payload);
  if (!v.ok()) {
    Logf("[p2p] invalid version msg from {}: {}", peer.Addr(), v.error());
    peer.Disconnect();
    return;
  }
  peer.SetVersion(v->Version, v->Services, v->UserAgent, v->StartHeight);
  Logf("[p2p] version from {}: agent={} height={}", peer.Addr(), v->UserAgent, v->StartHeight);
  peer.SendVerAck();
  // Only an inbound peer is sent our version here.
  if (peer.IsInbound())
    peer.SendVersion(protocolVersion, 0, kUserAgent, static_cast<int32_t>(bc_.BestHeight()));
  const auto ours = static_cast<int64_t>(bc_.BestHeight());
  // A peer that claims a greater height triggers a getblocks request at once, without the
  // throttle.
  if (ours < v->StartHeight) {
    sendGetBlocks(peer);
    Logf("[p2p] requesting sync from {} (peer height={}, ours={})", peer.Addr(), v->StartHeight, ours);
  }
}

void MessageHandler::handlePing(Peer& peer, ByteSpan payload) {
  // A ping shorter than 8 bytes gets no reply. Bytes after the first 8 are not echoed.
  if (payload.size() < 8) return;
  peer.Send(message(cmd::Pong, Bytes(payload.begin(), payload.begin() + 8)));
}

void MessageHandler::handleInv(Peer& peer, ByteSpan payload) {
  auto inv = DecodeInvMsg(payload);
  if (!inv.ok()) {
    Logf("[p2p] invalid inv from {}: {}", peer.Addr(), inv.error());
    return;
  }
  InvMsg want;
  for (const InvVect& item : inv->Items) {
    if (item.Type == InvTypeTx) {
      if (!pool_.Has(item.Hash)) want.Items.push_back(item);
    } else if (item.Type == InvTypeBlock) {
      // A block counts as missing when either its header or its body is absent.
      if (!bc_.GetBlockHeader(item.Hash).ok() || !bc_.GetBlock(item.Hash).ok()) want.Items.push_back(item);
    }
  }
  if (want.Items.empty()) return;
  // Any wanted block marks this inv as an answer to our sync request.
  if (std::any_of(want.Items.begin(), want.Items.end(), [](const InvVect& i) { return i.Type == InvTypeBlock; }))
    peer.NoteSyncAnswer();
  Peer::SyncBatch& batch = peer.Batch();
  for (const InvVect& item : want.Items) {
    // Only blocks are tracked, and only up to kMaxTrackedBatch. `size` counts distinct hashes,
    // because insert rejects duplicates.
    if (item.Type != InvTypeBlock || batch.pending.size() >= kMaxTrackedBatch) continue;
    if (batch.pending.insert(item.Hash).second) ++batch.size;
  }
  // Transactions and blocks are requested together in one getdata.
  peer.Send(message(cmd::GetData, want.Encode()));
}

void MessageHandler::handleGetData(Peer& peer, ByteSpan payload) {
  auto inv = DecodeInvMsg(payload);
  if (!inv.ok()) return;
  for (const InvVect& item : inv->Items) {
    // Stops serving as soon as the peer is shutting down, so the rest of a long request is
    // dropped.
    if (peer.Quitting()) return;
    if (item.Type == InvTypeTx) {
      if (auto tx = pool_.Get(item.Hash)) peer.Send(message(cmd::Tx, tx->Serialize()));
    } else if (item.Type == InvTypeBlock) {
      // Only a reference is queued: the block is read and encoded when the
      // peer's writer gets to it, so a long request pins no memory.
      if (!bc_.GetBlockHeader(item.Hash).ok()) continue;
      chain::Blockchain* bc = &bc_;
      util::Hash hash = item.Hash;
      // The deferred function copies the chain pointer and the hash, so bc_ must still exist when
      // the writer runs. A block that can no longer be read yields nullopt.
      peer.SendDeferred(cmd::Block, [bc, hash]() -> std::optional<Bytes> {
        auto b = bc->GetBlock(hash);
        if (!b.ok()) return std::nullopt;
        return b->Serialize();
      });
    }
  }
}

void MessageHandler::handleBlock(Peer& peer, ByteSpan payload) {
  auto decoded = DecodeBlockMsg(payload);
  if (!decoded.ok()) {
    Logf("[p2p] invalid block from {}: {}", peer.Addr(), decoded.error());
    return;
  }
  const primitives::Block& block = *decoded->Block;
  const util::Hash hash = block.Header.Hash();
  util::Error err = bc_.ProcessBlock(block);

  Peer::SyncBatch& batch = peer.Batch();
  // Erasing both tests membership and removes the block from the batch, so a duplicate delivery
  // counts only once.
  const bool inBatch = batch.pending.erase(hash) > 0;
  // A block that only arrived before its parent (a new block the peer
  // announced while the batch was on its way) does not fail the batch: the
  // next request fetches that parent.
  if (inBatch) {
    // "already exists" and a missing parent do not fail the batch; any other rejection does.
    if (!err)
      ++batch.connected;
    else if (err.message().find("already exists") == std::string::npos && !isMissingParentErr(err))
      batch.failed = true;
  }

  if (err) {
    if (isMissingParentErr(err)) {
      // The peer has at least this block: the sync loop keeps asking it
      // even when this request falls inside the throttle.
      peer.NoteHeight(static_cast<int64_t>(std::min<uint64_t>(block.Header.Height, INT64_MAX)));
      maybeRequestSync(peer);
    }
    else
      Logf("[p2p] rejected block {} from {}: {}", Hex(hash), peer.Addr(), err);
  } else {
    // Transactions included in the new block are removed from the pool.
    pool_.RemoveBlock(block);
    Logf("[p2p] accepted block {} height={} from {}", Hex(hash), block.Header.Height, peer.Addr());
    // The source peer is excluded from the relay, since it already has the block.
    hooks_.broadcastExcept(cmd::Inv, std::make_shared<const Bytes>(InvMsg{{{InvTypeBlock, hash}}}.Encode()),
                           peer.Addr());
    noteSyncProgress();
  }

  // The whole batch named by this peer's "inv" is in: ask for the next one
  // at once rather than waiting for the throttled triggers.
  if (inBatch && batch.pending.empty()) {
    // A batch leads to another request only if nothing failed, at least one block connected, and
    // either the batch held more than one block or we are still below the peer's start height. A
    // single announced block that brings us level therefore ends the sync.
    const bool next = !batch.failed && batch.connected > 0 &&
                      (batch.size > 1 || static_cast<int64_t>(bc_.BestHeight()) < peer.StartHeight());
    // Resets the batch, including its counters, before any new request is sent.
    batch = Peer::SyncBatch{};
    if (next) {
      sendGetBlocks(peer);
      Logf("[p2p] sync: requesting blocks from {} (our height={})", peer.Addr(), bc_.BestHeight());
    }
  }
}

void MessageHandler::noteSyncProgress() {
  const auto now = Clock::now();
  const auto height = bc_.BestHeight();
  const int64_t best = hooks_.bestPeerHeight();
  Progress& p = progress_;
  // Within kSyncLineLag of the best peer the window is reset, so the next time we fall behind a
  // fresh measurement starts.
  if (best - static_cast<int64_t>(height) <= kSyncLineLag) {
    p.windowStart = {};
    return;
  }
  if (p.windowStart == Clock::time_point{}) {
    p.windowStart = now;
    p.windowHeight = height;
    p.lastLine = now;
    return;
  }
  // The first call in a window only records the starting point, and later calls print at most once
  // per kSyncLineEvery.
  if (now - p.lastLine < kSyncLineEvery) return;
  const double secs = std::chrono::duration<double>(now - p.windowStart).count();
  // Example: 500 blocks over 10 s gives 50 blocks/s, and with 1000 blocks left the ETA reads
  // "20s".
  const double rate = secs > 0 ? static_cast<double>(height - p.windowHeight) / secs : 0;
  const double left = static_cast<double>(best - static_cast<int64_t>(height));
  Logf("[sync] height={} best-peer={} rate={:.1f} blocks/s eta={}", height, best, rate,
       rate > 0 ? etaText(left / rate) : std::string("unknown"));
  p.lastLine = now;
  p.windowStart = now;
  p.windowHeight = height;
}

void MessageHandler::handleTx(Peer& peer, ByteSpan payload) {
  auto tx = DecodeTxMsg(payload);
  if (!tx.ok()) return;
  acceptOrOrphan(tx->Tx, peer.Addr());
}

std::optional<int64_t> MessageHandler::computeFeeFromUTXO(const primitives::Transaction& tx) const {
  // 128-bit sums keep many large input or output values from overflowing.
  __int128 in = 0, out = 0;
  for (const auto& input : tx.Inputs) {
    // Inputs are looked up first in the UTXO set and then among pool transactions' outputs, so a
    // child of an unconfirmed parent can be priced. One unknown input makes the fee unknown.
    if (auto u = bc_.UTXOSet().Get(input.PreviousOutput)) {
      in += u->Value;
    } else if (auto o = pool_.GetOutput(input.PreviousOutput)) {
      in += o->Value;
    } else {
      return std::nullopt;
    }
  }
  for (const auto& output : tx.Outputs) out += output.Value;
  // Outputs above inputs, or a fee beyond int64, also give no fee.
  if (in < out || in - out > INT64_MAX) return std::nullopt;
  return static_cast<int64_t>(in - out);
}

void MessageHandler::acceptOrOrphan(const primitives::TransactionRef& tx, const std::string& source) {
  // Orphans released by an accepted transaction are tried in turn; a work
  // list instead of recursion keeps a long chain of them off the stack.
  std::vector<primitives::TransactionRef> work{tx};
  // `work` grows while it is being iterated, so the loop uses indexes rather than iterators.
  for (size_t i = 0; i < work.size(); ++i) {
    const primitives::TransactionRef t = work[i];
    auto fee = computeFeeFromUTXO(*t);
    // A transaction with no computable fee goes to the orphan pool rather than being rejected.
    if (!fee) {
      orphans_.Add(t);
      continue;
    }
    const util::Hash id = t->TxID();
    if (util::Error err = chain::ValidateTx(*t, bc_.UTXOSet(), bc_.BestHeight() + 1, bc_.Params())) {
      Logf("[p2p] tx {} rejected at admission: {}", Hex(id), err);
      continue;
    }
    // A pool rejection is silent and releases no orphans.
    if (pool_.Add(t, *fee)) continue;
    Logf("[p2p] accepted tx {} from {} (fee={} atoms)", Hex(id), source, *fee);
    hooks_.broadcastExcept(cmd::Inv, std::make_shared<const Bytes>(InvMsg{{{InvTypeTx, id}}}.Encode()), source);
    // Orphans waiting on this transaction join the work list and are tried in the same call.
    for (auto& orphan : orphans_.Release(id)) work.push_back(std::move(orphan));
  }
}

uint64_t MessageHandler::locatorStart(const std::vector<util::Hash>& locator) const {
  // Only entries on our main chain count: an answer that starts above a
  // block of another branch would not connect to the asker's chain, so
  // nodes on different branches could never converge.
  for (const util::Hash& h : locator) {
    auto header = bc_.GetBlockHeader(h);
    if (!header.ok()) continue;
    auto main = bc_.GetBlockHashAtHeight(header->Height);
    // Only the first locator entry that is on our main chain counts. If no entry matches, the
    // answer starts after genesis.
    if (main.ok() && *main == h) return header->Height;
  }
  return 0;
}

void MessageHandler::handleGetBlocks(Peer& peer, ByteSpan payload) {
  auto req = DecodeGetBlocksMsg(payload);
  if (!req.ok()) return;
  const uint64_t start = locatorStart(req->BlockLocator);
  const uint64_t tip = bc_.BestHeight();
  InvMsg inv;
  // The answer is capped at kMaxGetBlocksAnswer and includes the stop hash when it is reached. A
  // failed height lookup ends the list early.
  for (uint64_t h = start + 1; h <= tip && inv.Items.size() < kMaxGetBlocksAnswer; ++h) {
    auto hash = bc_.GetBlockHashAtHeight(h);
    if (!hash.ok()) break;
    inv.Items.push_back({InvTypeBlock, *hash});
    if (*hash == req->StopHash) break;
  }
  // An asker already at our tip gets no reply at all.
  if (!inv.Items.empty()) peer.Send(message(cmd::Inv, inv.Encode()));
}

void MessageHandler::handleGetHeaders(Peer& peer, ByteSpan payload) {
  auto req = DecodeGetHeadersMsg(payload);
  if (!req.ok()) return;
  const uint64_t start = locatorStart(req->BlockLocator);
  const uint64_t tip = bc_.BestHeight();
  HeadersMsg out;
  // Same walk as handleGetBlocks, capped at kMaxGetHeadersAnswer.
  for (uint64_t h = start + 1; h <= tip && out.Headers.size() < kMaxGetHeadersAnswer; ++h) {
    auto hash = bc_.GetBlockHashAtHeight(h);
    if (!hash.ok()) break;
    auto header = bc_.GetBlockHeader(*hash);
    if (!header.ok()) break;
    out.Headers.push_back(*header);
    if (*hash == req->StopHash) break;
  }
  if (!out.Headers.empty()) peer.Send(message(cmd::Headers, out.Encode()));
}

void MessageHandler::handleHeaders(Peer& peer, ByteSpan payload) {
  auto msg = DecodeHeadersMsg(payload);
  if (!msg.ok()) {
    Logf("[p2p] invalid headers from {}: {}", peer.Addr(), msg.error());
    return;
  }
  InvMsg want;
  for (const auto& header : msg->Headers) {
    const util::Hash hash = header.Hash();
    // Known headers are skipped before the proof-of-work check, so re-sent headers cost nothing.
    if (bc_.GetBlockHeader(hash).ok()) continue;
    // Proof of work is the only check made on a header here. One bad header disconnects the peer,
    // and nothing from the message is requested, including earlier valid headers.
    if (!consensus::HashMeetsDifficulty(header.Bits, hash)) {
      Logf("[p2p] headers: invalid PoW in header {} from {}, disconnecting", Hex(hash), peer.Addr());
      peer.Disconnect();
      return;
    }
    want.Items.push_back({InvTypeBlock, hash});
  }
  // Blocks requested here are not added to the peer's sync batch.
  if (want.Items.empty()) return;
  peer.Send(message(cmd::GetData, want.Encode()));
  Logf("[p2p] requested {} block(s) after headers from {}", want.Items.size(), peer.Addr());
}

// Lists the hashes of the last 10 heights one by one, then steps back by doubling distances, and
// always ends at genesis unless a lookup fails. Example: tip 100 gives 100..91, 89, 85, 77, 61,
// 29, 0.
std::vector<util::Hash> MessageHandler::BlockLocator() const {
  std::vector<util::Hash> out;
  uint64_t h = bc_.BestHeight(), step = 1;
  for (;;) {
    auto hash = bc_.GetBlockHashAtHeight(h);
    if (!hash.ok()) return out;
    out.push_back(*hash);
    if (h == 0) return out;
    if (out.size() >= 10) step *= 2;
    // Clamps to 0 instead of letting the unsigned subtraction wrap, so genesis is the last entry.
    h = step > h ? 0 : h - step;
  }
}

void MessageHandler::sendGetBlocks(Peer& peer) {
  GetBlocksMsg req;
  req.BlockLocator = BlockLocator();
  // The peer is told about the request before it is sent.
  peer.NoteSyncRequest();
  peer.Send(message(cmd::GetBlocks, req.Encode()));
}

void MessageHandler::maybeRequestSync(Peer& peer) {
  {
    util::MutexLock lock(syncReqMu_);
    const auto now = Clock::now();
    // The first request always passes, and later ones within throttle_ of the last are dropped,
    // whichever peer triggered them.
    if (syncRequested_ && now - lastSyncReq_ < throttle_) return;
    syncRequested_ = true;
    lastSyncReq_ = now;
  }
  // Sent after the lock is released, so syncReqMu_ is not held during the network send.
  sendGetBlocks(peer);
  Logf("[p2p] sync: requesting blocks from {} (our height={})", peer.Addr(), bc_.BestHeight());
}

void MessageHandler::SetSyncThrottle(std::chrono::milliseconds d) {
  util::MutexLock lock(syncReqMu_);
  throttle_ = d;
}

}  // namespace qvan::network
