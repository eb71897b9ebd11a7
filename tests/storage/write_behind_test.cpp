#include "storage/write_behind.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "testutil/memdb.h"

namespace qvan::storage {
namespace {

using util::ToBytes;

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A store below the wrapper whose batch writes can be held at a gate and
// made to fail, and that records each batch's keys as they arrive.
class WriteBehindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    inner.SetBatchHook([this](const std::vector<Bytes>& keys) -> util::Error {
      std::unique_lock lock(mu);
      batches.push_back(keys);
      cv.wait(lock, [this] { return open; });
      return fail ? util::Error::New("injected") : util::Error();
    });
  }
  void Hold() {
    std::lock_guard lock(mu);
    open = false;
  }
  void Release() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
  std::string Read(DB& db, const char* key) {
    auto v = db.Get(Key(key));
    if (!v.ok()) return v.error().Is(ErrNotFound) ? "<missing>" : v.error().message();
    return Str(*v);
  }

  testutil::MemDB inner;
  std::mutex mu;
  std::condition_variable cv;
  bool open = true, fail = false;
  std::vector<std::vector<Bytes>> batches;
  WriteBehindDB db{inner};
};

TEST_F(WriteBehindTest, ReadsSeeTheBatchInFlightAndTheStoreGetsItInKeyOrder) {
  ASSERT_TRUE(inner.Put(Key("m"), ToBytes("old")).ok());
  Hold();
  auto b = db.NewBatch();
  b->Put(Key("k"), ToBytes("1"));
  b->Delete(Key("k"));
  b->Put(Key("j"), ToBytes("2"));
  b->Delete(Key("m"));
  b->Put(Key("j"), ToBytes("3"));
  EXPECT_EQ(b->Len(), 5u);
  ASSERT_TRUE(b->Write().ok());
  EXPECT_EQ(b->Len(), 0u);

  // Held at the gate: the wrapper answers from the batch, the store below
  // has none of it.
  EXPECT_EQ(Read(db, "j"), "3");
  EXPECT_EQ(Read(db, "k"), "<missing>");
  EXPECT_EQ(Read(db, "m"), "<missing>");
  EXPECT_FALSE(*db.Has(Key("m")));
  ASSERT_TRUE(inner.Put(Key("n"), ToBytes("below")).ok());
  const std::vector<std::optional<Bytes>> many = {ToBytes("3"), std::nullopt, std::nullopt, ToBytes("below"),
                                                  std::nullopt};
  EXPECT_EQ(db.GetMany(std::vector<ByteSpan>{Key("j"), Key("k"), Key("m"), Key("n"), Key("z")}).value(), many);
  EXPECT_EQ(Read(inner, "j"), "<missing>");
  EXPECT_EQ(Read(inner, "m"), "old");

  Release();
  ASSERT_TRUE(db.Flush().ok());
  EXPECT_EQ(Read(inner, "j"), "3");
  EXPECT_EQ(Read(inner, "k"), "<missing>");
  EXPECT_EQ(Read(inner, "m"), "<missing>");
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0], (std::vector<Bytes>{ToBytes("j"), ToBytes("k"), ToBytes("m")}));
  EXPECT_EQ(db.GetMany(std::vector<ByteSpan>{Key("j"), Key("k"), Key("m"), Key("n"), Key("z")}).value(), many);
}

TEST_F(WriteBehindTest, BatchesLandInWriteOrderAndScansWaitForThem) {
  for (const char* v : {"a", "b", "c"}) {
    auto b = db.NewBatch();
    b->Put(Key("p/key"), ToBytes(v));
    b->Put(Key(std::string("p/") + v), ToBytes(v));
    ASSERT_TRUE(b->Write().ok());
  }
  std::vector<std::string> seen;
  ASSERT_TRUE(db.ForEachWithPrefix(Key("p/"), [&](Bytes k, Bytes v) {
                  seen.push_back(Str(k) + "=" + Str(v));
                  return util::Error();
                }).ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"p/a=a", "p/b=b", "p/c=c", "p/key=c"}));
  // Direct writes come after the batches too, a sorted write after a
  // batch still in flight.
  ASSERT_TRUE(db.Put(Key("p/key"), ToBytes("d")).ok());
  ASSERT_TRUE(db.Delete(Key("p/a")).ok());
  EXPECT_EQ(Read(inner, "p/key"), "d");
  EXPECT_EQ(Read(inner, "p/a"), "<missing>");
  Hold();
  const size_t before = batches.size();
  auto b = db.NewBatch();
  b->Put(Key("p/b"), ToBytes("in flight"));
  b->Put(Key("p/c"), ToBytes("in flight"));
  ASSERT_TRUE(b->Write().ok());
  size_t atRelease = 0;
  std::thread release([&] {
    // The batch waits at the gate; the sorted write must wait behind it
    // rather than reach the store below meanwhile.
    for (;;) {
      std::lock_guard lock(mu);
      if (batches.size() > before) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
      std::lock_guard lock(mu);
      atRelease = batches.size();
    }
    Release();
  });
  const std::vector<SortedOp> sorted = {{Key("p/b"), {}, true}, {Key("p/key"), Key("e"), false}};
  ASSERT_TRUE(db.WriteSorted(sorted).ok());
  release.join();
  EXPECT_EQ(atRelease, before + 1);
  EXPECT_EQ(Read(inner, "p/b"), "<missing>");
  EXPECT_EQ(Read(inner, "p/c"), "in flight");
  EXPECT_EQ(Read(inner, "p/key"), "e");
}

