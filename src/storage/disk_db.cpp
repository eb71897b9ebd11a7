#include "storage/disk_db.h"

#include <rocksdb/cache.h>
#include <rocksdb/db.h>
#include <rocksdb/env.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/slice_transform.h>
#include <rocksdb/sst_file_writer.h>
#include <rocksdb/table.h>
#include <rocksdb/write_batch.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "util/bytes.h"

namespace qvan::storage {

namespace {

// An empty span may carry a null pointer, which the engine hands to memcmp.
rocksdb::Slice S(ByteSpan b) {
  return b.empty() ? rocksdb::Slice("", 0) : rocksdb::Slice(reinterpret_cast<const char*>(b.data()), b.size());
}
Bytes B(const rocksdb::Slice& s) { return Bytes(s.data(), s.data() + s.size()); }
Error FromStatus(const rocksdb::Status& st) { return Error::New(st.ToString()); }

const Error errClosed = Error::New("database is closed");

// Length of the prefix the engine keeps prefix blooms of: "ua/" or "ai/"
// and a 20-byte key hash.
constexpr size_t kBloomPrefixSize = 23;

// Discards every message of the engine's info log.
class NullLogger final : public rocksdb::Logger {
 public:
  using rocksdb::Logger::Logv;
  void Logv(const char*, va_list) override {}
};

// The address of an address history key ("ai/" + 20-byte key hash, then
// height and txid). Each block adds one such key to many addresses, each
// just after that address's keys of earlier blocks: the engine keeps, per
// address, where in memory its last key went, and inserts the next one
// from there rather than searching the whole memory table.
class HistoryAddress final : public rocksdb::SliceTransform {
 public:
  const char* Name() const override { return "qvan.HistoryAddress"; }
  rocksdb::Slice Transform(const rocksdb::Slice& key) const override {
    return rocksdb::Slice(key.data(), kBloomPrefixSize);
  }
  bool InDomain(const rocksdb::Slice& key) const override {
    return key.size() >= kBloomPrefixSize && key.starts_with("ai/");
  }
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
  void Reserve(size_t ops, size_t bytes) override {
    // The engine's batch encodes each operation as a tag and two lengths.
    if (len_ == 0) batch_ = rocksdb::WriteBatch(bytes + ops * 11 + 12);
  }

 private:
  rocksdb::DB* db_;
  rocksdb::WriteBatch batch_;  // copies every key and value appended
  size_t len_ = 0;
};

// Table files that WriteSorted builds are named with this prefix in the
// store's directory, which the engine leaves alone; one that a crash left
// behind is removed when the store is opened.
constexpr std::string_view kFilePrefix = "ingest-";

}  // namespace

DiskDB::DiskDB(rocksdb::DB* db, std::string path, const rocksdb::Options& options)
    : db_(db), path_(std::move(path)), fileOptions_(std::make_unique<rocksdb::Options>(options)) {
  // The files land on the first level with room for their keys and are
  // rewritten, compressed as their level wants, by compaction.
  fileOptions_->compression = rocksdb::kNoCompression;
  fileOptions_->compression_per_level.clear();
  fileOptions_->bottommost_compression = rocksdb::kDisableCompressionOption;
}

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
  // Scans of one address ("ua/", "ai/" + key hash) may use the prefix
  // blooms: every key they visit shares the seek key's first
  // kBloomPrefixSize bytes. Shorter prefixes must iterate in total order.
  if (prefix.size() >= kBloomPrefixSize) {
    ro.prefix_same_as_start = true;
  } else {
    ro.total_order_seek = true;
  }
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
  // Pinned: the value is copied once, from the engine's memory into ours.
  rocksdb::PinnableSlice value;
  rocksdb::Status st = db_->Get(rocksdb::ReadOptions(), db_->DefaultColumnFamily(), S(key), &value);
  if (st.IsNotFound()) return ErrNotFound;
  if (!st.ok()) return FromStatus(st);
  const auto* data = reinterpret_cast<const uint8_t*>(value.data());
  return Bytes(data, data + value.size());
}

