/*
 * Wraps a store so that handing over a batch returns at once while one long-lived thread commits
 * it. write waits for the commit before it, sorts and dedupes the operations and publishes them as
 * pending_; run copies pending_ into a batch of the store below, writes it, records any error
 * through failLocked, then clears pending_ and signals changed_. Readers take pending_ through
 * readable and answer from it before asking the store below. Put, Delete and WriteSorted first
 * wait for the commit in flight, so they land after it.
 */
#include "storage/write_behind.h"

#include <algorithm>

namespace qvan::storage {

class WriteBehindDB::WBBatch final : public Batch {
 public:
  explicit WBBatch(WriteBehindDB& db) : db_(db) {}
  void Delete(ByteSpan key) override { ops_.Add(key, {}, true); }
  void Put(ByteSpan key, ByteSpan value) override { ops_.Add(key, value, false); }
  // The operations are moved out, so the batch is left empty; the error can only be an earlier
  // failure, since the commit itself happens later on the thread.
  Error Write() override { return db_.write(std::move(ops_)); }
  size_t Len() const override { return ops_.ops.size(); }
  void Reserve(size_t ops, size_t bytes) override { ops_.Reserve(ops, bytes); }

 private:
  WriteBehindDB& db_;
  FlatOps ops_;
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
    // A pending batch is committed even when stopping, because the loop ends only once none is
    // left.
    if (!pending_) return;
    // A reference of its own lets mu_ be released for the slow write below while readers still
    // find the same batch through pending_.
    std::shared_ptr<const FlatOps> ops = pending_;
    lock.unlock();
    auto batch = inner_.NewBatch();
    batch->Reserve(ops->ops.size(), ops->data.size());
    for (const FlatOps::Op& op : ops->ops) {
      if (op.del)
        batch->Delete(ops->Key(op));
      else
        batch->Put(ops->Key(op), ops->Value(op));
    }
    Error err = batch->Write();
    batch.reset();
    lock.lock();
    // Reported before the batch is let go, so that whoever waits for it
    // (Flush, the next write) finds the failure handled; reads already
    // pass the lost batch by.
    failLocked(lock, err);
    pending_.reset();
    changed_.notify_all();
  }
}

void WriteBehindDB::failLocked(std::unique_lock<std::mutex>& lock, const Error& err) {
  // Only the first error is kept; later ones are dropped.
  if (err && !failed_) failed_ = util::Wrapf(err, "store write failed");
  if (!failed_ || !onFailure_ || failureReported_) return;
  failureReported_ = true;
  auto fn = onFailure_;
  Error failure = failed_;
  // mu_ is released while the handler runs, so a handler that calls Failure does not deadlock.
  lock.unlock();
  fn(failure);
  lock.lock();
}

void WriteBehindDB::OnFailure(std::function<void(const Error&)> fn) {
  std::unique_lock lock(mu_);
  onFailure_ = std::move(fn);
  // Clearing the flag lets a newly set handler hear once about a failure that came before it.
  failureReported_ = false;
  failLocked(lock, {});  // reports a failure that came before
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

Error WriteBehindDB::write(FlatOps&& ops) {
  util::MutexLock lock(writeMu_);
  // Waiting first keeps one commit in flight and returns the sticky failure, so nothing is queued
  // after a lost batch.
  if (Error e = waitLocked()) return e;
  // Sorted on the writer's thread before publication, since Find in readers needs key order.
  ops.SortUnique();
  {
    std::lock_guard l(mu_);
    pending_ = std::make_shared<const FlatOps>(std::move(ops));
  }
  changed_.notify_all();
  return {};
}

std::shared_ptr<const FlatOps> WriteBehindDB::readable() {
  std::lock_guard lock(mu_);
  // While failLocked runs the handler, pending_ can still hold the failed batch; checking failed_
  // keeps readers off it.
  return failed_ ? nullptr : pending_;
}

Result<Bytes> WriteBehindDB::Get(ByteSpan key) {
  const std::shared_ptr<const FlatOps> pending = readable();
  if (pending)
    if (const FlatOps::Op* op = pending->Find(key)) {
      // A pending delete hides the key below without asking the store below.
      if (op->del) return ErrNotFound;
      ByteSpan v = pending->Value(*op);
      return Bytes(v.begin(), v.end());
    }
  return inner_.Get(key);
}

Result<std::vector<std::optional<Bytes>>> WriteBehindDB::GetMany(std::span<const ByteSpan> keys) {
  const std::shared_ptr<const FlatOps> pending = readable();
  std::vector<std::optional<Bytes>> out(keys.size());
  // Keys the pending batch does not decide stay marked, and GetManyBelow answers them from the
  // store below.
  std::vector<bool> missing(keys.size(), true);
  for (size_t i = 0; i < keys.size() && pending; ++i)
    if (const FlatOps::Op* op = pending->Find(keys[i])) {
      missing[i] = false;
      if (!op->del) {
        ByteSpan v = pending->Value(*op);
        out[i].emplace(v.begin(), v.end());
      }
    }
  if (Error e = GetManyBelow(inner_, keys, missing, out)) return e;
  return out;
}

Result<bool> WriteBehindDB::Has(ByteSpan key) { return HasByGet(*this, key); }

std::unique_ptr<Batch> WriteBehindDB::NewBatch() { return std::make_unique<WBBatch>(*this); }

Error WriteBehindDB::Put(ByteSpan key, ByteSpan value) {
  util::MutexLock lock(writeMu_);
  if (Error e = waitLocked()) return e;
  // Waiting first keeps the commit in flight from landing after this Put and overwriting it.
  return inner_.Put(key, value);
}

Error WriteBehindDB::WriteSorted(std::span<const SortedOp> ops) {
  util::MutexLock lock(writeMu_);
  if (Error e = waitLocked()) return e;
  // Like a commit's, its failure may leave the writer's state ahead of the
  // store: every later write must fail too.
  Error err = inner_.WriteSorted(ops);
  if (!err) return err;
  std::unique_lock l(mu_);
  failLocked(l, err);
  return failed_;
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
  // The inner store is closed even when the flush failed; the flush error comes first.
  return err ? err : closed;
}

}  // namespace qvan::storage
