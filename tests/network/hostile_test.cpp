// A node under attack from one peer keeps syncing from, and serving, an
// honest one.
#include <gtest/gtest.h>

#include <random>

#include "net_fixtures.h"
#include "network/payloads.h"
#include "network/transport.h"

namespace qvan::network {
namespace {

using namespace testing;
using primitives::Block;

// An encrypted connection driven by hand: frames are written as the test
// likes and nothing is ever read.
class RawPeer {
 public:
  explicit RawPeer(const std::string& addr) {
    auto s = DialTCP(addr, 2s);
    if (!s.ok()) return;
    stream_ = std::move(*s);
    auto session = InitiateV2(*stream_);
    if (session.ok()) session_.emplace(std::move(*session));
  }
  bool ok() const { return session_.has_value(); }
  Error SendPacket(ByteSpan plaintext) { return session_->WritePacket(*stream_, plaintext); }
  Error Send(std::string_view command, const Bytes& payload) {
    return SendPacket(EncodeMessage(command, payload, chain::TestNetParams().MagicBytes()));
  }

 private:
  std::unique_ptr<FdStream> stream_;
  std::optional<Session> session_;
};

TEST(HostilePeerTest, NodeFollowsTheHonestPeerWhateverTheOtherSends) {
  auto gen = Gen(21, 1);
  const auto blocks = gen->Extend(gen->Genesis().Header.Hash(), 600);
  LogCapture log;
  Node honest, victim;
  honest.Connect(blocks);
  honest.Start();
  victim.Start();
  victim.srv->Handler().SetSyncThrottle(1s);

  // Garbage after the handshake ends that connection.
  {
    RawPeer garbage(victim.Addr());
    ASSERT_TRUE(garbage.ok());
    std::mt19937 rng(5);
    Bytes junk(200);
    for (auto& b : junk) b = static_cast<uint8_t>(rng());
    ASSERT_TRUE(garbage.SendPacket(junk).ok());
    EXPECT_TRUE(WaitUntil([&] { return log.Has("read error: magic mismatch"); }));
  }

  RawPeer hostile(victim.Addr());
  ASSERT_TRUE(hostile.ok());
  ASSERT_TRUE(hostile.Send("version", VersionMsg{70001, 0, 0, "", "", 0, "/evil/", 1000000}.Encode()).ok());
  ASSERT_TRUE(victim.srv->ConnectPeer(honest.Addr()).ok());

  // Blocks with bad proof of work, invalid blocks, unknown parents.
  for (size_t i = 0; i < 20; ++i) {
    Block bad = blocks[i];
    bad.Header.Bits = 0x1d00ffff;
    ASSERT_TRUE(hostile.Send("block", bad.Serialize()).ok());
    Block invalid = blocks[i];
    auto tx = std::make_shared<primitives::Transaction>(*invalid.Txs[0]);
    tx->Outputs[0].Value += 1;
    invalid.Txs[0] = tx;
    chaingen::ChainGen::Seal(invalid);
    ASSERT_TRUE(hostile.Send("block", invalid.Serialize()).ok());
  }
  // An "inv" of 50,000 unknown hashes and a "getdata" for every block.
  InvMsg unknown, every;
  for (uint32_t i = 0; i < 50000; ++i) {
    util::Hash h{};
    std::memcpy(h.data(), &i, sizeof i);
    h[31] = 0xee;
    unknown.Items.push_back({InvTypeBlock, h});
  }
  for (const auto& b : blocks) every.Items.push_back({InvTypeBlock, b.Header.Hash()});
  ASSERT_TRUE(hostile.Send("inv", unknown.Encode()).ok());
  ASSERT_TRUE(hostile.Send("getdata", every.Encode()).ok());
  ASSERT_TRUE(hostile.Send("getdata", every.Encode()).ok());
  // Oversized "headers": a count far beyond the payload, then 3000 headers
  // that fail their proof of work.
  Bytes claim{0xfe, 0xff, 0xff, 0xff, 0x00};
  ASSERT_TRUE(hostile.Send("headers", claim).ok());
  HeadersMsg many;
  for (int i = 0; i < 3000; ++i) {
    auto h = blocks[i % 600].Header;
    h.Nonce += 1000003;
    h.Bits = 0x1d00ffff;
    many.Headers.push_back(h);
  }
  ASSERT_TRUE(hostile.Send("headers", many.Encode()).ok());

  ASSERT_TRUE(WaitUntil([&] { return Synced(honest, victim); }, 120s)) << victim.bc->BestHeight();
  EXPECT_TRUE(WaitUntil([&] { return log.Has("invalid headers from "); }));
  EXPECT_TRUE(WaitUntil([&] { return log.Has("headers: invalid PoW in header "); }));

  // The victim keeps following the honest peer.
  const auto more = gen->Extend(blocks.back().Header.Hash(), 5);
  honest.Connect(more);
  honest.srv->BroadcastBlock(more.back());
  EXPECT_TRUE(WaitUntil([&] { return Synced(honest, victim); }, 60s)) << victim.bc->BestHeight();
  EXPECT_TRUE(victim.srv->hasPeer(honest.Addr()));
}

}  // namespace
}  // namespace qvan::network
