#include "storage/disk_db.h"

#include <rocksdb/db.h>
#include <rocksdb/env.h>
#include <rocksdb/write_batch.h>

#include "util/bytes.h"

namespace qvan::storage {

const Error ErrNotFound = Error::New("key not found");

namespace {

// An empty span may carry a null pointer, which the engine hands to memcmp.
rocksdb::Slice S(ByteSpan b) {
  return b.empty() ? rocksdb::Slice("", 0) : rocksdb::Slice(reinterpret_cast<const char*>(b.data()), b.size());
}
Bytes B(const rocksdb::Slice& s) { return Bytes(s.data(), s.data() + s.size()); }
Error FromStatus(const rocksdb::Status& st) { return Error::New(st.ToString()); }

const Error errClosed = Error::New("database is closed");

// Discards every message of the engine's info log.
class NullLogger final : public rocksdb::Logger {
 public:
  using rocksdb::Logger::Logv;
  void Logv(const char*, va_list) override {}
};

class RocksBatch final : public Batch {
 public:
  explicit RocksBatch(rocksdb::DB* db) : db_(db) {}
  void Delete(ByteSpan key) override {
    batch_.Delete(S(key));
    ++len_;
  }
  void Put(ByteSpan key, ByteSpan value) override {
    batch_.Put(S(key), S(value));
    ++len_;
  }
  Error Write() override {
    if (db_ == nullptr) return errClosed;
    rocksdb::Status st = db_->Write(rocksdb::WriteOptions(), &batch_);
    return st.ok() ? Error() : FromStatus(st);
  }
  size_t Len() const override { return len_; }

 private:
  rocksdb::DB* db_;
  rocksdb::WriteBatch batch_;  // copies every key and value appended
  size_t len_ = 0;
};

}  // namespace

DiskDB::DiskDB(rocksdb::DB* db) : db_(db) {}

DiskDB::~DiskDB() { Close(); }

Error DiskDB::Close() {
  if (!db_) return {};
  rocksdb::Status st = db_->Close();
  db_.reset();
  return st.ok() ? Error() : FromStatus(st);
}

Error DiskDB::Delete(ByteSpan key) {
  if (!db_) return errClosed;
  rocksdb::Status st = db_->Delete(rocksdb::WriteOptions(), S(key));
  return st.ok() ? Error() : FromStatus(st);
}

Error DiskDB::ForEachWithPrefix(ByteSpan prefix, const Visitor& visit) {
  if (!db_) return errClosed;
  const rocksdb::Snapshot* snap = db_->GetSnapshot();
  rocksdb::ReadOptions ro;
  ro.snapshot = snap;
  // The upper bound is the prefix with its last non-0xff byte incremented:
  // the engine then stops at the prefix's end without a key comparison.
  Bytes upper(prefix.begin(), prefix.end());
  while (!upper.empty() && upper.back() == 0xff) upper.pop_back();
  rocksdb::Slice upper_slice;
  if (!upper.empty()) {
    ++upper.back();
    upper_slice = S(upper);
    ro.iterate_upper_bound = &upper_slice;
  }
  Error result;
  {
    std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(ro));
    for (it->Seek(S(prefix)); it->Valid(); it->Next()) {
      rocksdb::Slice k = it->key();
      if (!k.starts_with(S(prefix))) break;
      Bytes key = B(k);
      Bytes value = B(it->value());
      if (!it->status().ok()) {
        result = Error::New("copy value for key " + util::Hex(key) + ": " + it->status().ToString());
        break;
      }
      if (Error e = visit(std::move(key), std::move(value))) {
        result = e;
        break;
      }
    }
    if (result.ok() && !it->status().ok()) result = FromStatus(it->status());
  }
  db_->ReleaseSnapshot(snap);
  return result;
}

Result<Bytes> DiskDB::Get(ByteSpan key) {
  if (!db_) return errClosed;
  std::string value;
  rocksdb::Status st = db_->Get(rocksdb::ReadOptions(), S(key), &value);
  if (st.IsNotFound()) return ErrNotFound;
  if (!st.ok()) return FromStatus(st);
  return Bytes(value.begin(), value.end());
}

Result<bool> HasByGet(DB& db, ByteSpan key) {
  auto v = db.Get(key);
  if (v.ok()) return true;
  if (v.error().Is(ErrNotFound)) return false;
  return v.error();
}

Result<bool> DiskDB::Has(ByteSpan key) { return HasByGet(*this, key); }

std::unique_ptr<Batch> DiskDB::NewBatch() { return std::make_unique<RocksBatch>(db_.get()); }

Error DiskDB::Put(ByteSpan key, ByteSpan value) {
  if (!db_) return errClosed;
  rocksdb::Status st = db_->Put(rocksdb::WriteOptions(), S(key), S(value));
  return st.ok() ? Error() : FromStatus(st);
}

Result<std::unique_ptr<DiskDB>> OpenDiskDB(const std::string& path) {
  rocksdb::Options options;
  options.create_if_missing = true;
  options.info_log = std::make_shared<NullLogger>();
  options.keep_log_file_num = 1;
  rocksdb::DB* raw = nullptr;
  rocksdb::Status st = rocksdb::DB::Open(options, path, &raw);
  if (!st.ok()) return Error::New("open rocksdb db at " + path + ": " + st.ToString());
  return std::unique_ptr<DiskDB>(new DiskDB(raw));
}

}  // namespace qvan::storage
