#include "storage/write_behind.h"

#include <algorithm>

namespace qvan::storage {

struct WriteBehindDB::Ops {
  struct Op {
    size_t keyAt, keyLen, valueAt, valueLen;
    bool del;
  };
  Bytes data;
  std::vector<Op> ops;

  ByteSpan Key(const Op& op) const { return ByteSpan(data).subspan(op.keyAt, op.keyLen); }
  ByteSpan Value(const Op& op) const { return ByteSpan(data).subspan(op.valueAt, op.valueLen); }
  void Add(ByteSpan key, ByteSpan value, bool del) {
    const size_t at = data.size();
    data.insert(data.end(), key.begin(), key.end());
    data.insert(data.end(), value.begin(), value.end());
    ops.push_back({at, key.size(), at + key.size(), value.size(), del});
  }
  // Sorts by key, keeping the last operation given on each key.
  void SortUnique() {
    auto less = [this](const Op& a, const Op& b) {
      ByteSpan x = Key(a), y = Key(b);
      return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
    };
    std::stable_sort(ops.begin(), ops.end(), less);
    auto out = ops.begin();
    for (auto it = ops.begin(); it != ops.end(); ++it)
      if (it + 1 == ops.end() || less(*it, *(it + 1))) *out++ = *it;
    ops.erase(out, ops.end());
  }
  // The operation on `key`; null when there is none. Needs SortUnique.
  const Op* Find(ByteSpan key) const {
    auto it = std::lower_bound(ops.begin(), ops.end(), key, [this](const Op& op, ByteSpan k) {
      ByteSpan x = Key(op);
      return std::lexicographical_compare(x.begin(), x.end(), k.begin(), k.end());
    });
    if (it == ops.end()) return nullptr;
    ByteSpan x = Key(*it);
    return std::equal(x.begin(), x.end(), key.begin(), key.end()) ? &*it : nullptr;
  }
};

class WriteBehindDB::WBBatch final : public Batch {
 public:
  explicit WBBatch(WriteBehindDB& db) : db_(db) {}
  void Delete(ByteSpan key) override { ops_.Add(key, {}, true); }
  void Put(ByteSpan key, ByteSpan value) override { ops_.Add(key, value, false); }
  Error Write() override { return db_.write(std::move(ops_)); }
  size_t Len() const override { return ops_.ops.size(); }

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
    for (const Ops::Op& op : ops->ops) {
      if (op.del)
        batch->Delete(ops->Key(op));
      else
        batch->Put(ops->Key(op), ops->Value(op));
    }
    Error err = batch->Write();
    batch.reset();
    lock.lock();
    if (err && !failed_) failed_ = util::Wrapf(err, "store write failed");
    if (failed_ && onFailure_ && !failureReported_) {
      // Reported before the batch is let go, so that whoever waits for it
      // (Flush, the next write) finds the failure handled; reads already
      // pass the lost batch by.
      failureReported_ = true;
      auto fn = onFailure_;
      Error failure = failed_;
      lock.unlock();
      fn(failure);
      lock.lock();
    }
    pending_.reset();
    changed_.notify_all();
  }
}

void WriteBehindDB::OnFailure(std::function<void(const Error&)> fn) {
  std::unique_lock lock(mu_);
  onFailure_ = std::move(fn);
  failureReported_ = false;
  if (!failed_ || !onFailure_) return;
  failureReported_ = true;
  auto call = onFailure_;
  Error failure = failed_;
  lock.unlock();
  call(failure);
}

Error WriteBehindDB::Failure() {
  std::lock_guard lock(mu_);
  return failed_;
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

Error WriteBehindDB::write(Ops&& ops) {
  util::MutexLock lock(writeMu_);
  if (Error e = waitLocked()) return e;
  ops.SortUnique();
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
    if (!failed_) pending = pending_;
  }
  if (pending)
    if (const Ops::Op* op = pending->Find(key)) {
      if (op->del) return ErrNotFound;
      ByteSpan v = pending->Value(*op);
      return Bytes(v.begin(), v.end());
    }
  return inner_.Get(key);
}

Result<bool> WriteBehindDB::Has(ByteSpan key) { return HasByGet(*this, key); }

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