TEST_F(WriteBehindTest, FailedCommitIsDroppedAndFailsEveryLaterWrite) {
  ASSERT_TRUE(db.Put(Key("x"), ToBytes("kept")).ok());
  std::vector<std::string> reported;  // written on the commit thread, read after Flush
  db.OnFailure([&](const util::Error& e) { reported.push_back(e.message()); });
  fail = true;
  auto b = db.NewBatch();
  b->Put(Key("x"), ToBytes("lost"));
  ASSERT_TRUE(b->Write().ok());  // accepted; the commit fails behind it
  ASSERT_EQ(db.Flush().message(), "store write failed: injected");
  EXPECT_EQ(db.Failure().message(), "store write failed: injected");
  EXPECT_EQ(reported, std::vector<std::string>{"store write failed: injected"});
  EXPECT_EQ(Read(db, "x"), "kept");
  // A handler set after the failure hears of it at once, once.
  std::vector<std::string> late;
  db.OnFailure([&](const util::Error& e) { late.push_back(e.message()); });
  EXPECT_EQ(late, std::vector<std::string>{"store write failed: injected"});

  fail = false;
  auto next = db.NewBatch();
  next->Put(Key("y"), ToBytes("1"));
  const std::string want = "store write failed: injected";
  EXPECT_EQ(next->Write().message(), want);
  EXPECT_EQ(db.Put(Key("y"), ToBytes("1")).message(), want);
  EXPECT_EQ(db.Delete(Key("x")).message(), want);
  const std::vector<SortedOp> sorted = {{Key("y"), Key("1"), false}};
  EXPECT_EQ(db.WriteSorted(sorted).message(), want);
  EXPECT_EQ(db.Flush().message(), want);
  EXPECT_EQ(Read(db, "y"), "<missing>");
  size_t n = 0;
  EXPECT_TRUE(db.ForEachWithPrefix({}, [&](Bytes, Bytes) {
                  ++n;
                  return util::Error();
                }).ok());
  EXPECT_EQ(n, 1u);
}

// A sorted write fails at once, and its failure is as sticky as a
// commit's: the writer above may already be ahead of the store.
TEST_F(WriteBehindTest, FailedSortedWriteFailsEveryLaterWrite) {
  std::vector<std::string> reported;
  db.OnFailure([&](const util::Error& e) { reported.push_back(e.message()); });
  fail = true;
  const std::vector<SortedOp> sorted = {{Key("s"), Key("1"), false}};
  const std::string want = "store write failed: injected";
  EXPECT_EQ(db.WriteSorted(sorted).message(), want);
  EXPECT_EQ(reported, std::vector<std::string>{want});
  fail = false;
  EXPECT_EQ(db.WriteSorted(sorted).message(), want);
  auto b = db.NewBatch();
  b->Put(Key("t"), ToBytes("1"));
  EXPECT_EQ(b->Write().message(), want);
  EXPECT_EQ(db.Flush().message(), want);
  EXPECT_EQ(Read(db, "s"), "<missing>");
  EXPECT_EQ(reported.size(), 1u);
}

// Writers and readers on several threads: every batch is seen whole by
// the readers, and all of them are stored in the end.
TEST(WriteBehindConcurrent, WritersAndReaders) {
  testutil::MemDB inner;
  WriteBehindDB db(inner);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        const std::string k = "t/" + std::to_string(t) + "/" + std::to_string(i);
        auto b = db.NewBatch();
        b->Put(Key(k), ToBytes(k));
        b->Put(Key(k + "/twin"), ToBytes(k));
        EXPECT_TRUE(b->Write().ok());
        auto twin = db.Get(Key(k + "/twin"));
        EXPECT_TRUE(twin.ok() && Str(*twin) == k);
      }
    });
  threads.emplace_back([&] {
    for (int i = 0; i < 100; ++i) {
      const std::string k = "t/0/" + std::to_string(i);
      // The twin first: once it is there, so is the first key.
      auto two = db.Has(Key(k + "/twin"));
      auto one = db.Has(Key(k));
      ASSERT_TRUE(one.ok() && two.ok());
      EXPECT_TRUE(*one || !*two) << k;
    }
  });
  for (auto& th : threads) th.join();
  ASSERT_TRUE(db.Flush().ok());
  size_t n = 0;
  ASSERT_TRUE(inner
                  .ForEachWithPrefix(Key("t/"),
                                     [&](Bytes, Bytes) {
                                       ++n;
                                       return util::Error();
                                     })
                  .ok());
  EXPECT_EQ(n, 600u);
}

}  // namespace
}  // namespace qvan::storage
