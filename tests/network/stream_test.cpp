/*
 * Exercises FdStream over a Unix socket pair: exact-length reads, end-of-stream errors, read and
 * write deadlines, and Shutdown waking a blocked reader.
 */
#include "network/stream.h"

#include <gtest/gtest.h>

#include <thread>

#include "socket_pair.h"

namespace qvan::network {
namespace {

using namespace std::chrono_literals;

TEST(StreamTest, ReadsExactlyAndReportsEndOfStream) {
  auto [a, b] = SocketPair();
  const Bytes data = {1, 2, 3, 4, 5};
  ASSERT_TRUE(a->WriteAll(data).ok());
  Bytes got(3);
  ASSERT_TRUE(b->ReadFull(got).ok());
  EXPECT_EQ(got, (Bytes{1, 2, 3}));
  a.reset();  // closes the descriptor: the rest is short
  // Only two of the three bytes remain, so this read is cut short; the next read finds nothing and
  // reports plain EOF.
  EXPECT_TRUE(b->ReadFull(got).Is(ErrUnexpectedEOF));
  EXPECT_TRUE(b->ReadFull(got).Is(ErrEOF));
}

TEST(StreamTest, DeadlineEndsAStalledRead) {
  auto [a, b] = SocketPair();
  b->SetReadDeadline(FdStream::Clock::now() + 50ms);
  Bytes got(1);
  auto start = FdStream::Clock::now();
  util::Error err = b->ReadFull(got);
  EXPECT_TRUE(err.Is(ErrTimeout)) << err.message();
  EXPECT_EQ(err.message(), "i/o timeout");
  EXPECT_GE(FdStream::Clock::now() - start, 50ms);

  // With the deadline cleared, the same stream reads normally again.
  b->ClearDeadline();
  ASSERT_TRUE(a->WriteAll(Bytes{9}).ok());
  ASSERT_TRUE(b->ReadFull(got).ok());
  EXPECT_EQ(got[0], 9);
}

TEST(StreamTest, DeadlineEndsAStalledWrite) {
  auto [a, b] = SocketPair();
  a->SetWriteDeadline(FdStream::Clock::now() + 50ms);
  // 16 MiB is more than the socket buffers hold and nobody reads, so the write stalls until the 50
  // ms deadline.
  Bytes big(16 << 20);  // more than the socket buffers hold; nobody reads
  EXPECT_TRUE(a->WriteAll(big).Is(ErrTimeout));
}

TEST(StreamConcurrentTest, ShutdownWakesABlockedReader) {
  auto [a, b] = SocketPair();
  util::Error err;
  std::thread reader([&, &b = b] {
    Bytes got(1);
    err = b->ReadFull(got);
  });
  std::this_thread::sleep_for(20ms);
  b->Shutdown();
  // A second Shutdown is accepted, and after Shutdown writes fail with ErrClosed too.
  b->Shutdown();
  reader.join();
  EXPECT_TRUE(err.Is(ErrClosed)) << err.message();
  EXPECT_TRUE(b->WriteAll(Bytes{1}).Is(ErrClosed));
}

}  // namespace
}  // namespace qvan::network
