// The message handler driven directly with peers that have no connection:
// what each message makes the node send, log, store and announce.
#include "network/handlers.h"

#include <gtest/gtest.h>

#include "net_fixtures.h"
#include "network/payloads.h"

namespace qvan::network {
namespace {

using namespace testing;
using primitives::Block;

// A chain of 130 blocks (spending transactions from height 101 on), built
// once for the whole binary.
const std::vector<Block>& Chain130() {
  // The function-local static is built on the first call only, so every test reuses the same
  // blocks. Index i holds the block at height i+1: ConnectFirst(10) followed by Chain130()[10]
  // leaves the best height at 11.
  static const std::vector<Block> blocks = [] {
    auto gen = Gen(7);
    return gen->Extend(gen->Genesis().Header.Hash(), 130);
  }();
  return blocks;
}

// Sent records one call of the broadcast hook: the command, a copy of the shared payload, and the
// peer address the broadcast skips.
struct Sent {
  std::string command;
  Bytes payload;
  std::string skip;
};

// gtest builds a fresh fixture for each TEST_F, so every test starts with an empty in-memory
// database, a chain holding only genesis, empty pools and no recorded broadcasts.
class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The blockchain must exist before the handler is made, because the handler receives
    // references to *bc, pool and orphans.
    auto r = chain::NewBlockchain(params, db);
    ASSERT_TRUE(r.ok());
    bc = std::move(*r);
    handler = std::make_unique<MessageHandler>(
        *bc, pool, orphans,
        MessageHandler::Hooks{[this](std::string_view c, std::shared_ptr<const Bytes> p, const std::string& skip) {
                                // The shared payload is copied out, so the record stays valid
                                // after the handler drops its pointer.
                                broadcasts.push_back({std::string(c), *p, skip});
                              },
                              [this] { return bestPeer; }});
  }
  // Connects Chain130()[0..n-1] in order, leaving the best height at n. The failing index is
  // streamed into the assertion message.
  void ConnectFirst(size_t n) {
    for (size_t i = 0; i < n; ++i) ASSERT_TRUE(bc->ProcessBlock(Chain130()[i]).ok()) << i;
  }
  // The peer has no connection, so whatever the handler sends it stays queued until TakeQueued
  // hands it over. The default address is the one the expected log lines name.
  std::shared_ptr<Peer> NewPeer(bool inbound = false, std::string addr = "10.0.0.1:1") {
    return std::make_shared<Peer>(nullptr, std::move(addr), params->MagicBytes(), inbound);
  }
  // Calls the handler directly with an already decoded message, skipping framing, magic and
  // checksum.
  void Handle(Peer& p, std::string_view command, Bytes payload) {
    handler->handleMessage(p, NetMessage{{}, std::string(command), std::move(payload)});
  }
  static std::vector<std::string> Commands(const std::vector<NetMessage>& msgs) {
    std::vector<std::string> out;
    for (auto& m : msgs) out.push_back(m.Command);
    return out;
  }
  // Dereferences without a check, so only heights on the connected chain may be passed.
  util::Hash HashAt(uint64_t h) { return *bc->GetBlockHashAtHeight(h); }

  LogCapture log;
  testutil::MemDB db;
  std::shared_ptr<chain::ChainParams> params = std::make_shared<chain::ChainParams>(chain::TestNetParams());
  std::unique_ptr<chain::Blockchain> bc;
  mempool::TxPool pool;
  mempool::OrphanPool orphans;
  // Declared after bc, pool and orphans, so it is destroyed before the objects it refers to.
  std::unique_ptr<MessageHandler> handler;
  std::vector<Sent> broadcasts;
  // Returned by the best-peer hook. No test here changes it.
  int64_t bestPeer = 0;
};

