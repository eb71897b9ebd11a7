// Broadcasts and queries from several threads while peers connect and
// disconnect and the server stops; run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "net_fixtures.h"

namespace qvan::network {
namespace {

using namespace testing;

TEST(PeerServerConcurrentTest, BroadcastWhilePeersComeAndGoAndTheServerStops) {
  Node hub;
  hub.Start();
  const std::string addr = hub.Addr();
  const primitives::Block genesis = chain::GenesisBlock(*hub.params);
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      while (!done.load()) {
        if (i == 0) hub.srv->BroadcastBlock(genesis);
        if (i == 1) hub.srv->BroadcastTx(*genesis.Txs[0]);
        if (i == 2) {
          (void)hub.srv->GetPeerInfo();
          (void)hub.srv->BestPeerHeight();
          (void)hub.srv->PeerCount();
        }
        std::this_thread::yield();
      }
    });
  }
  std::atomic<int> connected{0};
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      while (!done.load()) {
        Node n;
        n.Start();
        if (n.srv->ConnectPeer(addr).ok()) ++connected;
        std::this_thread::sleep_for(5ms);
        for (auto& p : n.srv->Peers()) p->Disconnect();  // some leave on their own
        std::this_thread::sleep_for(5ms);
      }  // the rest leave when their server stops
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return connected.load() >= 6; }, 60s));
  hub.srv->Stop();
  std::this_thread::sleep_for(100ms);
  done = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(hub.srv->PeerCount(), 0u);
}

}  // namespace
}  // namespace qvan::network
