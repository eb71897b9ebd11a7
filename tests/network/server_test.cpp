// Peer servers on loopback ports chosen by the system: connections, limits,
// queries, and nodes that sync, relay and converge.
#include "network/peer_server.h"

#include <gtest/gtest.h>

#include <future>

#include "net_fixtures.h"
#include "network/payloads.h"

namespace qvan::network {
namespace {

using namespace testing;
using primitives::Block;

// Outputs in the UTXO set ("u/" entries) of a chain, as stored.
std::map<Bytes, Bytes> UtxoDump(chain::Blockchain& bc) {
  std::map<Bytes, Bytes> out;
  EXPECT_TRUE(bc.DB()
                  .ForEachWithPrefix(util::ToBytes("u/"),
                                     [&](Bytes k, Bytes v) {
                                       out.emplace(std::move(k), std::move(v));
                                       return util::Error();
                                     })
                  .ok());
  return out;
}

TEST(PeerServerTest, ConnectsQueriesAndRefuses) {
  LogCapture log;
  Node a, b;
  a.Start();
  b.Start();
  EXPECT_NE(a.Addr(), "127.0.0.1:0");
  EXPECT_TRUE(log.Has("[p2p] listening on " + a.Addr()));
  EXPECT_EQ(a.srv->BestPeerHeight().peers, 0u);

  ASSERT_TRUE(b.srv->ConnectPeer(a.Addr()).ok());
  ASSERT_TRUE(WaitUntil([&] { return a.srv->PeerCount() == 1 && !b.srv->GetPeerInfo()[0].useragent.empty(); }));
  EXPECT_TRUE(log.Has("[p2p] connected to outbound peer " + a.Addr() + " (v2 encrypted)"));
  EXPECT_TRUE(log.Has("[p2p] accepted inbound peer "));
  auto info = b.srv->GetPeerInfo();
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].addr, a.Addr());
  EXPECT_FALSE(info[0].inbound);
  EXPECT_EQ(info[0].useragent, "/Zeridoded:0.1.0/");
  EXPECT_EQ(info[0].version, 70001u);
  EXPECT_TRUE(a.srv->GetPeerInfo()[0].inbound);
  EXPECT_TRUE(b.srv->hasPeer(a.Addr()));

  const std::string port = SplitHostPort(b.Addr())->port;
  const struct {
    std::string addr;
    std::string error;  // prefix
  } cases[] = {
      {a.Addr(), "already connected to " + a.Addr()},
      {"127.0.0.1:" + port, "refusing self-dial to 127.0.0.1:" + port},
      {"localhost:" + port, "refusing self-dial to localhost:" + port},
      {"127.0.0.2:" + port, "refusing self-dial to 127.0.0.2:" + port},
      {"0.0.0.0:" + port, "refusing self-dial to 0.0.0.0:" + port},
      {"127.0.0.1:1", "dial 127.0.0.1:1: connect: connection refused"},
      {"nonsense", "dial nonsense: "},
  };
  for (const auto& c : cases) {
    util::Error err = b.srv->ConnectPeer(c.addr);
    EXPECT_TRUE(err.message().starts_with(c.error)) << c.addr << ": " << err.message();
  }
  EXPECT_FALSE(b.srv->isSelfAddr(a.Addr()));

  b.srv->Stop();
  b.srv->Stop();
  EXPECT_EQ(b.srv->PeerCount(), 0u);
  EXPECT_TRUE(WaitUntil([&] { return a.srv->PeerCount() == 0; }));
  EXPECT_TRUE(WaitUntil([&] { return log.Has("[p2p] inbound peer "); }));
  EXPECT_EQ(b.srv->ConnectPeer(a.Addr()).message(), "peer server stopped");
}

TEST(PeerServerTest, InboundLimitAndFailedHandshakes) {
  LogCapture log;
  Node a, b, c;
  b.Start();
  c.Start();
  a.srv->SetMaxPeers(1);
  a.srv->SetMaxPeers(0);  // ignored
  a.Start();
  ASSERT_TRUE(b.srv->ConnectPeer(a.Addr()).ok());
  ASSERT_TRUE(WaitUntil([&] { return a.srv->PeerCount() == 1; }));
  EXPECT_FALSE(c.srv->ConnectPeer(a.Addr()).ok());
  EXPECT_TRUE(WaitUntil([&] { return log.Has("[p2p] max peers reached (1), rejecting 127.0.0.1:"); }));

  // A client that connects and goes away without a key.
  auto raw = DialTCP(a.Addr(), 1s);
  ASSERT_TRUE(raw.ok());
  a.srv->SetMaxPeers(5);
  auto raw2 = DialTCP(a.Addr(), 1s);
  ASSERT_TRUE(raw2.ok());
  (*raw2)->Shutdown();
  EXPECT_TRUE(WaitUntil([&] { return log.Has("[p2p] v2 handshake with inbound "); }));
  // Stop cuts a pending handshake short.
  a.srv->Stop();
}

