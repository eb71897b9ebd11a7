#include "storage/disk_db.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testutil/testutil.h"

namespace qvan::storage {
namespace {

using util::ToBytes;

class DiskDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = OpenDiskDB(dir_.str());
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = std::move(*db);
  }
  Bytes MustGet(std::string_view k) {
    auto v = db_->Get(Key(k));
    EXPECT_TRUE(v.ok()) << k;
    return v.ok() ? *v : Bytes{};
  }
  bool Missing(std::string_view k) {
    auto v = db_->Get(Key(k));
    return !v.ok() && v.error().Is(ErrNotFound);
  }
  testutil::TempDir dir_;
  std::unique_ptr<DiskDB> db_;
};

TEST_F(DiskDBTest, GetPutDeleteHas) {
  EXPECT_TRUE(Missing("a"));
  EXPECT_EQ(ErrNotFound.message(), "key not found");
  ASSERT_TRUE(db_->Put(Key("a"), ToBytes("1")).ok());
  EXPECT_EQ(MustGet("a"), ToBytes("1"));
  EXPECT_TRUE(*db_->Has(Key("a")));
  ASSERT_TRUE(db_->Delete(Key("a")).ok());
  EXPECT_TRUE(Missing("a"));
  EXPECT_FALSE(*db_->Has(Key("a")));
  EXPECT_TRUE(db_->Delete(Key("never")).ok());
}

TEST_F(DiskDBTest, GetManyReadsKeysTogether) {
  ASSERT_TRUE(db_->Put(Key("a"), ToBytes("1")).ok());
  ASSERT_TRUE(db_->Put(Key("b"), Bytes{}).ok());
  const std::vector<ByteSpan> keys = {Key("b"), Key("x"), Key("a"), Key("b")};
  auto got = db_->GetMany(keys);
  ASSERT_TRUE(got.ok()) << got.error().message();
  const std::vector<std::optional<Bytes>> want = {Bytes{}, std::nullopt, ToBytes("1"), Bytes{}};
  EXPECT_EQ(*got, want);
  EXPECT_TRUE(db_->GetMany({}).value().empty());
  ASSERT_TRUE(db_->Close().ok());
  EXPECT_EQ(db_->GetMany(keys).error().message(), "database is closed");
}

TEST_F(DiskDBTest, BatchOrderAndCopies) {
  auto b = db_->NewBatch();
  Bytes key = ToBytes("k1"), value = ToBytes("v1");
  b->Put(key, value);
  value[1] = 'X';  // the batch holds its own copy
  key[1] = '9';
  b->Put(Key("gone"), ToBytes("x"));
  b->Delete(Key("gone"));
  b->Delete(Key("back"));
  b->Put(Key("back"), ToBytes("new"));
  b->Delete(Key("missing"));
  EXPECT_TRUE(Missing("k1"));  // nothing visible before Write
  ASSERT_TRUE(b->Write().ok());
  EXPECT_EQ(MustGet("k1"), ToBytes("v1"));
  EXPECT_TRUE(Missing("k9"));
  EXPECT_TRUE(Missing("gone"));
  EXPECT_EQ(MustGet("back"), ToBytes("new"));
}

TEST_F(DiskDBTest, PrefixIterationOnSnapshot) {
  for (const char* k : {"g/1", "h/", "h/b", "h/a", "hx", "h/\xff", "i/0"}) ASSERT_TRUE(db_->Put(Key(k), ToBytes(k)).ok());
  std::vector<std::string> seen;
  auto err = db_->ForEachWithPrefix(Key("h/"), [&](Bytes k, Bytes v) {
    EXPECT_EQ(k, v);
    seen.emplace_back(k.begin(), k.end());
    // Writes during the walk are not seen: it reads one snapshot.
    EXPECT_TRUE(db_->Put(Key("h/c"), ToBytes("late")).ok());
    return util::Error();
  });
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"h/", "h/a", "h/b", "h/\xff"}));

  size_t all = 0;
  ASSERT_TRUE(db_->ForEachWithPrefix({}, [&](Bytes, Bytes) {
                  ++all;
                  return util::Error();
                }).ok());
  EXPECT_EQ(all, 8u);

  const util::Error stop = util::Error::New("stop");
  int calls = 0;
  auto e = db_->ForEachWithPrefix(Key("h/"), [&](Bytes, Bytes) { return ++calls == 3 ? stop : util::Error(); });
  EXPECT_TRUE(e.Is(stop));
  EXPECT_EQ(calls, 3);
}

