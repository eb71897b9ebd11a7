// One connection: queue policies and bounds, the reader and writer over a
// socket pair, with and without the encrypted transport, and the inbox.
#include "network/peer.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "chain/params.h"
#include "net_fixtures.h"
#include "network/payloads.h"
#include "socket_pair.h"

namespace qvan::network {
namespace {

using namespace testing;

// Testnet magic; both ends of every pair use it, and the wrong-magic case compares against its hex
// form.
const NetMagic kMagic = chain::TestNetParams().MagicBytes();

// A peer with no stream, so its queue changes only through the Send calls and TakeQueued, which
// makes the queue limits observable.
std::shared_ptr<Peer> Unconnected(const std::string& addr = "10.0.0.1:1") {
  return std::make_shared<Peer>(nullptr, addr, kMagic, false);
}

// The first field is left empty; only command and payload matter in these tests.
NetMessage Msg(std::string_view command, Bytes payload = {}) {
  return NetMessage{{}, std::string(command), std::move(payload)};
}

// Fills the queue with exactly kOutboundCapacity pings, then checks the per-command policy: inv
// and block are dropped at once, while getdata and version wait up to 2s for room before being
// dropped, each drop logging exactly one line.
TEST(PeerTest, FullQueueDropsAtOnceOrAfterTwoSeconds) {
  LogCapture log;
  auto p = Unconnected();
  for (size_t i = 0; i < kOutboundCapacity; ++i) p->SendPing(i);
  EXPECT_EQ(p->QueuedCount(), kOutboundCapacity);

  const struct {
    const char* command;
    const char* line;
  } cases[] = {
      {"inv", "[peer 10.0.0.1:1] send queue full, dropping inv message"},
      {"block", "[peer 10.0.0.1:1] send queue full, dropping block message"},
      {"getdata", "[peer 10.0.0.1:1] send queue blocked for 2s, dropping getdata message"},
      {"version", "[peer 10.0.0.1:1] send queue blocked for 2s, dropping version message"},
  };
  for (const auto& c : cases) {
    p->Send(Msg(c.command));
    EXPECT_EQ(log.Count(c.line), 1u) << c.command;
  }
  EXPECT_EQ(p->QueuedCount(), kOutboundCapacity);

  // A waiting sender gets in as soon as the writer makes room.
  auto waiting = std::async(std::launch::async, [&] { p->Send(Msg("getblocks")); });
  // Gives the async sender time to block on the full queue before room is made.
  std::this_thread::sleep_for(100ms);
  // Emptying the queue releases the waiting getblocks, which becomes the only entry.
  p->TakeQueued();
  waiting.get();
  EXPECT_EQ(p->QueuedCount(), 1u);

  // After Disconnect nothing is queued or logged, whatever the command.
  log.Clear();
  // The second Disconnect adds nothing to the log either.
  p->Disconnect();
  p->Disconnect();
  for (const char* c : {"inv", "getdata", "version"}) p->Send(Msg(c));
  EXPECT_EQ(log.Lines().size(), 0u);
  EXPECT_TRUE(p->Quitting());
}

TEST(PeerTest, QueuedBytesAreBoundedButBlockRepliesAreNot) {
  LogCapture log;
  auto p = Unconnected();
  auto mib = std::make_shared<const Bytes>(1u << 20, 0xab);
  for (int i = 0; i < 9; ++i) p->SendShared("tx", mib);
  // Eight 1 MiB payloads fill kOutboundMaxBytes exactly, so only the ninth is dropped and logged.
  EXPECT_EQ(p->QueuedBytes(), kOutboundMaxBytes);
  EXPECT_EQ(log.Count("send queue full, dropping tx message"), 1u);
  // A block reply is a loader: it fits while the count allows.
  int loads = 0;
  // A loader is not run when queued and adds nothing to QueuedBytes; only the count limit applies
  // to it.
  for (int i = 0; i < 500; ++i)
    p->SendDeferred("block", [&loads]() -> std::optional<Bytes> {
      ++loads;
      return Bytes(1u << 16, 1);
    });
  // The 8 accepted tx messages plus the 500 loaders.
  EXPECT_EQ(p->QueuedCount(), 508u);
  EXPECT_EQ(loads, 0);
  EXPECT_EQ(p->QueuedBytes(), kOutboundMaxBytes);
  // One message larger than the whole budget still goes through an empty queue.
  auto taken = p->TakeQueued();
  EXPECT_EQ(taken.size(), 508u);
  // TakeQueued runs each loader exactly once.
  EXPECT_EQ(loads, 500);
  // kOutboundMaxBytes + 1 exceeds the byte budget on its own, yet it is accepted because the queue
  // is empty.
  p->SendShared("tx", std::make_shared<const Bytes>(kOutboundMaxBytes + 1, 0));
  EXPECT_EQ(p->QueuedCount(), 1u);
}

TEST(PeerTest, InboxBoundsCountAndBytes) {
  // At most 2 messages and 10 bytes held, except that a single message is let in whatever its
  // size.
  Inbox inbox(2, 10);
  auto p = Unconnected();
  EXPECT_TRUE(inbox.Put({p, Msg("a", Bytes(30))}));  // larger than the budget, but alone
  auto second = std::async(std::launch::async, [&] { return inbox.Put({p, Msg("b", Bytes(4))}); });
  // Still blocked after 100 ms, because the 30 bytes already held exceed the 10-byte budget.
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(inbox.Get()->msg.Command, "a");
  EXPECT_TRUE(second.get());
  EXPECT_TRUE(inbox.Put({p, Msg("c", Bytes(6))}));
  // 4 + 6 = 10 bytes, exactly the budget, with two messages held.
  EXPECT_EQ(inbox.Bytes(), 10u);
  // A waiting reader gives up when its peer disconnects.
  auto third = std::async(std::launch::async, [&] { return inbox.Put({p, Msg("d")}); });
  // Blocked, because the inbox already holds its 2-message limit.
  EXPECT_EQ(third.wait_for(100ms), std::future_status::timeout);
  p->Disconnect();
  // Wake makes the blocked Put check again; since its peer is disconnected, it returns false
  // instead of queuing.
  inbox.Wake();
  EXPECT_FALSE(third.get());
  // After Close, Get returns no message.
  inbox.Close();
  EXPECT_FALSE(inbox.Get().has_value());
}

// Two peers over a socket pair, optionally encrypted.
struct Pair {
  explicit Pair(bool v2) {
    auto s = SocketPair();
    a = std::make_shared<Peer>(std::move(s.a), "a:1", kMagic, false);
    b = std::make_shared<Peer>(std::move(s.b), "b:2", kMagic, true);
    if (v2) {
      // One side's EnableV2 runs on another thread so that both handshakes run at once; run in
      // turn on this thread, the first would wait for the second.
      auto fa = std::async(std::launch::async, [&] { return a->EnableV2(true); });
      EXPECT_TRUE(b->EnableV2(false).ok());
      EXPECT_TRUE(fa.get().ok());
    }
    // Start returns a shared flag that becomes true once the peer's reading has ended; the
    // read-error test waits on it.
    doneA = a->Start(inA);
    doneB = b->Start(inB);
  }
  // Both peers are disconnected before either is joined, so each peer's threads can end.
  ~Pair() {
    a->Disconnect();
    b->Disconnect();
    a->Join();
    b->Join();
  }
  // 256 messages and 32 MiB each, ample for the 100000-byte block.
  Inbox inA{256, 1 << 25}, inB{256, 1 << 25};
  std::shared_ptr<Peer> a, b;
  std::shared_ptr<std::atomic<bool>> doneA, doneB;
};

TEST(PeerTest, MessagesTravelInOrderWithAndWithoutEncryption) {
  for (bool v2 : {false, true}) {
    SCOPED_TRACE(v2);
    Pair pair(v2);
    pair.a->SendPing(7);
    pair.a->SendDeferred("block", [] { return std::optional<Bytes>(Bytes(100000, 3)); });
    // This loader yields nothing, so no message is sent for it and B sees only three.
    pair.a->SendDeferred("block", [] { return std::optional<Bytes>(); });  // gone meanwhile: skipped
    pair.a->SendVersion(70001, 0, "/x/", 5);
    auto m1 = pair.inB.Get(), m2 = pair.inB.Get(), m3 = pair.inB.Get();
    EXPECT_EQ(m1->msg.Command, "ping");
    EXPECT_EQ(DecodePingMsg(m1->msg.Payload)->Nonce, 7u);
    // Each inbox entry carries the peer it arrived on, here B.
    EXPECT_EQ(m1->peer, pair.b);
    EXPECT_EQ(m2->msg.Command, "block");
    EXPECT_EQ(m2->msg.Payload, Bytes(100000, 3));
    EXPECT_EQ(m3->msg.Command, "version");
    auto v = DecodeVersionMsg(m3->msg.Payload);
    // A writes its own address string into AddrRecv.
    EXPECT_EQ(v->AddrRecv, "a:1");
    EXPECT_EQ(v->StartHeight, 5);
  }
}

// Each failure must end the peer, set its done flag and log exactly one line; only the end of that
// line is compared.
TEST(PeerTest, ReadErrorsEndThePeerWithOneLine) {
  const struct {
    const char* name;
    std::function<void(FdStream&)> remote;
    std::string line;
  } cases[] = {
      {"remote closes", [](FdStream& s) { s.Shutdown(); }, "[peer p:1] read error: read message header: EOF"},
      {"wrong magic",
       [](FdStream& s) { (void)s.WriteAll(EncodeMessage("ping", Bytes(8), NetMagic{'Q', 'V', 'A', 'N'})); },
       "[peer p:1] read error: magic mismatch: expected " + util::Hex(kMagic) + ", got 5156414e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    auto s = SocketPair();
    Inbox inbox(4, 1 << 20);
    auto p = std::make_shared<Peer>(std::move(s.a), "p:1", kMagic, false);
    auto done = p->Start(inbox);
    c.remote(*s.b);
    ASSERT_TRUE(WaitUntil([&] { return done->load(); }));
    p->Join();
    EXPECT_TRUE(p->Quitting());
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(" " + c.line + "\n")) << lines[0];
  }
}

// Reads UserAgent and StartHeight on one thread while SetVersion is called 1000 times on another;
// afterwards the values must be those of the last call.
TEST(PeerTest, AnnouncedFieldsAreReadWhileWritten) {
  auto p = Unconnected();
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) (void)(p->UserAgent().size() + p->StartHeight());
  });
  for (int i = 0; i < 1000; ++i) p->SetVersion(1, 2, "agent" + std::to_string(i), i);
  stop = true;
  reader.join();
  EXPECT_EQ(p->UserAgent(), "agent999");
  EXPECT_EQ(p->Services(), 2u);
}

}  // namespace
}  // namespace qvan::network
