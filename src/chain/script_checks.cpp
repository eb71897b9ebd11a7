#include "chain/script_checks.h"

#include <algorithm>
#include <system_error>

#include "script/script.h"

namespace qvan::chain {

namespace {
// The calling thread goes on with other work until Run, so every core
// gets a helper; one core's helper gives way to it then.
size_t helperCount() { return std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8); }
}  // namespace

// Helper threads shared by every ScriptChecks in turn, started once and
// kept for the life of the process: a block's checks then cost no thread
// start. One queue holds them at a time; a second one meanwhile (a pool
// transaction beside a block, say) starts helpers of its own.
class CheckHelpers {
 public:
  static CheckHelpers& Get() {
    static CheckHelpers helpers;
    return helpers;
  }
  // Hands `checks` to every helper; false when another queue holds them.
  bool Attach(ScriptChecks* checks) {
    std::lock_guard lock(mu_);
    if (current_ || threads_.empty()) return false;
    current_ = checks;
    ++round_;
    changed_.notify_all();
    return true;
  }
  // Waits until no helper works on the attached queue (closed before), and
  // lets the helpers go.
  void Detach() {
    std::unique_lock lock(mu_);
    current_ = nullptr;
    changed_.wait(lock, [&] { return busy_ == 0; });
  }

 private:
  CheckHelpers() {
    for (size_t t = 0; t < helperCount(); ++t) {
      try {
        threads_.emplace_back([this] { loop(); });
      } catch (const std::system_error&) {
        break;
      }
    }
  }
  ~CheckHelpers() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    changed_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void loop() {
    std::unique_lock lock(mu_);
    uint64_t seen = 0;
    for (;;) {
      changed_.wait(lock, [&] { return stopping_ || (current_ && round_ != seen); });
      if (stopping_) return;
      seen = round_;
      ScriptChecks* checks = current_;
      ++busy_;
      lock.unlock();
      checks->work(false);
      lock.lock();
      --busy_;
      changed_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable changed_;
  ScriptChecks* current_ = nullptr;
  uint64_t round_ = 0;  // counts attaches, so that a helper joins each queue once
  size_t busy_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;  // declared last: started once the rest exists
};

ScriptChecks::ScriptChecks(uint32_t net, size_t inputs) : net_(net) {
  if (inputs < kMinParallelChecks) return;
  pooled_ = CheckHelpers::Get().Attach(this);
  if (pooled_) return;
  const size_t helpers = helperCount();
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
    CheckHelpers::Get().Detach();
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