TEST_F(DiskDBTest, ReopenKeepsDataAndNoInfoLogGrows) {
  ASSERT_TRUE(db_->Put(Key("p"), ToBytes("q")).ok());
  ASSERT_TRUE(db_->Close().ok());
  EXPECT_TRUE(db_->Close().ok());  // second close does nothing
  auto again = OpenDiskDB(dir_.str());
  ASSERT_TRUE(again.ok());
  db_ = std::move(*again);
  EXPECT_EQ(MustGet("p"), ToBytes("q"));
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
    EXPECT_EQ(entry.path().filename().string().rfind("LOG", 0), std::string::npos) << entry.path();
}

// Scans of long prefixes may use the engine's prefix blooms; short keys,
// keys just past the prefix and prefixes longer than the bloom's must all
// come out exactly as in a scan of every key, from memory, from files and
// after a full compaction. Address history keys ("ai/"), whose inserts
// start from the last key of their address, are put out of order.
TEST_F(DiskDBTest, PrefixScansOfEveryLengthMatchAFullScan) {
  const std::string addr = "ua/" + std::string(20, 'k');  // 23 bytes
  const std::string hist = "ai/" + std::string(20, 'k');
  const std::vector<std::string> keys = {
      "u", "ua", "ua/", addr.substr(0, 22), addr, addr + "a", addr + "ab", addr + "b", addr + std::string(40, 'z'),
      "ua/" + std::string(20, 'j') + "x", "ua/" + std::string(19, 'k') + "l" + "x", "ub/x", "tip",
      hist + "5", hist + "9", hist + "1", hist, hist + "7", hist.substr(0, 22), "ai/" + std::string(20, 'j') + "3"};
  for (const auto& k : keys) ASSERT_TRUE(db_->Put(Key(k), ToBytes(k)).ok());
  const std::vector<std::string> prefixes = {"", "u", "ua/", addr.substr(0, 22), addr, addr + "a", addr + "z",
                                             "ua/" + std::string(20, 'j'), "ai/", hist, hist + "7"};
  for (int round = 0; round < 3; ++round) {
    for (const auto& prefix : prefixes) {
      std::vector<std::string> want, got;
      for (const auto& k : keys)
        if (k.rfind(prefix, 0) == 0) want.push_back(k);
      std::sort(want.begin(), want.end());
      ASSERT_TRUE(db_->ForEachWithPrefix(Key(prefix), [&](Bytes k, Bytes) {
                       got.emplace_back(k.begin(), k.end());
                       return util::Error();
                     }).ok());
      EXPECT_EQ(got, want) << "prefix \"" << prefix << "\", round " << round;
    }
    if (round == 1) {  // the third round reads the last level, compressed
      ASSERT_TRUE(db_->Compact().ok());
      continue;
    }
    ASSERT_TRUE(db_->Close().ok());  // the second round reads the tables written at close and reopen
    auto again = OpenDiskDB(dir_.str());
    ASSERT_TRUE(again.ok());
    db_ = std::move(*again);
  }
  ASSERT_TRUE(db_->Close().ok());
  EXPECT_EQ(db_->Compact().message(), "database is closed");
}