Result<std::vector<std::optional<Bytes>>> DiskDB::GetMany(std::span<const ByteSpan> keys) {
  if (!db_) return errClosed;
  // One engine call: it looks the keys up together, table by table.
  const size_t n = keys.size();
  std::vector<rocksdb::Slice> slices;
  slices.reserve(n);
  for (ByteSpan k : keys) slices.push_back(S(k));
  std::vector<rocksdb::PinnableSlice> values(n);
  std::vector<rocksdb::Status> statuses(n);
  db_->MultiGet(rocksdb::ReadOptions(), db_->DefaultColumnFamily(), n, slices.data(), values.data(), statuses.data());
  std::vector<std::optional<Bytes>> out(n);
  for (size_t i = 0; i < n; ++i) {
    if (statuses[i].IsNotFound()) continue;
    if (!statuses[i].ok()) return FromStatus(statuses[i]);
    const auto* data = reinterpret_cast<const uint8_t*>(values[i].data());
    out[i].emplace(data, data + values[i].size());
  }
  return out;
}

Result<bool> DiskDB::Has(ByteSpan key) { return HasByGet(*this, key); }

Error DiskDB::Compact() {
  if (!db_) return errClosed;
  rocksdb::CompactRangeOptions options;
  options.bottommost_level_compaction = rocksdb::BottommostLevelCompaction::kForceOptimized;
  rocksdb::Status st = db_->CompactRange(options, nullptr, nullptr);
  return st.ok() ? Error() : FromStatus(st);
}

Error DiskDB::WriteSorted(std::span<const SortedOp> ops) {
  if (!db_) return errClosed;
  if (ops.empty()) return {};
  // Contiguous parts of the keys, a file each, so that the files do not
  // overlap. They are built side by side while the write-ahead log is
  // synced: the engine syncs the files when it takes them in, and every
  // write before them must be as durable, or a power loss could keep the
  // files and lose what they follow.
  constexpr size_t kMinPartOps = 16384, kMaxParts = 8;
  const size_t cores = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMaxParts);
  const size_t parts = std::clamp<size_t>(ops.size() / kMinPartOps, 1, cores);
  std::vector<std::string> files(parts);
  std::vector<rocksdb::Status> built(parts);
  auto build = [&](size_t part) {
    files[part] = path_ + "/" + std::string(kFilePrefix) + std::to_string(files_.fetch_add(1)) + ".sst";
    rocksdb::SstFileWriter writer(rocksdb::EnvOptions(), *fileOptions_);
    rocksdb::Status st = writer.Open(files[part]);
    // The bytes are spread over the caller's memory: they are fetched a
    // few operations ahead.
    constexpr size_t kAhead = 8;
    const size_t end = ops.size() * (part + 1) / parts;
    for (size_t i = ops.size() * part / parts; i < end && st.ok(); ++i) {
      if (i + kAhead < end) {
        __builtin_prefetch(ops[i + kAhead].key.data());
        __builtin_prefetch(ops[i + kAhead].value.data());
      }
      st = ops[i].del ? writer.Delete(S(ops[i].key)) : writer.Put(S(ops[i].key), S(ops[i].value));
    }
    if (st.ok()) st = writer.Finish();
    built[part] = st;
  };
  rocksdb::Status synced;
  {
    std::vector<std::jthread> threads;
    threads.emplace_back([&] { synced = db_->SyncWAL(); });
    for (size_t part = 1; part < parts; ++part) threads.emplace_back(build, part);
    build(0);
  }
  rocksdb::Status st = synced;
  for (const rocksdb::Status& b : built)
    if (st.ok()) st = b;
  if (st.ok()) {
    rocksdb::IngestExternalFileOptions ingest;
    ingest.move_files = true;
    ingest.write_global_seqno = false;
    st = db_->IngestExternalFile(files, ingest);
  }
  std::error_code ignored;
  for (const std::string& f : files) std::filesystem::remove(f, ignored);
  return st.ok() ? Error() : FromStatus(st);
}

