/*
 * Drives ProcessBlock on a generated testnet chain. A connected block becomes the tip, with its
 * hash-by-height, transaction and chain-work indexes, and a restart keeps them. Each refusal
 * returns its own message and leaves the chain snapshot unchanged. A block cannot spend its own
 * outputs. NewBlockchain refuses a store whose UTXO marker does not name the tip. Blocks come from
 * the fixture generator gen and go to bc, and the committed store is checked for consistency after
 * each change.
 */
#include <gtest/gtest.h>

#include "consensus/pow.h"
#include "consensus_fixtures.h"

namespace qvan::chain {
namespace {

using namespace fixtures;
using primitives::Transaction;
using util::Hex;

class ProcessBlockTest : public GenChainTest {};

TEST_F(ProcessBlockTest, ConnectedBlockIsTipWithItsIndexes) {
  Grow(101, {.txs = 0});
  const Block b = Grow(1, {.txs = 4}).back();
  // Four spending transactions plus the coinbase.
  ASSERT_EQ(b.Txs.size(), 5u);
  EXPECT_EQ(bc->BestHeight(), 102u);
  EXPECT_EQ(bc->BestHash(), b.Header.Hash());
  EXPECT_EQ(*bc->GetBlockHashAtHeight(102), b.Header.Hash());
  for (const auto& tx : b.Txs) {
    auto found = bc->GetTransactionWithBlockHash(tx->TxID());
    ASSERT_TRUE(found.ok()) << found.error().message();
    EXPECT_EQ(found->BlockHash, b.Header.Hash());
  }
  // Heights 0 to 102 are 103 blocks.
  EXPECT_EQ(bc->ChainWork(b.Header.Hash()), 2 * 103);  // testnet's easiest target is worth 2 per block
  EXPECT_EQ(ExpectConsistentStore(CommittedStore()), 102u);

  Restart();
  EXPECT_EQ(bc->BestHash(), b.Header.Hash());
  EXPECT_EQ(bc->BestHeight(), 102u);
  Grow(1, {.txs = 2});  // the header index came back with the store
}

TEST_F(ProcessBlockTest, Refusals) {
  const auto chain = Grow(12, {.txs = 0});
  const Block& tip = chain.back();
  const ChainSnapshot before = Snapshot();
  const std::string tipHex = Hex(tip.Header.Hash());

  // The median of the last eleven timestamps (heights 2 to 12).
  const int64_t mtp = chain[6].Header.Timestamp;
  // Builds a normal child of the tip, applies one change and reseals it, so that the refusal comes
  // from the changed field and not from a stale merkle root.
  auto onTip = [&](auto change) {
    Block b = gen.Next(tip.Header.Hash(), {.txs = 0});
    change(b);
    ChainGen::Seal(b);
    return b;
  };
  // A genesis with another nonce is a different height-0 block with the zero parent hash, so it is
  // not a duplicate but does not extend the tip.
  Block otherGenesis = gen.Genesis();
  otherGenesis.Header.Nonce += 1;
  // Flipping the first byte of the parent hash gives a parent the chain does not know.
  Block orphan = onTip([](Block& b) { b.Header.PreviousHash[0] ^= 0xff; });

  struct Case {
    const char* name;
    Block block;
    std::string want;
  };
  // With tip 12 the next height is 13, so the tip+2 case carries height 14 and the bits case names
  // height 13.
  const std::vector<Case> cases = {
      {"same block again", tip, "block " + tipHex + " already exists"},
      {"genesis again", gen.Genesis(), "block " + Hex(gen.Genesis().Header.Hash()) + " already exists"},
      {"another height-0 block", otherGenesis,
       fmt::format("block does not extend current tip (parent={} tip={})", Hex(Hash{}), tipHex)},
      {"unknown parent", orphan,
       fmt::format("block does not extend current tip (parent={} tip={})", Hex(orphan.Header.PreviousHash), tipHex)},
      {"height tip+2", onTip([](Block& b) { b.Header.Height += 1; }), "block height 14 is not tip+1 (tip=12)"},
      {"timestamp at the median time past", onTip([&](Block& b) { b.Header.Timestamp = mtp; }),
       fmt::format("block timestamp {0} not greater than median-time-past {0}", mtp)},
      // One second later passes that step and meets the header's own rule.
      {"timestamp a second after it", onTip([&](Block& b) { b.Header.Timestamp = mtp + 1; }),
       fmt::format("block validation failed: invalid block header: block timestamp {} is not greater than "
                   "previous block timestamp {}",
                   mtp + 1, tip.Header.Timestamp)},
      {"wrong bits", onTip([](Block& b) { b.Header.Bits = 0x207ffffe; }),
       "block bits 207ffffe does not match expected 207fffff at height 13"},
      {"bad coinbase", onTip([](Block& b) {
         // One atom more on the coinbase output than the generator put there.
         Transaction cb = *b.Txs[0];
         cb.Outputs[0].Value += 1;
         b.Txs[0] = std::make_shared<const Transaction>(std::move(cb));
       }),
       "block validation failed: coinbase output "},
  };
  // Messages are compared by prefix, because some end in details these cases do not pin.
  for (const Case& c : cases) {
    Error err = bc->ProcessBlock(c.block);
    EXPECT_EQ(err.message().substr(0, c.want.size()), c.want) << c.name << ": " << err.message();
    EXPECT_TRUE(Snapshot() == before) << c.name << " changed the chain";
  }
}

// Outputs of a block cannot be spent inside it.
TEST_F(ProcessBlockTest, SpendInsideTheSameBlock) {
  Grow(101, {.txs = 0});
  Block b = gen.Next(Tip(), {.txs = 1});
  // The child spends output 0 of the block's first non-coinbase transaction, with an empty
  // scriptSig and witness.
  Transaction child{
      .Version = 2, .Inputs = {{{b.Txs[1]->TxID(), 0}, {}, 0xffffffff, {}}}, .Outputs = {{1, {0x51}}}, .LockTime = 0};
  const Hash childId = child.TxID();
  b.Txs.push_back(std::make_shared<const Transaction>(std::move(child)));
  // Resealed after the push, so the merkle root covers the added transaction and the refusal comes
  // from the spend itself.
  ChainGen::Seal(b);
  EXPECT_EQ(bc->ProcessBlock(b).message(),
            fmt::format("block validation failed: invalid transaction {}: input 0 references non-existent UTXO {}:0",
                        Hex(childId), Hex(b.Txs[1]->TxID())));
}

// Start-up refuses a store whose UTXO set belongs to no known block.
TEST_F(ProcessBlockTest, StartupChecksUTXOState) {
  const auto chain = Grow(3, {.txs = 0});
  const Hash tip = chain.back().Header.Hash(), older = H256(0x55);
  // Writing a hash of no known block under kUTXOTipKey makes the UTXO marker disagree with the
  // tip.
  ASSERT_TRUE(CommittedStore().Put(storage::Key(kUTXOTipKey), older).ok());
  // The running chain is dropped before the same committed store is opened again.
  bc.reset();
  auto r = NewBlockchain(params, CommittedStore());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            fmt::format("utxo set state: utxo set is at block {} but the tip is {}", Hex(older), Hex(tip)));

  // With no marker at all, start-up fails with a second message.
  ASSERT_TRUE(CommittedStore().Delete(storage::Key(kUTXOTipKey)).ok());
  r = NewBlockchain(params, CommittedStore());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "utxo set state: no utxo state marker for tip " + Hex(tip));
}

}  // namespace
}  // namespace qvan::chain