// Each case uses a fresh peer and a cleared log. An empty logged string means nothing may be
// logged at all.
TEST_F(HandlerTest, SmallCommands) {
  const struct {
    const char* name;
    std::string command;
    Bytes payload;
    std::vector<std::string> replies;
    std::string logged;
  } cases[] = {
      {"short ping", "ping", Bytes(4, 1), {}, ""},
      {"long ping", "ping", Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {"pong"}, ""},
      {"pong", "pong", Bytes(8, 0), {}, ""},
      {"verack", "verack", {}, {}, "[p2p] verack from 10.0.0.1:1"},
      {"unknown", "Ping", {}, {}, "[p2p] unknown message command \"Ping\" from 10.0.0.1:1"},
      {"bad inv", "inv", Bytes{0x03}, {}, "[p2p] invalid inv from 10.0.0.1:1: inv msg truncated"},
      {"bad block", "block", Bytes{0x01}, {}, "[p2p] invalid block from 10.0.0.1:1: "},
      {"bad headers", "headers", Bytes{0x02}, {}, "[p2p] invalid headers from 10.0.0.1:1: headers msg truncated"},
      {"bad getdata", "getdata", Bytes{0x05}, {}, ""},
      {"bad tx", "tx", Bytes{0x01}, {}, ""},
      {"bad getblocks", "getblocks", Bytes{0x00}, {}, ""},
      {"getblocks at tip", "getblocks", GetBlocksMsg{}.Encode(), {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    auto p = NewPeer();
    Handle(*p, c.command, c.payload);
    auto sent = p->TakeQueued();
    EXPECT_EQ(Commands(sent), c.replies);
    // A ping of 8 bytes or more is answered with a pong carrying its first 8 bytes: the 12-byte
    // ping gets back bytes 1 to 8. The 4-byte ping gets no reply.
    if (c.command == "ping" && !sent.empty()) {
      EXPECT_EQ(sent[0].Payload, Bytes(c.payload.begin(), c.payload.begin() + 8));
    }
    if (!c.logged.empty()) {
      EXPECT_TRUE(log.Has(c.logged)) << c.logged;
    } else {
      EXPECT_EQ(log.Lines().size(), 0u);
    }
    // None of these malformed payloads disconnects the peer, unlike the undecodable version
    // checked further on.
    EXPECT_FALSE(p->Quitting());
  }
}

// With our height at 20, only inbound peers also get our own version. A getblocks follows only
// when the peer's start height is above ours: 5 is not, 1000 is.
TEST_F(HandlerTest, VersionRecordsRepliesAndAsksForBlocks) {
  ConnectFirst(20);
  const struct {
    const char* name;
    bool inbound;
    int32_t height;
    std::vector<std::string> replies;
  } cases[] = {
      {"outbound, behind us", false, 5, {"verack"}},
      {"inbound, behind us", true, 5, {"verack", "version"}},
      {"outbound, ahead", false, 1000, {"verack", "getblocks"}},
      {"inbound, ahead", true, 1000, {"verack", "version", "getblocks"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = NewPeer(c.inbound);
    VersionMsg v{12, 3, 0, "a", "b", 9, "/other:1/", c.height};
    Handle(*p, "version", v.Encode());
    EXPECT_EQ(p->UserAgent(), "/other:1/");
    EXPECT_EQ(p->StartHeight(), c.height);
    EXPECT_EQ(p->Version(), 12u);
    auto sent = p->TakeQueued();
    EXPECT_EQ(Commands(sent), c.replies);
    for (auto& m : sent) {
      if (m.Command == "version") {
        auto mine = DecodeVersionMsg(m.Payload);
        ASSERT_TRUE(mine.ok());
        // Our version reports our connected height of 20 as its start height.
        EXPECT_EQ(mine->StartHeight, 20);
        EXPECT_EQ(mine->UserAgent, "/Zeridoded:0.1.0/");
        EXPECT_EQ(mine->Version, 70001u);
      }
      if (m.Command == "getblocks") {
        auto req = DecodeGetBlocksMsg(m.Payload);
        ASSERT_TRUE(req.ok());
        // The request carries the handler's current locator and a default-constructed stop hash.
        EXPECT_EQ(req->BlockLocator, handler->BlockLocator());
        EXPECT_EQ(req->StopHash, util::Hash{});
      }
    }
  }
  EXPECT_TRUE(log.Has("[p2p] requesting sync from 10.0.0.1:1 (peer height=1000, ours=20)"));
  // A second "version" overwrites the first one's fields.
  auto p = NewPeer();
  Handle(*p, "version", VersionMsg{1, 0, 0, "", "", 0, "x", 3}.Encode());
  Handle(*p, "version", VersionMsg{2, 0, 0, "", "", 0, "y", 4}.Encode());
  EXPECT_EQ(p->UserAgent(), "y");
  EXPECT_EQ(p->StartHeight(), 4);
  // An undecodable one disconnects.
  Handle(*p, "version", Bytes(19, 0));
  EXPECT_TRUE(p->Quitting());
  EXPECT_TRUE(log.Has("[p2p] invalid version msg from 10.0.0.1:1: version msg too short"));
}

// With the tip at 30, the first ten entries step back by one (30 to 21). After that the step
// doubles: 21-2=19, 19-4=15, 15-8=7. A further step of 16 would go below zero, so genesis at
// height 0 closes the list.
TEST_F(HandlerTest, BlockLocatorThinsOutTowardsGenesis) {
  ConnectFirst(30);
  std::vector<util::Hash> want;
  for (uint64_t h : {30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 19, 15, 7, 0}) want.push_back(HashAt(h));
  EXPECT_EQ(handler->BlockLocator(), want);
}

// The pool transaction and the block at height 50 are known, and type 7 is ignored. Only the
// unknown block and the unknown transaction are asked for, in one getdata and in their original
// order.
TEST_F(HandlerTest, InvAsksOnlyForWhatIsMissing) {
  ConnectFirst(120);
  const auto tx = Chain130()[120].Txs[1];
  ASSERT_TRUE(pool.Add(tx, 1000).ok());
  // Chain130()[125] is the block at height 126, above the tip of 120, so the chain does not know
  // it.
  const util::Hash unknownTx{9}, unknownBlock = Chain130()[125].Header.Hash();
  InvMsg inv{{{InvTypeTx, tx->TxID()}, {InvTypeBlock, HashAt(50)}, {7, unknownTx}, {InvTypeBlock, unknownBlock},
              {InvTypeTx, unknownTx}}};
  auto p = NewPeer();
  Handle(*p, "inv", inv.Encode());
  auto sent = p->TakeQueued();
  ASSERT_EQ(Commands(sent), std::vector<std::string>{"getdata"});
  auto req = DecodeInvMsg(sent[0].Payload);
  ASSERT_TRUE(req.ok());
  EXPECT_EQ(req->Items, (std::vector<InvVect>{{InvTypeBlock, unknownBlock}, {InvTypeTx, unknownTx}}));

  // Everything known: no reply.
  Handle(*p, "inv", InvMsg{{{InvTypeTx, tx->TxID()}, {InvTypeBlock, HashAt(50)}}}.Encode());
  EXPECT_TRUE(p->TakeQueued().empty());
}

// The unknown transaction hash, the unknown block hash and the item of type 3 get no reply. The
// rest are answered in request order: HashAt(7) is served as Chain130()[6], followed by the pooled
// transaction.
TEST_F(HandlerTest, GetDataServesPoolTransactionsAndBlocks) {
  ConnectFirst(120);
  const auto tx = Chain130()[120].Txs[1];
  ASSERT_TRUE(pool.Add(tx, 1000).ok());
  auto p = NewPeer();
  InvMsg req{{{InvTypeTx, util::Hash{1}}, {InvTypeBlock, HashAt(7)}, {InvTypeTx, tx->TxID()},
              {InvTypeBlock, util::Hash{2}}, {3, HashAt(8)}}};
  Handle(*p, "getdata", req.Encode());
  auto sent = p->TakeQueued();
  ASSERT_EQ(Commands(sent), (std::vector<std::string>{"block", "tx"}));
  EXPECT_EQ(sent[0].Payload, Chain130()[6].Serialize());
  EXPECT_EQ(sent[1].Payload, tx->Serialize());
  // A confirmed transaction is not served.
  Handle(*p, "getdata", InvMsg{{{InvTypeTx, Chain130()[5].Txs[0]->TxID()}}}.Encode());
  EXPECT_TRUE(p->TakeQueued().empty());
}

TEST_F(HandlerTest, GetBlocksAndGetHeadersAnswers) {
  ConnectFirst(30);
  auto heights = [&](const std::vector<InvVect>& items) {
    std::vector<uint64_t> out;
    // Maps each announced hash back to its height by scanning heights 0 to 30.
    for (auto& i : items)
      for (uint64_t h = 0; h <= 30; ++h)
        if (HashAt(h) == i.Hash) out.push_back(h);
    return out;
  };
  auto range = [](uint64_t a, uint64_t b) {
    std::vector<uint64_t> v;
    for (uint64_t h = a; h <= b; ++h) v.push_back(h);
    return v;
  };
  const struct {
    const char* name;
    std::vector<util::Hash> locator;
    util::Hash stop;
    std::vector<uint64_t> want;
  } cases[] = {
      {"empty locator", {}, {}, range(1, 30)},
      {"unknown hashes only", {util::Hash{1}, util::Hash{2}}, {}, range(1, 30)},
      {"first known entry wins", {util::Hash{1}, HashAt(10), HashAt(3)}, {}, range(11, 30)},
      {"stop hash at start+3", {HashAt(10)}, HashAt(13), range(11, 13)},
      {"at the tip", {HashAt(30)}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = NewPeer();
    Handle(*p, "getblocks", GetBlocksMsg{c.locator, c.stop}.Encode());
    Handle(*p, "getheaders", GetHeadersMsg{c.locator, c.stop}.Encode());
    auto sent = p->TakeQueued();
    if (c.want.empty()) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    // getblocks answers with an inv of block hashes and getheaders with headers, both covering the
    // same range.
    ASSERT_EQ(Commands(sent), (std::vector<std::string>{"inv", "headers"}));
    auto inv = DecodeInvMsg(sent[0].Payload);
    ASSERT_TRUE(inv.ok());
    EXPECT_EQ(heights(inv->Items), c.want);
    auto hdrs = DecodeHeadersMsg(sent[1].Payload);
    ASSERT_TRUE(hdrs.ok());
    ASSERT_EQ(hdrs->Headers.size(), c.want.size());
    EXPECT_EQ(hdrs->Headers.front().Height, c.want.front());
    EXPECT_EQ(hdrs->Headers.back().Hash(), HashAt(c.want.back()));
  }
}

TEST_F(HandlerTest, HeadersFetchMissingBlocksAndRefuseBadProofOfWork) {
  ConnectFirst(20);
  std::vector<primitives::BlockHeader> headers;
  // Heights 19 and 20 are already connected, so only heights 21 to 24 are requested. That makes 4
  // items, the first being Chain130()[20].
  for (size_t i = 18; i < 24; ++i) headers.push_back(Chain130()[i].Header);  // heights 19..24; 19, 20 known
  auto p = NewPeer();
  Handle(*p, "headers", HeadersMsg{headers}.Encode());
  auto sent = p->TakeQueued();
  ASSERT_EQ(Commands(sent), std::vector<std::string>{"getdata"});
  auto req = DecodeInvMsg(sent[0].Payload);
  ASSERT_TRUE(req.ok());
  ASSERT_EQ(req->Items.size(), 4u);
  EXPECT_EQ(req->Items[0].Hash, Chain130()[20].Header.Hash());
  EXPECT_TRUE(log.Has("[p2p] requested 4 block(s) after headers from 10.0.0.1:1"));

  // The second header fails its own proof of work: nothing is asked for.
  auto bad = Chain130()[22].Header;
  // These bits make the header fail its own proof of work. The whole message is dropped, so even
  // the valid first header at height 21 is not requested, and the peer is disconnected.
  bad.Bits = 0x03000001;
  Handle(*p, "headers", HeadersMsg{{Chain130()[21].Header, bad}}.Encode());
  EXPECT_TRUE(p->TakeQueued().empty());
  EXPECT_TRUE(p->Quitting());
  EXPECT_TRUE(log.Has("[p2p] headers: invalid PoW in header " + util::Hex(bad.Hash()) +
                      " from 10.0.0.1:1, disconnecting"));
}

TEST_F(HandlerTest, BlocksConnectAnnounceAndAskForMissingParentsOnceInTenSeconds) {
  ConnectFirst(10);
  auto a = NewPeer(false, "10.0.0.1:1"), b = NewPeer(false, "10.0.0.2:2");
  // The block at height 11 fits the tip. It is connected and announced with an inv to every peer
  // except the sender.
  Handle(*a, "block", Chain130()[10].Serialize());
  EXPECT_EQ(bc->BestHeight(), 11u);
  const std::string hash = util::Hex(Chain130()[10].Header.Hash());
  EXPECT_TRUE(log.Has("[p2p] accepted block " + hash + " height=11 from 10.0.0.1:1"));
  ASSERT_EQ(broadcasts.size(), 1u);
  EXPECT_EQ(broadcasts[0].command, "inv");
  EXPECT_EQ(broadcasts[0].skip, "10.0.0.1:1");

  // The same block again is rejected and logged; the peer stays.
  Handle(*a, "block", Chain130()[10].Serialize());
  EXPECT_TRUE(log.Has("[p2p] rejected block " + hash + " from 10.0.0.1:1: "));
  EXPECT_FALSE(a->Quitting());

  // Blocks that do not fit the tip: one "getblocks" per throttle period,
  // node-wide.
  EXPECT_TRUE(a->TakeQueued().empty());
  // Heights 21 and 22 do not fit the tip at 11. The first triggers a getblocks to a. The throttle
  // is node-wide, so b gets nothing. The count of "rejected block" staying at 1 shows that these
  // out-of-order blocks are not logged as rejected.
  Handle(*a, "block", Chain130()[20].Serialize());
  Handle(*b, "block", Chain130()[21].Serialize());
  EXPECT_EQ(Commands(a->TakeQueued()), std::vector<std::string>{"getblocks"});
  EXPECT_TRUE(b->TakeQueued().empty());
  EXPECT_EQ(log.Count("[p2p] sync: requesting blocks from 10.0.0.1:1 (our height=11)"), 1u);
  EXPECT_EQ(log.Count("rejected block"), 1u);

  // With a zero throttle, b's next out-of-order block triggers its own getblocks at once.
  handler->SetSyncThrottle(0ms);
  Handle(*b, "block", Chain130()[21].Serialize());
  EXPECT_EQ(Commands(b->TakeQueued()), std::vector<std::string>{"getblocks"});
}

TEST_F(HandlerTest, FinishedBatchAsksForTheNextAtOnce) {
  ConnectFirst(10);
  auto p = NewPeer();
  // The peer claims a start height of 40, above the 15 this batch reaches.
  p->SetVersion(1, 0, "", 40);
  InvMsg inv;
  for (size_t i = 10; i < 15; ++i) inv.Items.push_back({InvTypeBlock, Chain130()[i].Header.Hash()});
  Handle(*p, "inv", inv.Encode());
  EXPECT_EQ(Commands(p->TakeQueued()), std::vector<std::string>{"getdata"});
  for (size_t i = 10; i < 15; ++i) {
    Handle(*p, "block", Chain130()[i].Serialize());
    auto sent = Commands(p->TakeQueued());
    // Nothing is sent until the last block of the batch, height 15, connects. Then a getblocks
    // asks for the next batch at once.
    if (i < 14) {
      EXPECT_TRUE(sent.empty()) << i;
    } else {
      EXPECT_EQ(sent, std::vector<std::string>{"getblocks"});
    }
  }
  EXPECT_EQ(bc->BestHeight(), 15u);
}

// A peer that mines while we catch up announces its new blocks between the
// batch's: such a block arrives before its parent and must not stop the
// next request, or the download waits for the throttled triggers.
TEST_F(HandlerTest, BatchWithANewBlockAheadOfItsParentStillAsksForTheNext) {
  ConnectFirst(10);
  auto p = NewPeer(false, "10.0.0.1:1"), other = NewPeer(false, "10.0.0.2:2");
  p->SetVersion(1, 0, "", 40);
  // Spend the node-wide throttle first, so only the batch can ask.
  Handle(*other, "block", Chain130()[30].Serialize());
  ASSERT_EQ(Commands(other->TakeQueued()), std::vector<std::string>{"getblocks"});

  InvMsg batch;
  for (size_t i = 10; i < 15; ++i) batch.Items.push_back({InvTypeBlock, Chain130()[i].Header.Hash()});
  Handle(*p, "inv", batch.Encode());
  // The announcement of height 21 arrives between the batch's blocks, and each inv gets its own
  // getdata.
  Handle(*p, "inv", InvMsg{{{InvTypeBlock, Chain130()[20].Header.Hash()}}}.Encode());
  EXPECT_EQ(Commands(p->TakeQueued()), (std::vector<std::string>{"getdata", "getdata"}));

  // Height 21 arrives before its parent and sends nothing, yet the batch below still ends with a
  // getblocks.
  Handle(*p, "block", Chain130()[20].Serialize());  // parent still missing
  EXPECT_TRUE(p->TakeQueued().empty());
  for (size_t i = 10; i < 15; ++i) {
    Handle(*p, "block", Chain130()[i].Serialize());
    auto sent = Commands(p->TakeQueued());
    EXPECT_EQ(sent, i < 14 ? std::vector<std::string>{} : std::vector<std::string>{"getblocks"}) << i;
  }
  EXPECT_EQ(bc->BestHeight(), 15u);
}

TEST_F(HandlerTest, TransactionsAdmittedOrphanedOrRejected) {
  ConnectFirst(120);
  const Block& next = Chain130()[120];
  ASSERT_GE(next.Txs.size(), 2u);
  // This is the second transaction of the block at height 121. It spends outputs confirmed by the
  // 120 connected blocks, and the pool values its fee at 1000.
  const auto tx = next.Txs[1];
  auto fee = handler->computeFeeFromUTXO(*tx);
  ASSERT_TRUE(fee.has_value());
  EXPECT_EQ(*fee, 1000);

  // Its child, made before the parent is known, waits as an orphan.
  primitives::Transaction child;
  child.Version = 2;
  // The child spends output 0 of tx. Sent before tx, it is held as an orphan without any log line.
  child.Inputs.push_back({{tx->TxID(), 0}, {}, 0xffffffff, {}});
  child.Outputs.push_back({1, {0x51}});
  auto childRef = std::make_shared<const primitives::Transaction>(child);
  auto p = NewPeer(false, "10.0.0.1:1");
  Handle(*p, "tx", childRef->Serialize());
  EXPECT_EQ(orphans.Count(), 1u);
  EXPECT_EQ(log.Lines().size(), 0u);

  Handle(*p, "tx", tx->Serialize());
  EXPECT_TRUE(pool.Has(tx->TxID()));
  EXPECT_TRUE(log.Has("[p2p] accepted tx " + util::Hex(tx->TxID()) + " from 10.0.0.1:1 (fee=1000 atoms)"));
  ASSERT_EQ(broadcasts.size(), 1u);
  EXPECT_EQ(broadcasts[0].skip, "10.0.0.1:1");
  auto inv = DecodeInvMsg(broadcasts[0].payload);
  ASSERT_TRUE(inv.ok());
  EXPECT_EQ(inv->Items, (std::vector<InvVect>{{InvTypeTx, tx->TxID()}}));
  // The released child spends an unconfirmed output: refused at admission.
  EXPECT_EQ(orphans.Count(), 0u);
  EXPECT_TRUE(log.Has("[p2p] tx " + util::Hex(childRef->TxID()) + " rejected at admission: "));
  EXPECT_FALSE(pool.Has(childRef->TxID()));

  // Again: the pool refuses it silently.
  log.Clear();
  Handle(*p, "tx", tx->Serialize());
  EXPECT_EQ(log.Lines().size(), 0u);

  // Outputs worth more than the inputs: priced like a missing input.
  primitives::Transaction greedy = *next.Txs[next.Txs.size() > 2 ? 2 : 1];
  greedy.Outputs[0].Value += int64_t{1} << 60;
  EXPECT_FALSE(handler->computeFeeFromUTXO(greedy).has_value());
}

}  // namespace
}  // namespace qvan::network
