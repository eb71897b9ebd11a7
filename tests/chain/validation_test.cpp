/*
 * Checks the block-header, transaction and block validation rules through table-driven cases, each
 * mutating a known-good value and matching the expected error by prefix. Transaction cases run
 * against a small UTXO set written straight into a temporary store. Block cases start from a
 * generated 101-block testnet chain and its UTXO set, built once per suite and shared by every
 * test. The concurrent suites check that the reported failure is the earliest in block order, and
 * that the caller's preparation callback runs only when every non-script rule has passed. They
 * also check that simultaneous validations each get their own result.
 */
#include "chain/validation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "chain_store_fixtures.h"
#include "chaingen/chaingen.h"
#include "consensus/pow.h"

namespace qvan::chain {
namespace {

using chaingen::ChainGen;
using chaingen::Prevout;
using chaingen::SpendKind;
using primitives::Block;
using primitives::BlockHeader;
using primitives::Transaction;
using primitives::TransactionRef;
using primitives::TxInput;
using primitives::TxOutput;
using util::Hex;

// A fixed clock passed as "now" to every validation call, so the future-timestamp limits are
// deterministic.
constexpr int64_t kNow = 1'800'000'000;

// Wraps a transaction in the shared const pointer that blocks hold, so cases can swap in modified
// copies of block transactions.
TransactionRef Ref(Transaction tx) { return std::make_shared<const Transaction>(std::move(tx)); }

// ---------------------------------------------------------------- headers

TEST(ValidateBlockHeader, Rules) {
  const ChainParams params = TestNetParams();
  BlockHeader prev;
  prev.Height = 5;
  prev.Timestamp = kNow - 1000;
  prev.Bits = params.PowLimitBits;
  // The parent is mined so its own hash is stable before the child headers copy it as their
  // previous hash.
  ChainGen::Mine(prev);
  const Hash prevHash = prev.Hash();

  struct Case {
    const char* name;
    std::function<void(BlockHeader&)> change;
    bool withPrev;
    std::string want;  // empty: passes
  };
  // The 7200 and 7201 cases show the future limit is inclusive: exactly now + 7200 passes.
  const std::vector<Case> cases = {
      {"valid", [](BlockHeader&) {}, true, ""},
      {"one second after prev", [&](BlockHeader& h) { h.Timestamp = prev.Timestamp + 1; }, true, ""},
      {"same time as prev", [&](BlockHeader& h) { h.Timestamp = prev.Timestamp; }, true,
       fmt::format("block timestamp {0} is not greater than previous block timestamp {0}", prev.Timestamp)},
      {"7200 s ahead", [](BlockHeader& h) { h.Timestamp = kNow + 7200; }, true, ""},
      {"7201 s ahead", [](BlockHeader& h) { h.Timestamp = kNow + 7201; }, true,
       fmt::format("block timestamp {} is too far in the future (now: {})", kNow + 7201, kNow)},
      {"height skips", [](BlockHeader& h) { h.Height = 7; }, true, "invalid block height: expected 6, got 7"},
      {"wrong parent", [](BlockHeader& h) { h.PreviousHash[0] ^= 1; }, true,
       "block previous hash mismatch: expected " + Hex(prevHash) + ", got "},
      {"no prev", [](BlockHeader&) {}, false, "previous header required for non-genesis block"},
      {"genesis",
       [](BlockHeader& h) {
         // Resetting to a default header gives height 0 and a zero previous hash, the genesis
         // shape, so no parent is passed.
         h = BlockHeader();
         h.Bits = 0x207fffff;
       },
       false, ""},
      {"genesis with parent",
       [](BlockHeader& h) {
         h = BlockHeader();
         h.PreviousHash[0] = 1;
         h.Bits = 0x207fffff;
       },
       false, "genesis block must have zero previous hash"},
  };
  // Each case starts from a valid child of prev at height 6 and the current time.
  for (const Case& c : cases) {
    BlockHeader h;
    h.PreviousHash = prevHash;
    h.Height = 6;
    h.Timestamp = kNow;
    h.Bits = params.PowLimitBits;
    // The change is applied before mining, so every altered header still meets proof of work and
    // the failure comes from the rule under test.
    c.change(h);
    ChainGen::Mine(h);
    Error err = ValidateBlockHeader(h, c.withPrev ? &prev : nullptr, params, kNow);
    if (c.want.empty())
      EXPECT_TRUE(err.ok()) << c.name << ": " << err.message();
    else
      EXPECT_EQ(err.message().substr(0, c.want.size()), c.want) << c.name;
  }

  // A hash above the header's own target; the test comes first.
  BlockHeader h;
  // The header is not mined and has no parent at height 9, which would otherwise fail with
  // "previous header required", so the expected message shows where the difficulty check sits.
  h.Bits = 0x03000001;
  h.Height = 9;
  EXPECT_EQ(ValidateBlockHeader(h, nullptr, params, kNow).message(),
            fmt::format("block hash {} does not meet difficulty target (bits: 03000001)", Hex(h.Hash())));
}

// ----------------------------------------------------------- transactions

// A UTXO set holding one output of each kind paying keys of a key ring.
class ValidateTxTest : public ::testing::Test {
 protected:
  // An outpoint paired with the prevout description (value, key index, script kind) needed both to
  // store the UTXO and to sign a spend of it.
  struct Coin {
    OutPoint op;
    Prevout prevout;
  };