std::unique_ptr<Batch> DiskDB::NewBatch() { return std::make_unique<RocksBatch>(db_.get()); }

Error DiskDB::Put(ByteSpan key, ByteSpan value) {
  if (!db_) return errClosed;
  rocksdb::Status st = db_->Put(rocksdb::WriteOptions(), S(key), S(value));
  return st.ok() ? Error() : FromStatus(st);
}

Result<std::unique_ptr<DiskDB>> OpenDiskDB(const std::string& path) {
  rocksdb::Options options;
  options.create_if_missing = true;
  // Tuning for the chain's load: every block is one large batch of keys
  // with random hashes in them (UTXO records, undo, index entries), and the
  // reads are point lookups of outputs and headers plus short scans of one
  // address's index entries.
  //  - Bloom filters (10 bits a key, whole keys) let a point lookup of a key
  //    that a table does not hold skip it without reading a block: most
  //    lookups of a new block's outputs (absent) and of spent outputs (in
  //    one table of many) cost one block read or none.
  //  - A fixed 23-byte prefix bloom ("ua/" or "ai/" + 20-byte key hash)
  //    lets the scans of one address skip every table without it; other
  //    scans iterate in total order (see ForEachWithPrefix).
  //  - 64 MB write buffers, up to three: a block's batch lands in memory,
  //    and flushes to level 0 are fewer and larger. Dynamic level sizes keep
  //    write amplification low as the store grows.
  //  - Memory-table inserts of address history keys, more than half of a
  //    block's keys, start from the last key of the same address
  //    (HistoryAddress), for about 250 bytes per address per memory table.
  //  - A 128 MB block cache for the hot index and filter blocks and recent
  //    UTXO records.
  //  - Compression by level, which is by age of the data: none on levels 0
  //    and 1 (young data, rewritten by compaction soon, and hashes do not
  //    compress), LZ4 on the middle levels, ZSTD on the last level, where
  //    the bulk of old block bodies and transaction indexes rests.
  rocksdb::BlockBasedTableOptions table;
  table.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
  table.whole_key_filtering = true;
  table.block_cache = rocksdb::NewLRUCache(128 << 20);
  table.format_version = 5;
  options.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
  options.prefix_extractor.reset(rocksdb::NewFixedPrefixTransform(kBloomPrefixSize));
  options.memtable_prefix_bloom_size_ratio = 0.02;
  options.memtable_insert_with_hint_prefix_extractor.reset(new HistoryAddress);
  options.memtable_whole_key_filtering = true;
  options.write_buffer_size = 64 << 20;
  options.max_write_buffer_number = 3;
  options.level_compaction_dynamic_level_bytes = true;
  options.max_background_jobs = 2;
  options.compression_per_level = {rocksdb::kNoCompression, rocksdb::kNoCompression, rocksdb::kLZ4Compression,
                                   rocksdb::kLZ4Compression, rocksdb::kLZ4Compression, rocksdb::kLZ4Compression,
                                   rocksdb::kLZ4Compression};
  options.bottommost_compression = rocksdb::kZSTD;
  options.info_log = std::make_shared<NullLogger>();
  options.keep_log_file_num = 1;
  rocksdb::DB* raw = nullptr;
  rocksdb::Status st = rocksdb::DB::Open(options, path, &raw);
  if (!st.ok()) return Error::New("open rocksdb db at " + path + ": " + st.ToString());
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(path, ignored))
    if (entry.path().filename().string().starts_with(kFilePrefix)) std::filesystem::remove(entry.path(), ignored);
  return std::unique_ptr<DiskDB>(new DiskDB(raw, path, options));
}

}  // namespace qvan::storage
