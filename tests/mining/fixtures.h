// A regtest chain in memory with a pool, for the miner's tests, and a log
// capture.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chain/blockchain.h"
#include "chain/params.h"
#include "mempool/txpool.h"
#include "mining/block_template.h"
#include "mining/keccak_lanes.h"
#include "primitives/coinbase.h"
#include "primitives/merkle.h"
#include "testutil/memdb.h"
#include "util/log.h"

namespace qvan::mining::fixtures {

using primitives::Block;
using primitives::OutPoint;
using primitives::Transaction;
using primitives::TransactionRef;
using primitives::TxInput;
using primitives::TxOutput;

// Every log line while it lives.
class LogCapture {
 public:
  // The captured lines live in one static vector shared by every LogCapture, so clearing them and
  // then installing the sink means a capture sees only lines logged after it was built. Two live
  // captures would share one buffer.
  LogCapture() {
    std::lock_guard lock(mu());
    lines().clear();
    util::SetLogSink(&sink);
  }
  // Removing the sink stops later log lines from landing in the static vector once the test is
  // over. The lines already captured stay there until the next capture clears them.
  ~LogCapture() { util::SetLogSink(nullptr); }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu());
    return lines();
  }
  // Lines that contain `part`.
  std::vector<std::string> Matching(std::string_view part) const {
    std::vector<std::string> out;
    // Lines() returns a copy taken under the lock, so this scan runs on a snapshot and does not
    // hold the mutex while other threads log.
    for (auto& l : Lines())
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
  // The prefix is removed only when the line is longer than 20 characters, has '/' at index 4 and
  // has a space at index 19. Any other line is kept whole. Every trailing newline is removed, not
  // just the last one.
  static void sink(std::string_view line) {
    std::lock_guard lock(mu());
    std::string s(line);
    // The time prefix "YYYY/MM/DD HH:MM:SS " is not part of the message.
    if (s.size() > 20 && s[4] == '/' && s[19] == ' ') s.erase(0, 20);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    lines().push_back(std::move(s));
  }
};

// Every input gets the same scriptSig, sequence 0xffffffff and an empty witness. The transaction
// is built as version 2 and then frozen behind a shared const pointer.
inline TransactionRef SpendTx(const std::vector<OutPoint>& ins, std::vector<TxOutput> outs, util::Bytes scriptSig = {}) {
  Transaction tx;
  tx.Version = 2;
  for (const OutPoint& op : ins) tx.Inputs.push_back(TxInput{op, scriptSig, 0xffffffff, {}});
  tx.Outputs = std::move(outs);
  return std::make_shared<const Transaction>(std::move(tx));
}

inline const util::Bytes kAnyScript = {0x51};  // OP_TRUE; never spent here

class MinerChainTest : public ::testing::Test {
 protected:
  explicit MinerChainTest(chain::ChainParams p = chain::RegTestParams())
      : params(std::make_shared<chain::ChainParams>(std::move(p))) {
    auto r = chain::NewBlockchain(params, db);
    EXPECT_TRUE(r.ok()) << r.error().message();
    if (r.ok()) bc = std::move(*r);
  }

  // Connects, without validation, a block on the tip whose coinbase pays
  // `outs`; returns the coinbase.
  TransactionRef Fund(std::vector<TxOutput> outs) {
    // The block is connected with ConnectBlockUnchecked, so its header needs no valid nonce. The
    // bits are simply the PoW limit and the timestamp is one second after the tip.
    const primitives::BlockHeader tip = bc->BestHeader();
    Transaction cb;
    cb.Version = 1;
    // The coinbase input points at the null hash with index 0xffffffff, and its script encodes the
    // new block's height, one above the tip.
    cb.Inputs.push_back(TxInput{{util::Hash{}, 0xffffffff}, primitives::encodeScriptHeight(tip.Height + 1), 0xffffffff, {}});
    cb.Outputs = std::move(outs);
    auto cbRef = std::make_shared<const Transaction>(std::move(cb));
    Block b;
    b.Header.Version = 1;
    b.Header.PreviousHash = tip.Hash();
    b.Header.Timestamp = tip.Timestamp + 1;
    b.Header.Bits = params->PowLimitBits;
    b.Header.Height = tip.Height + 1;
    b.Txs = {cbRef};
    // The Merkle root is computed only after b.Txs holds the coinbase, because it hashes that
    // list.
    b.Header.MerkleRoot = primitives::CalcMerkleRoot(b.Txs);
    EXPECT_TRUE(bc->ConnectBlockUnchecked(b).ok());
    return cbRef;
  }

  // Mines and processes one template on the tip.
  Block MineOne(const util::Bytes& script = kAnyScript, uint64_t extraNonce = 0) {
    // The template goes to SearchNonces, which writes the found nonce into the template header in
    // place. ToBlock then carries that nonce, and ProcessBlock validates the block fully, unlike
    // Fund.
    auto t = NewBlockTemplate(bc.get(), *pool, script, extraNonce);
    EXPECT_TRUE(t.ok());
    std::atomic<bool> cancel{false};
    EXPECT_TRUE(SearchNonces((*t)->Header, cancel));
    Block b = (*t)->ToBlock();
    util::Error e = bc->ProcessBlock(b);
    EXPECT_TRUE(e.ok()) << e.message();
    return b;
  }

  // db is declared before bc, so it exists when the constructor passes it to NewBlockchain and is
  // destroyed after bc.
  testutil::MemDB db;
  std::shared_ptr<chain::ChainParams> params;
  std::unique_ptr<chain::Blockchain> bc;
  std::shared_ptr<mempool::TxPool> pool = mempool::NewTxPool();
};

// Waits up to 60 s (the test machine is shared) for `cond`.
template <typename F>
bool eventually(F cond) {
  using namespace std::chrono_literals;
  // The condition is polled every 10 ms until the deadline. A final check after the loop still
  // counts a condition that became true during the last sleep.
  for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

}  // namespace qvan::mining::fixtures