  // The three spendable coins are confirmed at height 50 and the coinbase at height 10; the lock
  // and maturity cases below count confirmations from these heights.
  void SetUp() override {
    Add(regular, 50, false);
    Add(witness, 50, false);
    Add(taproot, 50, false);
    Add(coinbase, 10, true);
  }

  void Add(const Coin& c, uint64_t height, bool isCoinbase) {
    // Builds the UTXO record with the script of the coin's key and kind, and writes its
    // serialization straight into the database under its UTXO key, where utxo reads it.
    UTXO u{c.op.TxID, c.op.Index, c.prevout.value, keys.at(c.prevout.key).Script(c.prevout.kind), height, isCoinbase};
    ASSERT_TRUE(store.db->Put(utxoKey(c.op), u.Serialize()).ok());
  }

  // A version-2 transaction spending `coins` into one output of `value`
  // (plus `extra` outputs), signed for `params`.
  Transaction Spend(const std::vector<Coin>& coins, int64_t value, const ChainParams& params,
                    std::vector<TxOutput> extra = {}) {
    Transaction tx;
    tx.Version = 2;
    std::vector<Prevout> prevouts;
    for (const Coin& c : coins) {
      // Inputs start with empty scripts and sequence 0xffffffff; SignInputs fills them in
      // afterwards.
      tx.Inputs.push_back(TxInput{c.op, {}, 0xffffffff, {}});
      prevouts.push_back(c.prevout);
    }
    tx.Outputs.push_back(TxOutput{value, keys.at(1).Script(SpendKind::P2WPKH)});
    for (auto& o : extra) tx.Outputs.push_back(o);
    // Signing happens after the extra outputs are appended, so they are covered by the signatures.
    Sign(tx, prevouts, params);
    return tx;
  }
  void Sign(Transaction& tx, const std::vector<Prevout>& prevouts, const ChainParams& params) {
    // A fixed seed makes the signatures the same on every run.
    std::mt19937_64 rng(7);
    ASSERT_TRUE(chaingen::SignInputs(tx, prevouts, keys, params.Net, rng).ok());
  }

