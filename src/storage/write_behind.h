// WriteBehindDB: a store wrapper that takes the commit of a batch off the
// writer's path. Batch::Write hands the batch to a background commit and
// returns; until that commit has landed, reads through the wrapper answer
// from the batch, so the writer and every reader of the wrapper see the
// write at once. One commit is in flight at a time: a Write first waits for
// the one before it, so batches land in the order they were written.
//
// A crash loses at most the batch in flight, and never part of it (each
// commit is one atomic write of the store below). When a commit fails, the
// store keeps what it had before that batch and the wrapper stops answering
// from it; every later write (Write, Put, Delete, Flush) then fails with
// "store write failed: %w", since what came after the lost batch may rest
// on it. Reads go on.
//
// Batches reach the store in key order, one operation per key (the last
// one given): the engine's in-memory table inserts keys in order far faster
// than keys in random order, and a block's batch holds a thousand or more
// keys with random hashes in them. Every commit runs on one long-lived
// thread: the engine's in-memory table draws node heights from a
// per-thread generator, and a fresh thread per commit would repeat the
// same heights and unbalance it (inserts then cost several times more).
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "storage/db.h"
#include "storage/flat_ops.h"
#include "util/thread_annotations.h"

namespace qvan::storage {

class WriteBehindDB final : public DB {
 public:
  // `inner` must outlive the wrapper.
  explicit WriteBehindDB(DB& inner);
  // Waits for the commit in flight.
  ~WriteBehindDB() override;

  // Waits for the commit in flight; its error, and afterwards the same
  // error again for good, when a commit has failed.
  Error Flush() EXCLUDES(writeMu_);

  // The sticky failure of a commit, without waiting; no error while every
  // commit so far has landed.
  Error Failure();

  // `fn` (replacing any earlier one) is called once with the error of the
  // first commit that fails
  // (after Failure reports it): on the commit thread, or on the calling
  // thread at once when a commit has failed already. It must not write to
  // this store.
  void OnFailure(std::function<void(const Error&)> fn);

  // Flushes, then closes the store below.
  Error Close() override EXCLUDES(writeMu_);
  Error Delete(ByteSpan key) override EXCLUDES(writeMu_);
  // Waits for the commit in flight, then iterates the store below.
  Error ForEachWithPrefix(ByteSpan prefix, const Visitor& visit) override EXCLUDES(writeMu_);
  Result<Bytes> Get(ByteSpan key) override;
  Result<std::vector<std::optional<Bytes>>> GetMany(std::span<const ByteSpan> keys) override;
  Result<bool> Has(ByteSpan key) override;
  // Its Write hands the operations over (the batch is empty afterwards)
  // and fails only when an earlier commit has failed.
  std::unique_ptr<Batch> NewBatch() override;
  Error Put(ByteSpan key, ByteSpan value) override EXCLUDES(writeMu_);
  // Waits for the commit in flight, then writes to the store below at
  // once. Its failure is the sticky failure of a commit.
  Error WriteSorted(std::span<const SortedOp> ops) override EXCLUDES(writeMu_);

 private:
  class WBBatch;

  // Queues `ops` (any order, repeats allowed) as the next commit.
  Error write(FlatOps&& ops) EXCLUDES(writeMu_);
  // Waits until no commit is in flight; the sticky failure, if any.
  Error waitLocked() REQUIRES(writeMu_);
  // The commit thread: commits each pending batch to the store below.
  void run();
  // Makes `err` of a write to the store below the sticky failure, unless
  // there is one already, and reports the failure once; `lock` holds mu_,
  // and is let go while the handler runs.
  void failLocked(std::unique_lock<std::mutex>& lock, const Error& err);
  // The batch in flight, which readers must see before the store below;
  // null when idle or when the commit failed (a failed batch stored nothing).
  std::shared_ptr<const FlatOps> readable();

  DB& inner_;
  util::Mutex writeMu_;  // orders writers; held while waiting for a commit
  // Guards the state below; the condition variable needs the standard
  // mutex type.
  std::mutex mu_;
  std::condition_variable changed_;
  std::shared_ptr<const FlatOps> pending_;  // sorted by key, one per key; null when idle
  Error failed_;
  bool stopping_ = false;
  std::function<void(const Error&)> onFailure_;
  bool failureReported_ = false;
  std::thread committer_;  // declared last: starts once the rest exists
};

}  // namespace qvan::storage
