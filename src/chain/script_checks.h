// ScriptChecks: the script checks of a block's inputs, verified on every
// core while the caller goes on with the block's other rules. Checks start
// as soon as they are queued; Run waits for them all. A failure is reported
// for the first failing input in queue order, so the result is the one a
// check of the inputs one by one would give.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "script/sighash.h"
#include "primitives/transaction.h"

namespace qvan::chain {

using util::Bytes;
using util::Error;

// The outputs one transaction spends, as its script checks need them.
struct TxSpends {
  TxSpends(const primitives::Transaction& tx, std::vector<Bytes> s, std::vector<int64_t> a)
      : scripts(std::move(s)), amounts(std::move(a)), txdata(tx, scripts, amounts) {}
  std::vector<Bytes> scripts;
  std::vector<int64_t> amounts;
  script::PrecomputedTxData txdata;
};

class ScriptChecks {
 public:
  struct Failure {
    size_t tag;  // the caller's label of the input's transaction
    Error err;   // "input %d script failure: %w"
  };

  // `inputs`: about how many checks will be queued; helper threads start
  // only when there are enough to share.
  ScriptChecks(uint32_t net, size_t inputs);
  // Stops the helpers; checks not yet verified are dropped.
  ~ScriptChecks();
  ScriptChecks(const ScriptChecks&) = delete;
  ScriptChecks& operator=(const ScriptChecks&) = delete;

  // Queues every input of `tx`; `tx` must stay alive until Run.
  void Add(const primitives::Transaction& tx, std::unique_ptr<TxSpends> spends, size_t tag);

  // Verifies everything queued (the calling thread helps) and returns the
  // first failure in queue order. Call once, after the last Add.
  std::optional<Failure> Run();

 private:
  // Below this many inputs the checks run on the calling thread alone.
  static constexpr size_t kMinParallelChecks = 16;

  struct Job {
    const primitives::Transaction* tx;
    const TxSpends* spends;
    size_t input;
    size_t tag;
  };

  friend class CheckHelpers;
  // Takes and verifies queued checks until the queue is closed and empty
  // (or, with `untilEmpty`, until it is empty).
  void work(bool untilEmpty);
  Error check(const Job& j) const;
  void close();

  const uint32_t net_;
  std::vector<std::unique_ptr<TxSpends>> spends_;  // the caller's thread only
  std::mutex mu_;                                  // guards the members below
  std::condition_variable queued_;
  std::deque<Job> jobs_;  // references stay valid as it grows
  size_t next_ = 0;       // the first job not yet taken
  bool closed_ = false;
  std::optional<size_t> firstBad_;
  Error firstErr_;
  bool pooled_ = false;                // the shared helpers work on this queue
  std::vector<std::thread> helpers_;  // own helpers, when the shared ones are busy
};

}  // namespace qvan::chain
