#include "chain/script_checks.h"

#include <algorithm>
#include <system_error>

#include "chain/helper_threads.h"
#include "script/script.h"

namespace qvan::chain {

ScriptChecks::ScriptChecks(uint32_t net, size_t inputs) : net_(net) {
  if (inputs < kMinParallelChecks) return;
  // The helpers verify while the calling thread goes on with the block's
  // other work, which it then joins in Run. Helpers of its own when the
  // shared ones are lent out (a pool transaction beside a block, say).
  pooled_ = HelperThreads::Get().Attach([this] { work(false); });
  if (pooled_) return;
  const size_t helpers = HelperThreads::Count();
  for (size_t t = 0; t < helpers; ++t) {
    try {
      helpers_.emplace_back([this] { work(false); });
    } catch (const std::system_error&) {
      break;  // fewer helpers; Run does the rest
    }
  }
}

ScriptChecks::~ScriptChecks() {
  {
    std::lock_guard lock(mu_);
    next_ = jobs_.size();  // drop what is left
  }
  close();
}

void ScriptChecks::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  queued_.notify_all();
  if (pooled_) {
    HelperThreads::Get().Detach();
    pooled_ = false;
  }
  for (auto& t : helpers_) t.join();
  helpers_.clear();
}

void ScriptChecks::Add(const primitives::Transaction& tx, std::unique_ptr<TxSpends> spends, size_t tag) {
  {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < tx.Inputs.size(); ++i) jobs_.push_back({&tx, spends.get(), i, tag});
  }
  spends_.push_back(std::move(spends));
  queued_.notify_all();
}

void ScriptChecks::work(bool untilEmpty) {
  std::unique_lock lock(mu_);
  for (;;) {
    queued_.wait(lock, [&] { return next_ < jobs_.size() || closed_ || untilEmpty; });
    if (next_ >= jobs_.size()) return;
    const size_t k = next_++;
    if (firstBad_ && k > *firstBad_) continue;  // an earlier failure decides already
    const Job job = jobs_[k];
    lock.unlock();
    Error err = check(job);
    lock.lock();
    if (err && (!firstBad_ || k < *firstBad_)) {
      firstBad_ = k;
      firstErr_ = err;
    }
  }
}

std::optional<ScriptChecks::Failure> ScriptChecks::Run() {
  work(true);
  close();  // the helpers finish the checks they hold
  std::lock_guard lock(mu_);
  std::optional<Failure> out;
  if (firstBad_) out = Failure{jobs_[*firstBad_].tag, firstErr_};
  return out;
}

Error ScriptChecks::check(const Job& j) const {
  const TxSpends& s = *j.spends;
  if (Error e = script::ExecuteScript(j.tx->Inputs[j.input].ScriptSig, s.scripts[j.input], *j.tx, j.input, s.amounts[j.input],
                              s.txdata, net_))
    return util::Wrapf(e, "input {} script failure", j.input);
  return {};
}

}  // namespace qvan::chain
