#include "storage/write_behind.h"

#include <algorithm>

namespace qvan::storage {

namespace {

bool keyLess(const WriteBehindDB::Op& a, const WriteBehindDB::Op& b) { return a.key < b.key; }

// Sorts by key and keeps the last operation given on each key.
void sortUnique(WriteBehindDB::Ops& ops) {
  std::stable_sort(ops.begin(), ops.end(), keyLess);
  auto out = ops.begin();
  for (auto it = ops.begin(); it != ops.end(); ++it) {
    if (it + 1 != ops.end() && (it + 1)->key == it->key) continue;
    if (out != it) *out = std::move(*it);
    ++out;
  }
  ops.erase(out, ops.end());
}

}  // namespace

class WriteBehindDB::WBBatch final : public Batch {
 public:
  explicit WBBatch(WriteBehindDB& db) : db_(db) {}
  void Delete(ByteSpan key) override { ops_.push_back({Bytes(key.begin(), key.end()), {}, true}); }
  void Put(ByteSpan key, ByteSpan value) override {
    ops_.push_back({Bytes(key.begin(), key.end()), Bytes(value.begin(), value.end()), false});
  }
  Error Write() override { return db_.write(std::move(ops_)); }
  size_t Len() const override { return ops_.size(); }

 private:
  WriteBehindDB& db_;
  Ops ops_;
};

WriteBehindDB::WriteBehindDB(DB& inner) : inner_(inner), committer_([this] { run(); }) {}

WriteBehindDB::~WriteBehindDB() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;  // the thread commits what is pending first
  }
  changed_.notify_all();
  committer_.join();
}

void WriteBehindDB::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [this] { return pending_ || stopping_; });
    if (!pending_) return;
    std::shared_ptr<const Ops> ops = pending_;
    lock.unlock();
    auto batch = inner_.NewBatch();
    for (const Op& op : *ops) {
      if (op.del)
        batch->Delete(op.key);
      else
        batch->Put(op.key, op.value);
    }
    Error err = batch->Write();
    batch.reset();
    lock.lock();
    if (err) failed_ = util::Wrapf(err, "store write failed");
    pending_.reset();
    changed_.notify_all();
  }
}

Error WriteBehindDB::waitLocked() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [this] { return !pending_; });
  return failed_;
}

Error WriteBehindDB::Flush() {
  util::MutexLock lock(writeMu_);
  return waitLocked();
}

Error WriteBehindDB::write(Ops ops) {
  util::MutexLock lock(writeMu_);
  if (Error e = waitLocked()) return e;
  sortUnique(ops);
  {
    std::lock_guard l(mu_);
    pending_ = std::make_shared<const Ops>(std::move(ops));
  }
  changed_.notify_all();
  return {};
}

Result<Bytes> WriteBehindDB::Get(ByteSpan key) {
  std::shared_ptr<const Ops> pending;
  {
    std::lock_guard lock(mu_);
    pending = pending_;
  }
  if (pending) {
    auto it = std::lower_bound(pending->begin(), pending->end(), key, [](const Op& op, ByteSpan k) {
      return std::lexicographical_compare(op.key.begin(), op.key.end(), k.begin(), k.end());
    });
    if (it != pending->end() && std::equal(it->key.begin(), it->key.end(), key.begin(), key.end())) {
      if (it->del) return ErrNotFound;
      return it->value;
    }
  }
  return inner_.Get(key);
}

Result<bool> WriteBehindDB::Has(ByteSpan key) {
  auto v = Get(key);
  if (v.ok()) return true;
  if (v.error().Is(ErrNotFound)) return false;
  return v.error();
}

std::unique_ptr<Batch> WriteBehindDB::NewBatch() { return std::make_unique<WBBatch>(*this); }

Error WriteBehindDB::Put(ByteSpan key, ByteSpan value) {
  util::MutexLock lock(writeMu_);
  if (Error e = waitLocked()) return e;
  return inner_.Put(key, value);
}

Error WriteBehindDB::Delete(ByteSpan key) {
  util::MutexLock lock(writeMu_);
  if (Error e = waitLocked()) return e;
  return inner_.Delete(key);
}

Error WriteBehindDB::ForEachWithPrefix(ByteSpan prefix, const Visitor& visit) {
  {
    util::MutexLock lock(writeMu_);
    (void)waitLocked();  // a failed commit stored nothing: the store below is what there is
  }
  return inner_.ForEachWithPrefix(prefix, visit);
}

Error WriteBehindDB::Close() {
  Error err = Flush();
  Error closed = inner_.Close();
  return err ? err : closed;
}

}  // namespace qvan::storage
