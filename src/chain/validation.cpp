/*
 * Applies the consensus rules to headers, block bodies, whole blocks and single transactions, and
 * each check returns the first broken rule as an error. A full block is checked in three stages:
 * the header, then CheckBlockBody, then ValidateBlockContents. CheckBlockBody hashes every
 * transaction id and the lower Merkle levels in parallel, then checks the root and the witness
 * commitment. ValidateBlockContents reads every spent output up front in parallel, runs checkTx on
 * each transaction in block order while queueing its scripts in one ScriptChecks, and checks the
 * coinbase reward once all fees are summed. A later rule's failure is reported only after the
 * already queued scripts have run, and a script failure among them is reported instead.
 */
#include "chain/validation.h"

#include <algorithm>
#include <ctime>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "chain/helper_threads.h"
#include "chain/script_checks.h"
#include "consensus/pow.h"
#include "primitives/merkle.h"

namespace qvan::chain {

using primitives::Block;
using primitives::BlockHeader;
using primitives::OutPoint;
using primitives::Transaction;
using primitives::TxOutput;
using util::Errorf;
using util::Hex;

// The whole script is compared byte for byte, so an output whose script merely starts with
// `script` does not match. An empty output list gives false.
bool hasOutputToScript(const std::vector<TxOutput>& outputs, ByteSpan script, int64_t minValue) {
  for (const TxOutput& out : outputs)
    if (out.Value >= minValue &&
        std::equal(out.ScriptPubKey.begin(), out.ScriptPubKey.end(), script.begin(), script.end()))
      return true;
  return false;
}

Error ValidateBlockHeader(const BlockHeader& header, const BlockHeader* prevHeader, const ChainParams& params,
                          int64_t now) {
  (void)params;
  const Hash hash = header.Hash();
  // Proof of work is checked at every height, genesis included, against the bits the header itself
  // carries.
  if (!consensus::HashMeetsDifficulty(header.Bits, hash))
    return Errorf("block hash {} does not meet difficulty target (bits: {:08x})", Hex(hash), header.Bits);
  // Height 0 needs no previous header. Only the zero previous hash is checked, and its timestamp
  // is never tested against `now`.
  if (header.Height == 0) {
    if (header.PreviousHash != Hash{}) return Errorf("genesis block must have zero previous hash");
    return {};
  }
  if (prevHeader == nullptr) return Errorf("previous header required for non-genesis block");
  if (header.Height != prevHeader->Height + 1)
    return Errorf("invalid block height: expected {}, got {}", prevHeader->Height + 1, header.Height);
  const Hash prevHash = prevHeader->Hash();
  if (header.PreviousHash != prevHash)
    return Errorf("block previous hash mismatch: expected {}, got {}", Hex(prevHash), Hex(header.PreviousHash));
  // Example: with now = 1000, a timestamp of 8200 passes and 8201 fails.
  if (header.Timestamp > now + MaxFutureTimestamp)
    return Errorf("block timestamp {} is too far in the future (now: {})", header.Timestamp, now);
  // Strictly increasing, so a timestamp equal to the parent's is rejected.
  if (header.Timestamp <= prevHeader->Timestamp)
    return Errorf("block timestamp {} is not greater than previous block timestamp {}", header.Timestamp,
                  prevHeader->Timestamp);
  return {};
}

Error ValidateBlockHeader(const BlockHeader& header, const BlockHeader* prevHeader, const ChainParams& params) {
  return ValidateBlockHeader(header, prevHeader, params, static_cast<int64_t>(std::time(nullptr)));
}

namespace {

// Transactions whose ids one task of a block's id hashing computes, and
// the tree levels it then hashes over them.
constexpr int kMerkleTaskLevels = 5;
// Each task takes 1 << 5 = 32 ids and reduces them over 5 levels to one node. MerkleRootOf then
// combines these per-task nodes into the root.
constexpr size_t kIdsPerTask = size_t{1} << kMerkleTaskLevels;

// What one transaction check needs beyond the transaction: the rules of
// the network, computed once per block.
struct TxContext {
  // Read only when checkTx is given no pre-read outputs.
  const UTXOSet& utxo;
  // The height of the block the transaction would sit in. Coinbase maturity and relative locks are
  // measured against it.
  uint64_t height;
  const ChainParams& params;
  // Empty turns the admin fee output rule off.
  const Bytes& adminScript;
};

// Inputs whose spent outputs one task of a block's up-front read reads.
constexpr size_t kReadsPerTask = 64;

// Shared by the transaction and coinbase checks so both report the same wording, prefixed with
// `what`.
Error adminFeeMissing(const char* what, const ChainParams& params) {
  return Errorf("{} missing required admin fee output of {} atoms to {}", what, params.AdminFeeAtoms,
                params.AdminAddress);
}

// The rules of ValidateTx. On success *fee is the input total minus the
// output total, and the spent outputs are appended to `spent` when given.
// `read`, when given, holds what ctx.utxo.Get gives for each input, in order.
// The script checks are queued in `checks` under `tag`, to be run by the
// caller before it reports any later failure, or run here when `checks` is
// null.
Error checkTx(const Transaction& tx, const TxContext& ctx, std::optional<UTXO>* read, int64_t* fee,
              std::vector<spentUTXO>* spent, ScriptChecks* checks, size_t tag) {
  if (tx.Inputs.empty()) return Errorf("transaction has no inputs");
  if (tx.Outputs.empty()) return Errorf("transaction has no outputs");

  int64_t outTotal = 0;
  for (size_t i = 0; i < tx.Outputs.size(); ++i) {
    const int64_t v = tx.Outputs[i].Value;
    // Zero is rejected here, while checkCoinbaseReward lets coinbase outputs be zero.
    if (v <= 0) return Errorf("output {} has non-positive value {}", i, v);
    if (__builtin_add_overflow(outTotal, v, &outTotal)) return Errorf("output value overflow");
  }
  if (!ctx.adminScript.empty() && !hasOutputToScript(tx.Outputs, ctx.adminScript, ctx.params.AdminFeeAtoms))
    return adminFeeMissing("transaction", ctx.params);

  const size_t n = tx.Inputs.size();
  std::vector<UTXO> prevouts;
  prevouts.reserve(n);
  // Maps each outpoint to the first input that spends it, so a repeat error names both inputs.
  std::unordered_map<OutPoint, size_t, primitives::OutPointHasher> seen;
  seen.reserve(n);
  int64_t inTotal = 0;
  for (size_t i = 0; i < n; ++i) {
    const OutPoint& op = tx.Inputs[i].PreviousOutput;
    if (auto [it, fresh] = seen.emplace(op, i); !fresh)
      return Errorf("input {} spends output {}:{} already spent by input {}", i, Hex(op.TxID), op.Index, it->second);
    // With `read`, the slot is moved out, so `read` must hold one entry per input in input order
    // and each slot is used once. Without it, the set is queried input by input.
    std::optional<UTXO> u = read ? std::move(read[i]) : ctx.utxo.Get(op);
    if (!u) return Errorf("input {} references non-existent UTXO {}:{}", i, Hex(op.TxID), op.Index);
    // The first test keeps the unsigned subtraction from wrapping. Example: an output from height
    // 50 fails at height 149 (99 blocks) and passes at 150.
    if (u->IsCoinbase && (ctx.height < u->Height || ctx.height - u->Height < CoinbaseMaturity))
      return Errorf("input {} spends immature coinbase output (height {}, current {})", i, u->Height, ctx.height);
    const uint32_t seq = tx.Inputs[i].Sequence;
    // The relative lock applies only from version 2, only with the disable bit clear, and only to
    // block-based locks. Time-based locks pass unchecked.
    if (tx.Version >= 2 && (seq & SequenceLockDisableFlag) == 0 && (seq & SequenceLockTypeFlag) == 0) {
      const uint64_t needed = seq & SequenceLockMask;
      // Example: a prevout at height 100 with a sequence of 10 is spendable from height 110.
      if (ctx.height < u->Height + needed)
        return Errorf(
            "input {}: BIP-68 relative timelock not satisfied: prevout confirmed at height {}, needs {} "
            "confirmations, current height {}",
            i, u->Height, needed, ctx.height);
    }
    // `inTotal < 0` catches a negative value read from the set, which the overflow test alone
    // would let through.
    if (__builtin_add_overflow(inTotal, u->Value, &inTotal) || inTotal < 0) return Errorf("input value overflow");
    prevouts.push_back(std::move(*u));
  }

  std::vector<Bytes> scripts;
  std::vector<int64_t> amounts;
  scripts.reserve(n);
  amounts.reserve(n);
  for (const UTXO& u : prevouts) {
    scripts.push_back(u.Script);
    amounts.push_back(u.Value);
  }
  // Scripts and amounts are copied out of the spent outputs because prevouts are moved into
  // `spent` below.
  auto spends = std::make_unique<TxSpends>(tx, std::move(scripts), std::move(amounts));
  // A queued check runs later in the caller. Without a queue, a local one runs now, so a script
  // failure here is reported before the value comparison below.
  if (checks) {
    checks->Add(tx, std::move(spends), tag);
  } else {
    ScriptChecks own(ctx.params.Net, n);
    own.Add(tx, std::move(spends), tag);
    if (auto bad = own.Run()) return bad->err;
  }

  // Example: inputs of 1000 and outputs of 900 give a fee of 100; equal totals give a fee of 0.
  if (inTotal < outTotal) return Errorf("input value {} less than output value {}", inTotal, outTotal);
  *fee = inTotal - outTotal;
  // Outputs are appended only on success, so a failing transaction adds nothing to `spent`.
  if (spent)
    for (size_t i = 0; i < n; ++i) spent->push_back({tx.Inputs[i].PreviousOutput, std::move(prevouts[i])});
  return {};
}

// The coinbase may claim the subsidy and the block's fees, no more.
Error checkCoinbaseReward(const Transaction& coinbase, uint64_t height, int64_t fees, const ChainParams& params) {
  int64_t claimed = 0;
  for (size_t i = 0; i < coinbase.Outputs.size(); ++i) {
    const int64_t v = coinbase.Outputs[i].Value;
    // Zero is allowed here, unlike for ordinary transaction outputs.
    if (v < 0) return Errorf("coinbase output {} has negative value {}", i, v);
    if (__builtin_add_overflow(claimed, v, &claimed)) return Errorf("coinbase output value overflow");
  }
  int64_t limit = 0;
  // A subsidy plus fees beyond int64 is capped at INT64_MAX instead of failing the block.
  if (__builtin_add_overflow(CalcBlockSubsidy(height, params), fees, &limit)) limit = INT64_MAX;
  if (claimed > limit)
    return Errorf("coinbase output {} exceeds maximum reward {} at height {}", claimed, limit, height);
  return {};
}

}  // namespace

// With no pre-read outputs and no queue, outputs are read from the set one by one and the scripts
// run before this returns. The fee is computed and discarded.
Error ValidateTx(const Transaction& tx, const UTXOSet& utxo, uint64_t height, const ChainParams& params) {
  const Bytes adminScript = params.AdminScript();
  int64_t fee = 0;
  return checkTx(tx, TxContext{utxo, height, params, adminScript}, nullptr, &fee, nullptr, nullptr, 0);
}

Error CheckBlockBody(const Block& block, const ChainParams& params, std::vector<Hash>* txidsOut) {
  const BlockHeader& header = block.Header;
  if (block.Txs.empty()) return Errorf("block has no transactions");
  // A limit of zero or less turns the weight rule off.
  if (params.MaxBlockWeight > 0) {
    const int64_t weight = block.Weight();
    if (weight > params.MaxBlockWeight)
      return Errorf("block weight {} exceeds maximum {}", weight, params.MaxBlockWeight);
  }
  const Transaction& coinbase = *block.Txs[0];
  if (!coinbase.IsCoinbase()) return Errorf("first transaction is not a coinbase");
  for (size_t i = 1; i < block.Txs.size(); ++i)
    if (block.Txs[i]->IsCoinbase()) return Errorf("transaction {} is a coinbase but is not the first transaction", i);

  // Both ids of every transaction, and the lower levels of both trees
  // over them, hashed on every core.
  const size_t n = block.Txs.size();
  // Example: 70 transactions give 3 tasks of 32, 32 and 6 ids.
  const size_t tasks = (n + kIdsPerTask - 1) / kIdsPerTask;
  std::vector<Hash> txids(n), wtxids(n), txNodes(tasks), wtxNodes(tasks);
  std::vector<uint8_t> taskMutated(tasks, 0);
  ParallelFor(tasks, [&](size_t part) {
    const size_t from = part * kIdsPerTask, to = std::min(n, from + kIdsPerTask);
    for (size_t i = from; i < to; ++i) {
      txids[i] = block.Txs[i]->TxID();
      wtxids[i] = block.Txs[i]->WTxID();
    }
    // With one task, MerkleRootOf takes the ids themselves, so no subtree nodes are built.
    if (tasks == 1) return;
    bool m = false;
    txNodes[part] = primitives::MerkleSubtreeRoot(std::span(txids).subspan(from, to - from), kMerkleTaskLevels, &m);
    // Kept as a byte per task rather than vector<bool>, whose packed bits would make concurrent
    // writes from different tasks race.
    taskMutated[part] = m;
    wtxNodes[part] = primitives::MerkleSubtreeRoot(std::span(wtxids).subspan(from, to - from), kMerkleTaskLevels);
  });
  bool mutated = false;
  const Hash root = primitives::MerkleRootOf(tasks == 1 ? txids : std::move(txNodes), &mutated);
  // A repeated pair inside any task's subtree, or in the upper levels, marks the tree as mutated.
  mutated = mutated || std::find(taskMutated.begin(), taskMutated.end(), 1) != taskMutated.end();
  // The root is compared before the mutation flag, so a mismatched root is the error reported when
  // both apply.
  if (root != header.MerkleRoot)
    return Errorf("merkle root mismatch: header has {}, computed {}", Hex(header.MerkleRoot), Hex(root));
  if (mutated) return Errorf("merkle tree is mutated (a repeated transaction leaves the root unchanged)");

  // Genesis is exempt from the witness commitment.
  if (header.Height > 0) {
    auto got = primitives::ExtractWitnessCommitment(&coinbase);
    if (!got) return Errorf("coinbase missing required witness commitment output");
    const Hash want =
        primitives::WitnessCommitmentOfRoot(primitives::MerkleRootOf(tasks == 1 ? std::move(wtxids) : std::move(wtxNodes)));
    if (*got != want) return Errorf("witness commitment mismatch: got {}, want {}", Hex(*got), Hex(want));
  }
  if (txidsOut) *txidsOut = std::move(txids);
  return {};
}

Error ValidateBlockAt(const Block& block, const BlockHeader* prevHeader, const UTXOSet& utxo, const ChainParams& params,
                      int64_t now, std::vector<spentUTXO>* spent, const std::function<void()>& whileScriptsRun) {
  // Header errors are wrapped, while body and contents errors are returned as they are.
  if (Error e = ValidateBlockHeader(block.Header, prevHeader, params, now)) return util::Wrapf(e, "invalid block header");
  std::vector<Hash> txids;
  if (Error e = CheckBlockBody(block, params, &txids)) return e;
  return ValidateBlockContents(block, txids, utxo, params, spent, whileScriptsRun);
}

Error ValidateBlockContents(const Block& block, const std::vector<Hash>& txids, const UTXOSet& utxo,
                            const ChainParams& params, std::vector<spentUTXO>* spent,
                            const std::function<void()>& whileScriptsRun) {
  const BlockHeader& header = block.Header;
  // Relies on CheckBlockBody having passed: Txs[0] exists and is the coinbase, and `txids` holds
  // one id per transaction.
  const Transaction& coinbase = *block.Txs[0];
  const Bytes adminScript = params.AdminScript();
  // The genesis coinbase is exempt from the admin fee output.
  if (header.Height > 0 && !adminScript.empty() &&
      !hasOutputToScript(coinbase.Outputs, adminScript, params.AdminFeeAtoms))
    return adminFeeMissing("coinbase", params);

  std::vector<spentUTXO> spends;
  std::unordered_set<OutPoint, primitives::OutPointHasher> spentInBlock;
  const TxContext ctx{utxo, header.Height, params, adminScript};
  // Every spent output is read first, together and on every core (a set
  // far larger than the cache is read from the store), before the script
  // checks take the helpers.
  std::vector<OutPoint> prevouts;
  // Coinbase inputs are skipped, so `read` lines up with the non-coinbase inputs in block order,
  // the same order `firstInput` walks below.
  for (size_t t = 1; t < block.Txs.size(); ++t)
    for (const auto& in : block.Txs[t]->Inputs) prevouts.push_back(in.PreviousOutput);
  std::vector<std::optional<UTXO>> read(prevouts.size());
  ParallelFor((prevouts.size() + kReadsPerTask - 1) / kReadsPerTask, [&](size_t part) {
    // Example: 130 prevouts give 3 tasks reading 64, 64 and 2 outputs.
    const size_t from = part * kReadsPerTask, n = std::min(kReadsPerTask, prevouts.size() - from);
    auto got = utxo.GetMany(std::span(prevouts).subspan(from, n));
    // Each task writes only its own slice of `read`, so no two tasks touch the same slot.
    std::move(got.begin(), got.end(), read.begin() + static_cast<std::ptrdiff_t>(from));
  });
  // Every failure is reported only after the scripts queued before it have
  // passed, as if each transaction were checked in full in turn.
  ScriptChecks checks(params.Net, prevouts.size());
  // A failed queued script takes precedence over `err`. Its tag is the transaction's block index,
  // which `txids` maps back to an id.
  auto afterScripts = [&](Error err) -> Error {
    if (auto bad = checks.Run()) return util::Wrapf(bad->err, "invalid transaction {}", Hex(txids[bad->tag]));
    return err;
  };
  int64_t fees = 0;
  size_t firstInput = 0;  // of the transaction, in `read`
  for (size_t t = 1; t < block.Txs.size(); ++t) {
    const Transaction& tx = *block.Txs[t];
    // Any outpoint already spent earlier in the block, or earlier in this same transaction, fails
    // here before checkTx reads the slot.
    for (const auto& in : tx.Inputs)
      if (!spentInBlock.insert(in.PreviousOutput).second)
        return afterScripts(Errorf("transaction {} double-spends output within block", Hex(txids[t])));
    int64_t fee = 0;
    // `read` is offset by `firstInput` so checkTx sees this transaction's inputs from index 0. The
    // block index `t` becomes the script check's tag.
    if (Error e = checkTx(tx, ctx, read.data() + firstInput, &fee, spent ? &spends : nullptr, &checks, t))
      return afterScripts(util::Wrapf(e, "invalid transaction {}", Hex(txids[t])));
    firstInput += tx.Inputs.size();
    // Fees are bounded by the outputs they spend; saturating only guards
    // against a corrupt set.
    if (__builtin_add_overflow(fees, fee, &fees)) fees = INT64_MAX;
  }

  // The reward can be checked only once every fee is known.
  if (Error e = checkCoinbaseReward(coinbase, header.Height, fees, params)) return afterScripts(e);
  // Filled before `whileScriptsRun` so the callback can use it, even though the scripts may still
  // fail.
  if (spent) *spent = std::move(spends);
  // Runs on this thread while queued scripts may still be checking; afterScripts then collects
  // their verdict.
  if (whileScriptsRun) whileScriptsRun();
  return afterScripts({});
}

Error ValidateBlock(const Block& block, const BlockHeader* prevHeader, const UTXOSet& utxo, const ChainParams& params,
                    std::vector<spentUTXO>* spent, const std::function<void()>& whileScriptsRun) {
  return ValidateBlockAt(block, prevHeader, utxo, params, static_cast<int64_t>(std::time(nullptr)), spent,
                         whileScriptsRun);
}

}  // namespace qvan::chain
