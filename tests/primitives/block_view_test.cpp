#include "primitives/block_view.h"

#include <gtest/gtest.h>

#include "crypto/hash.h"
#include "primitives/block.h"

namespace qvan::primitives {
namespace {

// Transactions of every shape the reader tells apart: witness or not, a
// coinbase, no inputs or outputs, a script and an output count past the
// one-byte length.
std::vector<TransactionRef> Shapes() {
  std::vector<TransactionRef> txs;
  auto coinbase = std::make_shared<Transaction>();
  coinbase->Version = 1;
  coinbase->Inputs.push_back({{Hash{}, 0xffffffff}, {0x03, 0x01, 0x02, 0x03}, 0xffffffff, {Bytes(32, 0)}});
  coinbase->Outputs.push_back({5000000000, Bytes(25, 0x76)});
  txs.push_back(coinbase);
  auto spend = std::make_shared<Transaction>();
  spend->Version = 2;
  spend->LockTime = 77;
  spend->Inputs.push_back({{Hash{1, 2, 3}, 1}, {}, 0xfffffffd, {Bytes(72, 0x30), Bytes(33, 0x02)}});
  spend->Inputs.push_back({{Hash{4}, 0}, Bytes(300, 0x3e), 5, {}});
  for (int i = 0; i < 260; ++i) spend->Outputs.push_back({i, Bytes(static_cast<size_t>(i % 40), 0x51)});
  txs.push_back(spend);
  txs.push_back(std::make_shared<Transaction>());
  return txs;
}

// Fields, ids and sizes of the view against the decoded transaction.
void ExpectSame(const TxView& v, const Transaction& tx) {
  EXPECT_EQ(v.Version, tx.Version);
  EXPECT_EQ(v.LockTime, tx.LockTime);
  ASSERT_EQ(v.Inputs.size(), tx.Inputs.size());
  for (size_t i = 0; i < tx.Inputs.size(); ++i) {
    EXPECT_EQ(v.Inputs[i].PreviousOutput, tx.Inputs[i].PreviousOutput);
    EXPECT_EQ(Bytes(v.Inputs[i].ScriptSig.begin(), v.Inputs[i].ScriptSig.end()), tx.Inputs[i].ScriptSig);
    EXPECT_EQ(v.Inputs[i].Sequence, tx.Inputs[i].Sequence);
  }
  ASSERT_EQ(v.Outputs.size(), tx.Outputs.size());
  for (size_t i = 0; i < tx.Outputs.size(); ++i) {
    EXPECT_EQ(v.Outputs[i].Value, tx.Outputs[i].Value);
    EXPECT_EQ(Bytes(v.Outputs[i].ScriptPubKey.begin(), v.Outputs[i].ScriptPubKey.end()), tx.Outputs[i].ScriptPubKey);
  }
  EXPECT_EQ(v.IsCoinbase(), tx.IsCoinbase());
  EXPECT_EQ(v.TxID(), tx.TxID());
  EXPECT_EQ(v.TotalSize(), tx.TotalSize());
}

TEST(BlockView, MatchesTheDecodedBlock) {
  BlockHeader header;
  header.Height = 9;
  header.Nonce = 3;
  const std::vector<TransactionRef> txs = Shapes();
  Bytes data = SerializeTransactions(txs);
  data.push_back(0xee);  // bytes after the list are not looked at
  auto view = ReadBlockView(header, data);
  ASSERT_TRUE(view.ok()) << view.error().message();
  EXPECT_EQ(view->Header, header);
  ASSERT_EQ(view->Txs().size(), txs.size());
  for (size_t i = 0; i < txs.size(); ++i) {
    SCOPED_TRACE(i);
    ExpectSame(view->Txs()[i], *txs[i]);
    EXPECT_EQ(Bytes(view->Txs()[i].Encoding.begin(), view->Txs()[i].Encoding.end()), txs[i]->Serialize());
  }
  EXPECT_EQ(view->TotalSize(), (Block{header, txs}.TotalSize()));

  // A move keeps the views valid: they point into buffers that move along.
  BlockView moved = std::move(*view);
  ExpectSame(moved.Txs()[1], *txs[1]);

  auto empty = ReadBlockView(header, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->Txs().empty());
  EXPECT_EQ(empty->TotalSize(), (Block{header, {}}.TotalSize()));
}

// Counts and lengths in longer forms than needed decode to the same
// transaction; its id and size are those of its shortest encoding.
TEST(BlockView, LongerCountForms) {
  const Transaction tx = *Shapes()[0];
  const Bytes enc = tx.Serialize();
  // The input count (offset 6, one byte) as 0xfd plus two bytes, and the
  // list's count as 0xfe plus four.
  Bytes wide(enc.begin(), enc.begin() + 6);
  wide.insert(wide.end(), {0xfd, enc[6], 0x00});
  wide.insert(wide.end(), enc.begin() + 7, enc.end());
  Bytes data{0xfe, 0x01, 0x00, 0x00, 0x00};
  data.insert(data.end(), wide.begin(), wide.end());

  auto decoded = DeserializeTransactions(data);
  ASSERT_TRUE(decoded.ok());
  ASSERT_EQ(*(*decoded)[0], tx);
  auto view = ReadBlockView({}, data);
  ASSERT_TRUE(view.ok());
  ExpectSame(view->Txs()[0], tx);
  EXPECT_EQ(view->Txs()[0].Encoding.size(), enc.size() + 2);
  EXPECT_EQ(view->TotalSize(), (Block{{}, *decoded}.TotalSize()));
}

// Every cut and every one-byte change of a list: the view reads it exactly
// when the decoder does, with the same error, and the same ids.
TEST(BlockView, SameVerdictAsTheDecoder) {
  std::vector<TransactionRef> txs = Shapes();
  txs[1] = std::make_shared<Transaction>(Transaction{2, {txs[1]->Inputs[0]}, {{7, {0x51}}}, 0});
  const Bytes data = SerializeTransactions(txs);
  auto check = [](const Bytes& in) {
    auto d = DeserializeTransactions(in);
    auto v = ReadBlockView({}, in);
    ASSERT_EQ(v.ok(), d.ok());
    if (!d.ok()) {
      EXPECT_EQ(v.error().message(), d.error().message());
      return;
    }
    ASSERT_EQ(v->Txs().size(), d->size());
    for (size_t i = 0; i < d->size(); ++i) ExpectSame(v->Txs()[i], *(*d)[i]);
  };
  for (size_t len = 0; len <= data.size(); ++len) {
    SCOPED_TRACE("cut at " + std::to_string(len));
    check(Bytes(data.begin(), data.begin() + static_cast<long>(len)));
  }
  for (size_t at = 0; at < data.size(); ++at) {
    for (uint8_t b : {0x00, 0x01, 0xfd, 0xff}) {
      SCOPED_TRACE("byte " + std::to_string(at) + " set to " + std::to_string(b));
      Bytes changed = data;
      changed[at] = b;
      check(changed);
    }
  }
}

}  // namespace
}  // namespace qvan::primitives