// (a) A fresh node catches up with a chain of more than two "getblocks"
// batches and ends with the same tip and the same UTXO set.
TEST(PeerServerTest, FreshNodeSyncsALongChain) {
  auto gen = Gen(3, 1);
  const auto blocks = gen->Extend(gen->Genesis().Header.Hash(), 1150);
  LogCapture log;
  Node a, b;
  a.Connect(blocks);
  a.Start();
  b.Start();
  ASSERT_TRUE(b.srv->ConnectPeer(a.Addr()).ok());
  ASSERT_TRUE(WaitUntil([&] { return Synced(a, b); }, 120s)) << b.bc->BestHeight();
  EXPECT_EQ(b.bc->BestHeight(), 1150u);
  EXPECT_EQ(UtxoDump(*a.bc), UtxoDump(*b.bc));
  EXPECT_GE(log.Count("[p2p] sync: requesting blocks from " + a.Addr()), 2u);
  // Asking ahead never overfills the sender's queue.
  EXPECT_FALSE(log.Has("send queue"));
  EXPECT_TRUE(b.srv->WaitForInitialSync(std::chrono::steady_clock::now() + 5s).ok());
  EXPECT_TRUE(log.Has("[sync] initial sync complete: height=1150 peers=1"));
}

// (b) A transaction given to A reaches C through B; (c) nodes on different
// branches converge on the one with more work.
TEST(PeerServerTest, RelaysTransactionsAndConvergesOnMoreWork) {
  auto gen = Gen(5);
  const auto trunk = gen->Extend(gen->Genesis().Header.Hash(), 110);
  const auto next = gen->Next(trunk.back().Header.Hash());
  const auto shortBranch = gen->Extend(trunk.back().Header.Hash(), 3);
  const auto longBranch = gen->Extend(trunk[104].Header.Hash(), 12);

  Node a, b, c;
  for (Node* n : {&a, &b, &c}) {
    n->Connect(trunk);
    n->Start();
    // A block whose parent is missing asks for more at most once a second.
    n->srv->Handler().SetSyncThrottle(1s);
  }
  ASSERT_TRUE(b.srv->ConnectPeer(a.Addr()).ok());
  ASSERT_TRUE(c.srv->ConnectPeer(b.Addr()).ok());
  ASSERT_TRUE(WaitUntil([&] { return a.srv->PeerCount() == 1 && b.srv->PeerCount() == 2; }));
  const auto tx = next.Txs[1];
  a.srv->Handler().acceptOrOrphan(tx, "");
  EXPECT_TRUE(a.pool->Has(tx->TxID()));
  EXPECT_TRUE(WaitUntil([&] { return c.pool->Has(tx->TxID()); })) << "tx did not reach C";

  // A goes ahead by 3 on one branch; C by 11 on another from lower down.
  a.Connect(shortBranch);
  c.Feed(longBranch);
  ASSERT_EQ(c.bc->BestHash(), longBranch.back().Header.Hash());
  a.srv->BroadcastBlock(shortBranch.back());
  c.srv->BroadcastBlock(longBranch.back());
  EXPECT_TRUE(WaitUntil([&] { return Synced(a, c) && Synced(b, c); }, 60s))
      << a.bc->BestHeight() << " " << b.bc->BestHeight() << " " << c.bc->BestHeight();
  EXPECT_EQ(a.bc->BestHash(), longBranch.back().Header.Hash());
}

// (d) A node whose seed goes away dials it again when it comes back.
TEST(PeerServerTest, SeedsAreKeptConnected) {
  LogCapture log;
  Node seed, other, b;
  seed.Start();
  other.Start();
  const std::string addr = seed.Addr(), port = SplitHostPort(addr)->port;
  b.Start();
  b.srv->ConnectSeeds({" " + addr, addr, "", "localhost:" + SplitHostPort(other.Addr())->port, b.Addr()});
  EXPECT_TRUE(log.Has("[p2p] skipping self-seed " + b.Addr()));
  ASSERT_TRUE(WaitUntil([&] { return b.srv->PeerCount() == 2; }));
  // The seed given as a host name is known to be connected: no second dial.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(log.Count("[p2p] connected to outbound peer "), 2u);
  EXPECT_EQ(b.srv->PeerCount(), 2u);

  seed.srv->Stop();
  ASSERT_TRUE(WaitUntil([&] { return log.Has("[p2p] seed " + addr + " dial failed: "); }));
  ASSERT_TRUE(WaitUntil([&] { return log.Has("(retry in 200ms)"); }));
  Node back;
  ASSERT_TRUE(back.srv->Start("127.0.0.1:" + port).ok());
  EXPECT_TRUE(WaitUntil([&] { return log.Count("[p2p] connected to outbound peer " + addr) == 2; }));
  EXPECT_TRUE(WaitUntil([&] { return back.srv->PeerCount() == 1 && b.srv->hasPeer(addr); }));
}

TEST(PeerServerTest, InitialSyncWaitOutcomes) {
  LogCapture log;
  Node lonely;
  lonely.Start();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(lonely.srv->WaitForInitialSync(t0 + 300ms).Is(ErrDeadlineExceeded));
  auto waiting =
      std::async(std::launch::async, [&] { return lonely.srv->WaitForInitialSync(t0 + 60s); });
  std::this_thread::sleep_for(200ms);
  lonely.srv->Stop();
  EXPECT_TRUE(waiting.get().Is(ErrServerStopped));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

  // Level with its only peer: done on the first check.
  Node a, b;
  a.Start();
  b.Start();
  ASSERT_TRUE(b.srv->ConnectPeer(a.Addr()).ok());
  ASSERT_TRUE(WaitUntil([&] { return b.srv->GetPeerInfo().size() == 1 && !b.srv->GetPeerInfo()[0].useragent.empty(); }));
  EXPECT_TRUE(b.srv->WaitForInitialSync(std::chrono::steady_clock::now() + 5s).ok());
  EXPECT_TRUE(log.Has("[sync] initial sync complete: height=0 peers=1"));
  EXPECT_EQ(a.srv->BestPeerHeight().height, 0);
}

}  // namespace
}  // namespace qvan::network