  fixtures::TempStore store;
  // Declared after store, so members are built in order and the database exists when the set is
  // constructed over it.
  UTXOSet utxo{*store.db};
  chaingen::KeyRing keys{3, 4};
  const Coin regular{{fixtures::H256(1), 0}, {100'000, 0, SpendKind::P2PKH}};
  const Coin witness{{fixtures::H256(2), 1}, {200'000, 1, SpendKind::P2WPKH}};
  const Coin taproot{{fixtures::H256(3), 2}, {300'000, 2, SpendKind::P2TR}};
  // A coinbase-flagged coin, stored with isCoinbase set, for the maturity cases.
  const Coin coinbase{{fixtures::H256(4), 0}, {5'000'000'000, 3, SpendKind::P2PKH}};
};

TEST_F(ValidateTxTest, Rules) {
  const ChainParams test = TestNetParams();
  const ChainParams main = MainNetParams();
  const Bytes admin = main.AdminScript();
  ASSERT_EQ(admin.size(), 25u);
  const Coin missing{{fixtures::H256(9), 3}, {1000, 0, SpendKind::P2PKH}};

  struct Case {
    const char* name;
    std::function<Transaction()> tx;
    uint64_t height;
    const ChainParams* params;
    std::string want;  // prefix of the error; empty: passes
  };
  // Builds a spend of the regular coin with a chosen version and sequence, signing it again after
  // both are changed so the only possible failure is the relative-lock rule.
  auto withSequence = [&](uint32_t version, uint32_t seq) {
    return [=, this] {
      Transaction tx = Spend({regular}, 90'000, test);
      tx.Version = version;
      tx.Inputs[0].Sequence = seq;
      Sign(tx, {regular.prevout}, test);
      return tx;
    };
  };
  const std::vector<Case> cases = {
      {"p2pkh, p2wpkh and p2tr spends",
       [&] {
         // Inputs total 100,000 + 200,000 + 300,000 = 600,000, so the single output of 599,000
         // leaves a fee of 1,000.
         return Spend({regular, witness, taproot}, 599'000, test);
       },
       60, &test, ""},
      {"zero fee", [&] { return Spend({regular}, 100'000, test); }, 60, &test, ""},
      {"no inputs",
       [] {
         // Built by hand without signing, since the empty-input check is expected to fail first.
         return Transaction{.Version = 2, .Inputs = {}, .Outputs = {{1, {}}}, .LockTime = 0};
       },
       60, &test, "transaction has no inputs"},
      {"no outputs",
       [&] {
         return Transaction{.Version = 2, .Inputs = {{regular.op, {}, 0, {}}}, .Outputs = {}, .LockTime = 0};
       },
       60, &test, "transaction has no outputs"},
      {"zero output", [&] { return Spend({regular}, 0, test); }, 60, &test, "output 0 has non-positive value 0"},
      {"negative output",
       [&] {
         return Spend({regular}, 5, test, {{-1, {}}});
       },
       60, &test, "output 1 has non-positive value -1"},
      {"output sum overflow",
       [&] {
         // INT64_MAX plus the extra output of 1 overflows the running output sum.
         return Spend({regular}, INT64_MAX, test, {{1, {}}});
       },
       60, &test, "output value overflow"},
      {"missing output",
       [&] {
         // The second coin was never added to the store, so input 1 names an outpoint the set
         // lacks.
         return Spend({regular, missing}, 1000, test);
       },
       60, &test, fmt::format("input 1 references non-existent UTXO {}:3", Hex(missing.op.TxID))},
      {"outpoint listed twice",
       [&] {
         Transaction tx = Spend({regular}, 150'000, test);
         // The output of 150,000 already exceeds the 100,000 input and the copied input is
         // unsigned, yet the expected error is the duplicate, so that check runs before the value
         // and script checks.
         tx.Inputs.push_back(tx.Inputs[0]);
         return tx;
       },
       60, &test, fmt::format("input 1 spends output {}:0 already spent by input 0", Hex(regular.op.TxID))},
      {"coinbase at 99 confirmations", [&] { return Spend({coinbase}, 1000, test); }, 109, &test,
       "input 0 spends immature coinbase output (height 10, current 109)"},
      {"coinbase at 100 confirmations", [&] { return Spend({coinbase}, 1000, test); }, 110, &test, ""},
      {"relative lock unmet", withSequence(2, 10), 59, &test,
       "input 0: BIP-68 relative timelock not satisfied: prevout confirmed at height 50, needs 10 confirmations, "
       "current height 59"},
      {"relative lock met", withSequence(2, 10), 60, &test, ""},
      {"time-based lock ignored", withSequence(2, 10 | 1u << 22), 59, &test, ""},
      {"lock disabled", withSequence(2, 10 | 1u << 31), 59, &test, ""},
      {"version 1 has no lock", withSequence(1, 10), 59, &test, ""},
      {"outputs above inputs", [&] { return Spend({regular}, 100'001, test); }, 60, &test,
       "input value 100000 less than output value 100001"},
      {"tampered after signing",
       [&] {
         Transaction tx = Spend({regular}, 90'000, test);
         // Changing the value after signing leaves the P2PKH signature over different data.
         tx.Outputs[0].Value = 80'000;
         return tx;
       },
       60, &test, "input 0 script failure: invalid signature"},
      {"signed for the other network", [&] { return Spend({witness}, 1000, main); }, 60, &test,
       "input 0 script failure: invalid P2WPKH signature"},
      {"mainnet without admin output", [&] { return Spend({regular}, 1000, main); }, 60, &main,
       fmt::format("transaction missing required admin fee output of 10 atoms to {}", main.AdminAddress)},
      {"mainnet admin output of 9",
       [&] {
         // An admin output of 9 is refused while 10 passes below, so the required amount is a
         // minimum of 10 to the exact admin script.
         return Spend({regular}, 1000, main, {{9, admin}});
       },
       60, &main, "transaction missing required admin fee output"},
      {"mainnet admin output of 10",
       [&] {
         return Spend({regular}, 1000, main, {{10, admin}});
       },
       60, &main, ""},
  };
  for (const Case& c : cases) {
    // The transaction is built fresh for each case so that mutations never leak between cases.
    Error err = ValidateTx(c.tx(), utxo, c.height, *c.params);
    if (c.want.empty())
      EXPECT_TRUE(err.ok()) << c.name << ": " << err.message();
    else
      EXPECT_EQ(err.message().substr(0, c.want.size()), c.want) << c.name << ": " << err.message();
  }
}

// A match needs the same script and a value at least the minimum: 9 is too small, {1,2} is another
// script, and an empty list never matches even with minimum 0.
TEST(HasOutputToScript, MatchesScriptAndMinimum) {
  const Bytes s{1, 2, 3};
  std::vector<TxOutput> outs{{9, s}, {100, {1, 2}}};
  EXPECT_FALSE(hasOutputToScript(outs, s, 10));
  outs.push_back({10, s});
  EXPECT_TRUE(hasOutputToScript(outs, s, 10));
  EXPECT_FALSE(hasOutputToScript({}, s, 0));
}

// ----------------------------------------------------------------- blocks

// A generated testnet chain of 101 blocks applied to a UTXO set, so that the
// next block spends the first coinbase.
class ValidateBlockTest : public ::testing::Test {
 protected:
  // Builds the chain once for all tests of the suite: genesis plus 101 blocks, each applied to the
  // shared set, so tip is at height 101.
  static void SetUpTestSuite() {
    gen = new ChainGen(TestNetParams(), {.seed = 11, .coinbaseOutputs = 40});
    store = new fixtures::TempStore();
    UTXOSet set(*store->db);
    tip = gen->Genesis();
    ASSERT_TRUE(set.Apply(tip).ok());
    for (Block& b : gen->Extend(tip.Header.Hash(), 101)) {
      ASSERT_TRUE(set.Apply(b).ok());
      tip = std::move(b);
    }
    // Both candidate blocks build on tip at height 102; the generator adds one coinbase to the
    // requested transactions, hence 6 and 25.
    next = gen->Next(tip.Header.Hash(), {.txs = 5});
    ASSERT_EQ(next.Txs.size(), 6u);
    big = gen->Next(tip.Header.Hash(), {.txs = 24});
    ASSERT_EQ(big.Txs.size(), 25u);
  }
  static void TearDownTestSuite() {
    delete gen;
    delete store;
  }

  Error Validate(const Block& b, const ChainParams& params) const {
    // Each call constructs its own UTXOSet view over the shared database.
    UTXOSet set(*store->db);
    return ValidateBlockAt(b, &tip.Header, set, params, kNow);
  }

  static inline ChainGen* gen;
  static inline fixtures::TempStore* store;
  static inline Block tip;
  static inline Block next;  // valid on tip, with five spending transactions
  static inline Block big;   // the same with 24, enough to check scripts on several threads
};

TEST_F(ValidateBlockTest, Rules) {
  const ChainParams params = TestNetParams();
  // Block 102 may claim the subsidy plus the fees of its five spends, each paying the generator's
  // fee of 1,000.
  const int64_t limit = CalcBlockSubsidy(102, params) + 5 * 1000;
  auto txid = [](const Block& b, size_t i) { return Hex(b.Txs[i]->TxID()); };
  // Replaces the coinbase outputs with the given values but keeps the last output, the witness
  // commitment, at the end.
  auto coinbaseWith = [](Block& b, std::vector<int64_t> values) {
    Transaction cb = *b.Txs[0];
    TxOutput commitment = cb.Outputs.back();
    cb.Outputs.clear();
    for (int64_t v : values) cb.Outputs.push_back({v, {0x51}});
    cb.Outputs.push_back(commitment);
    b.Txs[0] = Ref(std::move(cb));
  };

  using Want = std::function<std::string(const Block&)>;  // prefix of the error; empty: passes
  auto is = [](std::string text) -> Want { return [text](const Block&) { return text; }; };
  struct Case {
    const char* name;
    // Raw cases are only mined again, keeping the header fields and transactions they set as they
    // are; the others are sealed.
    std::function<void(Block&)> change;  // then sealed again, unless `raw`
    Want want;
    bool raw = false;
  };
  const std::vector<Case> cases = {
      {"valid", [](Block&) {}, is("")},
      {"bad header", [](Block& b) { b.Header.Height = 200; }, is("invalid block header: invalid block height")},
      {"no transactions", [](Block& b) { b.Txs.clear(); }, is("block has no transactions"), true},
      {"first not coinbase", [](Block& b) { b.Txs.erase(b.Txs.begin()); }, is("first transaction is not a coinbase")},
      {"second coinbase", [](Block& b) { b.Txs.push_back(b.Txs[0]); },
       is("transaction 6 is a coinbase but is not the first transaction")},
      {"merkle root", [](Block& b) { b.Header.MerkleRoot[3] ^= 1; }, is("merkle root mismatch: header has "), true},
      {"no witness commitment",
       [](Block& b) {
         Transaction cb = *b.Txs[0];
         cb.Outputs.pop_back();
         b.Txs[0] = Ref(std::move(cb));
         // The merkle root is recomputed by hand, so only the missing commitment is wrong.
         b.Header.MerkleRoot = primitives::CalcMerkleRoot(b.Txs);
       },
       is("coinbase missing required witness commitment output"), true},
      {"wrong witness commitment",
       [](Block& b) {
         Transaction cb = *b.Txs[0];
         cb.Outputs.back().ScriptPubKey.back() ^= 1;
         b.Txs[0] = Ref(std::move(cb));
         b.Header.MerkleRoot = primitives::CalcMerkleRoot(b.Txs);
       },
       is("witness commitment mismatch: got "), true},
      {"two transactions spend one output",
       [&](Block& b) {
         Transaction copy = *b.Txs[1];
         // Lowering an output makes the copy's txid differ from the original's, so the failure is
         // the shared input, reported for the copy at index 6.
         copy.Outputs[0].Value -= 1;
         b.Txs.push_back(Ref(std::move(copy)));
       },
       [&](const Block& b) { return fmt::format("transaction {} double-spends output within block", txid(b, 6)); }},
      {"spends an output of the same block",
       [](Block& b) {
         // Spends output 0 of transaction 1 in the same block; the message shows outputs created
         // inside the block are not available to later transactions.
         Transaction tx{
             .Version = 2, .Inputs = {{{b.Txs[1]->TxID(), 0}, {}, 0, {}}}, .Outputs = {{1, {0x51}}}, .LockTime = 0};
         b.Txs.push_back(Ref(std::move(tx)));
       },
       [&](const Block& b) {
         return fmt::format("invalid transaction {}: input 0 references non-existent UTXO {}:0", txid(b, 6),
                            txid(b, 1));
       }},
      {"coinbase at the limit",
       [&](Block& b) {
         // limit - 7 + 7 equals the limit exactly and passes; limit - 7 + 8 exceeds it by one, and
         // the message reports the total, limit + 1.
         coinbaseWith(b, {limit - 7, 7});
       },
       is("")},
      {"coinbase one above the limit",
       [&](Block& b) {
         coinbaseWith(b, {limit - 7, 8});
       },
       is(fmt::format("coinbase output {} exceeds maximum reward {} at height 102", limit + 1, limit))},
      {"negative coinbase output",
       [&](Block& b) {
         // The sum limit + 5 - 5 is within the limit, yet the negative output is refused on its
         // own.
         coinbaseWith(b, {limit + 5, -5});
       },
       is("coinbase output 1 has negative value -5")},
      {"coinbase sum overflows",
       [&](Block& b) {
         // Two INT64_MAX outputs overflow the sum before the reward comparison can run.
         coinbaseWith(b, {INT64_MAX, INT64_MAX, 2});
       },
       is("coinbase output value overflow")},
  };
  for (const Case& c : cases) {
    // Each case mutates a copy, so next stays valid for later cases and tests.
    Block b = next;
    c.change(b);
    if (!c.raw)
      ChainGen::Seal(b);
    else
      ChainGen::Mine(b.Header);
    Error err = Validate(b, params);
    const std::string want = c.want(b);
    if (want.empty())
      EXPECT_TRUE(err.ok()) << c.name << ": " << err.message();
    else
      EXPECT_EQ(err.message().substr(0, want.size()), want) << c.name << ": " << err.message();
  }
}

TEST_F(ValidateBlockTest, WeightLimitAndSpentOutputs) {
  ChainParams params = TestNetParams();
  // A maximum equal to the block's own weight passes, and one less fails below, so the weight
  // limit is inclusive.
  params.MaxBlockWeight = next.Weight();
  std::vector<spentUTXO> spent;
  UTXOSet set(*store->db);
  ASSERT_TRUE(ValidateBlockAt(next, &tip.Header, set, params, kNow, &spent).ok());
  size_t inputs = 0;
  // The spent list holds one entry per input of every non-coinbase transaction, in block order,
  // each with the UTXO as stored in the set.
  for (size_t t = 1; t < next.Txs.size(); ++t)
    for (const auto& in : next.Txs[t]->Inputs) {
      ASSERT_LT(inputs, spent.size());
      EXPECT_EQ(spent[inputs].outPoint, in.PreviousOutput);
      EXPECT_EQ(spent[inputs++].utxo, *set.Get(in.PreviousOutput));
    }
  EXPECT_EQ(spent.size(), inputs);

  params.MaxBlockWeight -= 1;
  EXPECT_EQ(Validate(next, params).message(),
            fmt::format("block weight {} exceeds maximum {}", next.Weight(), next.Weight() - 1));
}

// Scripts are checked on several threads (hence a suite that also runs
// under ThreadSanitizer), yet the failure reported is the first one in
// block order, whatever its kind. The caller's work beside the scripts
// runs only when every other rule has passed.
class ValidateBlockConcurrentTest : public ValidateBlockTest {};

TEST_F(ValidateBlockConcurrentTest, FirstFailureInBlockOrder) {
  // Lowering an output after signing breaks the signature of input 0 and raises that transaction's
  // fee by one.
  auto tamper = [](Block& b, size_t t) {
    Transaction tx = *b.Txs[t];
    tx.Outputs[0].Value -= 1;
    b.Txs[t] = Ref(std::move(tx));
  };
  auto scriptFailure = [](const Block& b, size_t t) {
    return fmt::format("invalid transaction {}: input 0 script failure: ", Hex(b.Txs[t]->TxID()));
  };
  struct Case {
    const char* name;
    std::function<void(Block&)> change;
    size_t tamperedTx;
    bool otherRulesPass;
  };
  const std::vector<Case> cases = {
      {"bad signature, then a missing output",
       [&](Block& b) {
         tamper(b, 2);
         Transaction tx = *b.Txs[20];
         // Index 77 names an output that does not exist, a non-script failure later in the block
         // than the bad signature of transaction 2.
         tx.Inputs[0].PreviousOutput.Index = 77;
         b.Txs[20] = Ref(std::move(tx));
       },
       2, false},
      {"bad signature, then an excess coinbase",
       [&](Block& b) {
         tamper(b, 22);
         Transaction cb = *b.Txs[0];
         // A second failure behind transaction 22: the coinbase exceeds the allowed reward by one.
         cb.Outputs[0].Value += 2;  // one more than the fee the tampered output frees
         b.Txs[0] = Ref(std::move(cb));
       },
       22, false},
      {"two bad signatures", [&](Block& b) { tamper(b, 24), tamper(b, 9); }, 9, true},
  };
  for (const Case& c : cases) {
    Block b = big;
    c.change(b);
    ChainGen::Seal(b);
    const std::string want = scriptFailure(b, c.tamperedTx);
    UTXOSet set(*store->db);
    int prepared = 0;
    // The callback counts how many times the caller's preparation work is invoked.
    Error err = ValidateBlockAt(b, &tip.Header, set, TestNetParams(), kNow, nullptr, [&] { ++prepared; });
    EXPECT_EQ(err.message().substr(0, want.size()), want) << c.name;
    EXPECT_EQ(prepared, c.otherRulesPass ? 1 : 0) << c.name;
  }
  UTXOSet set(*store->db);
  std::vector<spentUTXO> spent;
  size_t spentWhenPrepared = 0;
  // The callback records how many spent entries exist when it runs; the checks below show the list
  // is already complete by then.
  EXPECT_TRUE(ValidateBlockAt(big, &tip.Header, set, TestNetParams(), kNow, &spent, [&] {
                spentWhenPrepared = spent.size();
              }).ok());
  EXPECT_EQ(spentWhenPrepared, spent.size());
  EXPECT_GT(spent.size(), 0u);
}

// Blocks checked at the same time on several threads: one holds the shared
// helper threads, the others start their own, and each gets its own result.
TEST_F(ValidateBlockConcurrentTest, SimultaneousBlocksEachGetTheirResult) {
  Block bad = big;
  Transaction tx = *bad.Txs[5];
  tx.Outputs[0].Value -= 1;
  bad.Txs[5] = Ref(std::move(tx));
  ChainGen::Seal(bad);
  const std::string want = fmt::format("invalid transaction {}: input 0 script failure: ", Hex(bad.Txs[5]->TxID()));
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  // Odd-numbered threads validate the bad block and even ones the good block, five rounds each,
  // counting wrong results atomically.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      UTXOSet set(*store->db);
      for (int round = 0; round < 5; ++round) {
        Error err = ValidateBlockAt(t % 2 ? bad : big, &tip.Header, set, TestNetParams(), kNow, nullptr, nullptr);
        // For the bad block only the message prefix must match, because the script error text goes
        // on after it.
        if (t % 2 ? err.message().substr(0, want.size()) != want : !err.ok()) ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A transaction listing one outpoint twice is refused inside a block by the
// block's own test, naming the transaction.
TEST_F(ValidateBlockTest, OutpointTwiceInOneTransaction) {
  Block b = next;
  Transaction tx = *b.Txs[1];
  // Listing the input twice in one transaction leaves its signatures and fee as they were only if
  // the block check runs first; the message names transaction 1 itself.
  tx.Inputs.push_back(tx.Inputs[0]);
  b.Txs[1] = Ref(std::move(tx));
  ChainGen::Seal(b);
  EXPECT_EQ(Validate(b, TestNetParams()).message(),
            fmt::format("transaction {} double-spends output within block", Hex(b.Txs[1]->TxID())));
}

// The reward halves at 210,000: a coinbase-only block may claim exactly the
// subsidy; a fee of 1,000 atoms raises the limit by as much.
TEST_F(ValidateBlockTest, RewardAtFirstHalving) {
  const ChainParams params = TestNetParams();
  BlockHeader prev;
  prev.Height = 209'999;
  prev.Timestamp = kNow - 100;
  prev.Bits = params.PowLimitBits;
  // A mined parent at 209,999 lets the test block sit at height 210,000 without a real chain that
  // long.
  ChainGen::Mine(prev);

  auto block = [&](int64_t claim, bool withFee) {
    Block b = next;
    b.Header.PreviousHash = prev.Hash();
    b.Header.Height = 210'000;
    b.Header.Timestamp = kNow;
    // Keeps only the coinbase, or the coinbase and the first spend, whose fee then raises the
    // limit.
    b.Txs.resize(withFee ? 2 : 1);
    Transaction cb = *b.Txs[0];
    // The coinbase pays the claim to one output and keeps its original last output, the
    // commitment.
    cb.Outputs = {{claim, {0x51}}, cb.Outputs.back()};
    b.Txs[0] = Ref(std::move(cb));
    ChainGen::Seal(b);
    UTXOSet set(*store->db);
    return ValidateBlockAt(b, &prev, set, params, kNow);
  };
  const int64_t fee = 1000;  // the generator's fee of the spending transaction
  EXPECT_TRUE(block(2'500'000'000, false).ok());
  EXPECT_EQ(block(2'500'000'001, false).message(),
            "coinbase output 2500000001 exceeds maximum reward 2500000000 at height 210000");
  // With the fee the limit becomes 2,500,000,000 + 1,000 = 2,500,001,000; one atom more is
  // refused.
  EXPECT_TRUE(block(2'500'000'000 + fee, true).ok());
  EXPECT_EQ(block(2'500'000'001 + fee, true).message(),
            "coinbase output 2500001001 exceeds maximum reward 2500001000 at height 210000");
}

// On mainnet the coinbase of every block above 0 pays the admin fee.
TEST_F(ValidateBlockTest, CoinbaseAdminFee) {
  const ChainParams main = MainNetParams();
  auto block = [&](std::vector<TxOutput> outs) {
    Block b = next;
    // A coinbase-only block, so the outputs set here are the whole reward claim apart from the
    // commitment.
    b.Txs.resize(1);
    Transaction cb = *b.Txs[0];
    outs.push_back(cb.Outputs.back());
    cb.Outputs = outs;
    b.Txs[0] = Ref(std::move(cb));
    ChainGen::Seal(b);
    return Validate(b, main);
  };
  // Without an output to the admin script the block is refused; adding 10 atoms to it makes the
  // same block pass.
  EXPECT_EQ(block({{1000, {0x51}}}).message(),
            fmt::format("coinbase missing required admin fee output of 10 atoms to {}", main.AdminAddress));
  EXPECT_TRUE(block({{1000, {0x51}}, {10, main.AdminScript()}}).ok());
}

}  // namespace
}  // namespace qvan::chain
