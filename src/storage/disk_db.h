// DiskDB: the store over RocksDB, in one directory. The engine's own info
// log is switched off so no log files grow beside the data. Writes are not
// synced one by one; the engine's write-ahead log recovers after a crash.
#pragma once

#include <memory>
#include <string>

#include "storage/db.h"

namespace rocksdb {
class DB;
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

  // Compacts every key into the engine's last level and returns when done:
  // the layout that the engine's background work reaches on a store that
  // has long been written at a steady rate.
  Error Compact();

 private:
  friend Result<std::unique_ptr<DiskDB>> OpenDiskDB(const std::string& path);
  explicit DiskDB(rocksdb::DB* db);
  std::unique_ptr<rocksdb::DB> db_;
};

// Opens or creates the store in `path`. Errors read
// "open rocksdb db at <path>: <engine message>".
Result<std::unique_ptr<DiskDB>> OpenDiskDB(const std::string& path);

}  // namespace qvan::storage