// Sorted writes become table files that the engine takes in whole: they
// override what was written before them (in memory or in files), later
// batches override them, and nothing of them is left beside the store.
TEST_F(DiskDBTest, SortedWritesAreTakenInWholeInWriteOrder) {
  auto key = [](int i) { return fmt::format("u/{:06}", i); };
  ASSERT_TRUE(db_->Put(Key("u/000003"), ToBytes("old")).ok());  // in memory
  ASSERT_TRUE(db_->Put(Key("u/000004"), ToBytes("old")).ok());
  // Enough operations to be built in parts side by side.
  constexpr int kOps = 40000;
  std::vector<std::string> keys, values;
  for (int i = 0; i < kOps; ++i) {
    keys.push_back(key(i));
    values.push_back(std::to_string(i));
  }
  auto sorted = [&](int from, int to, auto&& del) {
    std::vector<SortedOp> ops;
    for (int i = from; i < to; ++i) ops.push_back({Key(keys[i]), Key(values[i]), del(i)});
    return db_->WriteSorted(ops);
  };
  ASSERT_TRUE(sorted(0, kOps, [](int i) { return i == 4; }).ok());
  ASSERT_TRUE(db_->Put(Key(key(7)), ToBytes("later")).ok());
  ASSERT_TRUE(sorted(8, 10, [](int i) { return i == 9; }).ok());  // over the first files
  ASSERT_TRUE(sorted(10, 12, [](int) { return true; }).ok());      // deletes only
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(MustGet(key(3)), ToBytes("3"));
    EXPECT_TRUE(Missing(key(4)));
    EXPECT_EQ(MustGet(key(7)), ToBytes("later"));
    EXPECT_TRUE(Missing(key(9)));
    EXPECT_TRUE(Missing(key(11)));
    EXPECT_EQ(MustGet(key(kOps - 1)), ToBytes(std::to_string(kOps - 1)));
    int n = 0;
    ASSERT_TRUE(db_->ForEachWithPrefix(Key("u/"), [&](Bytes, Bytes) {
                     ++n;
                     return util::Error();
                   }).ok());
    EXPECT_EQ(n, kOps - 4);
    ASSERT_TRUE(db_->Close().ok());
    auto again = OpenDiskDB(dir_.str());
    ASSERT_TRUE(again.ok());
    db_ = std::move(*again);
  }
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
    EXPECT_NE(entry.path().filename().string().rfind("ingest-", 0), 0u) << entry.path();

  // Keys out of order store nothing.
  const std::vector<SortedOp> unordered = {{Key("v/2"), Key("x"), false}, {Key("v/1"), Key("x"), false}};
  EXPECT_FALSE(db_->WriteSorted(unordered).ok());
  EXPECT_TRUE(Missing("v/2"));
  EXPECT_TRUE(db_->WriteSorted({}).ok());
  ASSERT_TRUE(db_->Close().ok());
  EXPECT_EQ(db_->WriteSorted(unordered).message(), "database is closed");
}

// A table file that a crash left half built is removed at the next open.
TEST_F(DiskDBTest, OpenRemovesAnUnfinishedSortedWrite) {
  ASSERT_TRUE(db_->Close().ok());
  const auto left = dir_.path() / "ingest-7.sst";
  { std::ofstream(left) << "half a table"; }
  auto again = OpenDiskDB(dir_.str());
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_FALSE(std::filesystem::exists(left));
}

TEST(DiskDBOpen, ErrorNamesEngineAndPath) {
  testutil::TempDir dir;
  std::string file = (dir.path() / "plainfile").string();
  { std::ofstream(file) << "x"; }
  auto db = OpenDiskDB(file);
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().message().rfind("open rocksdb db at " + file + ": ", 0), 0u) << db.error().message();
}

TEST_F(DiskDBTest, ConcurrentReadersAndBatches) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        auto b = db_->NewBatch();
        std::string k = "t/" + std::to_string(t) + "/" + std::to_string(i);
        b->Put(Key(k), ToBytes(k));
        b->Put(Key(k + "/twin"), ToBytes(k));
        EXPECT_TRUE(b->Write().ok());
        EXPECT_TRUE(db_->ForEachWithPrefix(Key("t/"), [](Bytes, Bytes) { return util::Error(); }).ok());
      }
    });
  for (auto& th : threads) th.join();
  size_t n = 0;
  ASSERT_TRUE(db_->ForEachWithPrefix(Key("t/"), [&](Bytes, Bytes) {
                  ++n;
                  return util::Error();
                }).ok());
  EXPECT_EQ(n, 800u);
}

// A sorted write built in parts on threads of its own, beside a reader
// and a writer of other keys: the reader sees all of it or none.
TEST(DiskDBConcurrent, SortedWriteInPartsBesideReadersAndBatches) {
  testutil::TempDir dir;
  auto db = OpenDiskDB(dir.str());
  ASSERT_TRUE(db.ok());
  std::vector<std::string> keys;
  for (int i = 0; i < 40000; ++i) keys.push_back(fmt::format("s/{:06}", i));
  std::vector<SortedOp> ops;
  for (const auto& k : keys) ops.push_back({Key(k), Key(k), false});
  std::atomic<bool> done = false;
  std::thread reader([&] {
    while (!done) {
      const bool first = (*db)->Get(Key(keys.front())).ok(), last = (*db)->Get(Key(keys.back())).ok();
      EXPECT_TRUE(!first || last);  // read first, so never the first without the last
      auto b = (*db)->NewBatch();
      b->Put(Key("t/other"), Key("x"));
      EXPECT_TRUE(b->Write().ok());
    }
  });
  EXPECT_TRUE((*db)->WriteSorted(ops).ok());
  done = true;
  reader.join();
  EXPECT_EQ((*db)->Get(Key(keys[20000])).value(), ToBytes(keys[20000]));
}

}  // namespace
}  // namespace qvan::storage
