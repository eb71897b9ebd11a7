// DiskDB: the store over RocksDB, in one directory. The engine's own info
// log is switched off so no log files grow beside the data. Writes are not
// synced one by one; the engine's write-ahead log recovers after a crash.
// Sorted writes become table files, synced, with the log before them.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "storage/db.h"

namespace rocksdb {
class DB;
struct Options;
}

namespace qvan::storage {

class DiskDB final : public DB {
 public:
  ~DiskDB() override;
  Error Close() override;
  Error Delete(ByteSpan key) override;
  Error ForEachWithPrefix(ByteSpan prefix, const Visitor& visit) override;
  Result<Bytes> Get(ByteSpan key) override;
  Result<std::vector<std::optional<Bytes>>> GetMany(std::span<const ByteSpan> keys) override;
  Result<bool> Has(ByteSpan key) override;
  std::unique_ptr<Batch> NewBatch() override;
  Error Put(ByteSpan key, ByteSpan value) override;
  // Builds table files of the operations (large writes in parts side by
  // side, a thread each) and has the engine take the files in whole, in
  // one step: nothing of them goes through the write-ahead log or the
  // memory tables. A key range written only this way never has keys in the
  // memory tables, so the engine takes the files in without flushing them
  // first. Each call costs a few syncs of files (milliseconds) however
  // small it is: meant for large writes, such as the UTXO cache's flushes.
  Error WriteSorted(std::span<const SortedOp> ops) override;

  // Compacts every key into the engine's last level and returns when done:
  // the layout that the engine's background work reaches on a store that
  // has long been written at a steady rate.
  Error Compact();

 private:
  friend Result<std::unique_ptr<DiskDB>> OpenDiskDB(const std::string& path);
  DiskDB(rocksdb::DB* db, std::string path, const rocksdb::Options& options);
  std::unique_ptr<rocksdb::DB> db_;
  const std::string path_;
  std::unique_ptr<rocksdb::Options> fileOptions_;  // of the table files WriteSorted builds
  std::atomic<uint64_t> files_{0};                 // table files built so far: their names
};

// Opens or creates the store in `path`. Errors read
// "open rocksdb db at <path>: <engine message>".
Result<std::unique_ptr<DiskDB>> OpenDiskDB(const std::string& path);

}  // namespace qvan::storage
