// Many clients reading and submitting transactions while blocks arrive
// through submitblock: every answer is a well-formed response and the chain
// ends at the last block. Runs under ThreadSanitizer.
#include <random>
#include <thread>

#include "rpc_fixture.h"

// cpp-httplib comes prebuilt, without ThreadSanitizer instrumentation: its
// own synchronisation (static initialisation, the fast paths of its locks)
// is invisible, so the memory it shares between its threads reads as racy.
// Accesses made from inside it are left out; everything of ours is checked.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libcpp-httplib.so\n";
}

namespace qvan::rpc::testing {
namespace {

using nlohmann::json;

TEST(RPCConcurrent, ReadersAndSendersWhileBlocksArrive) {
  Node n(102);
  HttpFront front(*n.service);
  const std::vector<primitives::Block> more = n.gen.Extend(n.bc->BestHash(), 12);

  // Signed spends of mature coinbase outputs; some conflict with the
  // arriving blocks, which is fine: any answer is.
  std::vector<std::string> spends;
  std::mt19937_64 rng(5);
  for (size_t h = 0; h < 4 && spends.size() < 8; ++h) {
    const auto& cb = *n.blocks[h].Txs[0];
    for (uint32_t i = 0; i < cb.Outputs.size(); ++i)
      for (uint32_t k = 0; k < n.gen.Keys().size(); ++k) {
        if (cb.Outputs[i].ScriptPubKey != n.gen.Keys().at(k).Script(chaingen::SpendKind::P2PKH)) continue;
        primitives::Transaction tx;
        tx.Version = 1;
        tx.Inputs.push_back({{cb.TxID(), i}, {}, 0xffffffff, {}});
        tx.Outputs.push_back({cb.Outputs[i].Value - 5000, cb.Outputs[i].ScriptPubKey});
        chaingen::Prevout prev{cb.Outputs[i].Value, k, chaingen::SpendKind::P2PKH};
        ASSERT_TRUE(chaingen::SignInputs(tx, std::span(&prev, 1), n.gen.Keys(), n.params->Net, rng).ok());
        spends.push_back(util::Hex(tx.Serialize()));
      }
  }
  ASSERT_FALSE(spends.empty());

  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  auto wellFormed = [&](const json& r) {
    if (!r.is_object() || !r.contains("result") || !r.contains("error")) ++bad;
  };
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c)
    clients.emplace_back([&, c] {
      auto client = front.Client();
      size_t i = static_cast<size_t>(c);
      const std::string addr = "mipcBbFg9gMiCh81Kj8tqqdgoZub1ZJRfn";
      while (!done.load()) {
        wellFormed(Call(*client, "getblockchaininfo"));
        json tip = Call(*client, "getblockhash", {n.bc->BestHeight()});
        wellFormed(tip);
        if (tip["result"].is_string()) wellFormed(Call(*client, "getblock", {tip["result"], 2}));
        wellFormed(Call(*client, "getmempoolinfo"));
        wellFormed(Call(*client, "getrawmempool", {true}));
        wellFormed(Call(*client, "getblocktemplate"));
        wellFormed(Call(*client, "getaddressbalance", {addr}));
        wellFormed(Call(*client, "getnetworkhashps", {20}));
        wellFormed(Call(*client, "sendrawtransaction", {spends[i++ % spends.size()]}));
      }
    });
  {
    auto client = front.Client();
    for (const auto& b : more) {
      json r = Call(*client, "submitblock", {util::Hex(b.Serialize())});
      EXPECT_EQ(r["error"], nullptr) << r.dump();
    }
  }
  done = true;
  for (auto& t : clients) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(n.bc->BestHash(), more.back().Header.Hash());
}

}  // namespace
}  // namespace qvan::rpc::testing
