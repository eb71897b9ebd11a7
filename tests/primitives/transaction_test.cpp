/*
 * Tests the transaction, witness, varint, block header and block encodings: round trips, sizes and
 * weights, identifiers, the error kind reported for malformed input, and a bound on what decoding
 * allocates. SampleTx is the shared fixture, one input and two outputs with an optional two-item
 * witness. The helpers below it build unusual encodings, either by serializing transactions of
 * chosen shapes or by editing bytes at known offsets of a serialized sample. The allocation test
 * wraps each decode in an AllocCounter and compares the bytes requested with a limit that grows
 * with the input size.
 */
#include "primitives/transaction.h"

#include <gtest/gtest.h>

#include "crypto/hash.h"
#include "primitives/alloc_counter.h"
#include "primitives/block.h"
#include "testutil/testutil.h"

namespace qvan::primitives {
namespace {

Transaction SampleTx(bool with_witness) {
  Transaction tx;
  tx.Version = 2;
  TxInput in;
  in.PreviousOutput.TxID.fill(0x11);
  in.PreviousOutput.Index = 3;
  in.ScriptSig = {0x51, 0x52};
  in.Sequence = 0xfffffffe;
  if (with_witness) in.Witness = {Bytes(72, 0x30), Bytes(33, 0x02)};
  tx.Inputs.push_back(in);
  tx.Outputs.push_back(TxOutput{5000000000LL, Bytes(25, 0x76)});
  // A negative value and an empty script, which the round trip test has to carry through
  // unchanged.
  tx.Outputs.push_back(TxOutput{-1, Bytes{}});
  tx.LockTime = 99;
  return tx;
}

TEST(Transaction, EncodingsAndIdentifiers) {
  Transaction tx = SampleTx(false);
  tx.Outputs.pop_back();
  Bytes full = tx.Serialize();
  Bytes base = tx.SerializeBase();
  // Marker, flag and one empty witness count.
  EXPECT_EQ(full.size(), base.size() + 3);
  // After the 4-byte version come the marker 0x00 and the flag 0x01.
  EXPECT_EQ(full[4], 0x00);
  EXPECT_EQ(full[5], 0x01);
  // Base bytes count four times and the three witness-only bytes once.
  EXPECT_EQ(tx.Weight(), 4 * static_cast<int64_t>(tx.BaseSize()) + 3);
  EXPECT_EQ(tx.BaseSize(), base.size());
  EXPECT_EQ(tx.TotalSize(), full.size());
  EXPECT_EQ(tx.TxID(), crypto::Hash256(base));
  EXPECT_EQ(tx.WTxID(), crypto::Hash256(full));
}

TEST(Transaction, RoundTripWithExtraBytes) {
  for (bool w : {false, true}) {
    Transaction tx = SampleTx(w);
    Bytes enc = tx.Serialize();
    size_t len = enc.size();
    enc.push_back(0xee);
    enc.push_back(0xff);
    auto d = DeserializeTx(enc);
    ASSERT_TRUE(d.ok()) << d.error().message();
    // `consumed` stops before the two trailing bytes, which the decoder leaves unread.
    EXPECT_EQ(d->consumed, len);
    EXPECT_EQ(d->tx, tx);
    EXPECT_EQ(d->tx.Serialize(), tx.Serialize());
  }
}

TEST(Transaction, CoinbaseDetection) {
  Transaction cb;
  cb.Inputs.resize(1);
  // A single input with a zero previous id and index 0xffffffff makes a coinbase, whose WTxID is
  // then the zero hash.
  cb.Inputs[0].PreviousOutput.Index = 0xffffffff;
  EXPECT_TRUE(cb.IsCoinbase());
  EXPECT_EQ(cb.WTxID(), Hash{});
  EXPECT_EQ(cb.TxID(), crypto::Hash256(cb.SerializeBase()));

  Transaction not_zero = cb;
  not_zero.Inputs[0].PreviousOutput.TxID[31] = 1;
  EXPECT_FALSE(not_zero.IsCoinbase());

  Transaction second = SampleTx(false);
  // A second input, or no input at all, rules out a coinbase.
  second.Inputs.push_back(cb.Inputs[0]);
  EXPECT_FALSE(second.IsCoinbase());
  EXPECT_FALSE(Transaction{}.IsCoinbase());
}

TEST(Transaction, DecodeErrors) {
  Bytes good = SampleTx(true).Serialize();
  Bytes bad_flag = good;
  // A flag other than 0x01 is reported as a varint error, as is the base form, whose input count
  // sits where the marker is expected.
  bad_flag[5] = 0x00;
  Bytes no_marker = SampleTx(true).SerializeBase();  // would decode in the base form

  // 50 bytes announcing 0xFFFFFFFF inputs.
  Bytes hostile{1, 0, 0, 0, 0x00, 0x01, 0xfe, 0xff, 0xff, 0xff, 0xff};
  // The padding keeps the input short of the announced inputs, so the decoder must fail with
  // errTooShort.
  hostile.resize(50, 0);
  // A witness item count far beyond what remains.
  Transaction wt = SampleTx(false);
  Bytes wit = wt.Serialize();
  // The last 4 bytes are the lock time and the byte before them is the single input's witness
  // count, 0 here; it becomes 0xfd ff ff, announcing 65535 items.
  size_t witness_pos = wit.size() - 4 - 1;
  wit[witness_pos] = 0xfd;
  wit.insert(wit.begin() + static_cast<long>(witness_pos) + 1, {0xff, 0xff});

  struct Case {
    const char* name;
    Bytes in;
    // Compared with Error::Is, so the kind of error counts, not only that decoding failed.
    const Error* want;
  } cases[] = {
      {"empty", {}, &errTooShort},
      {"three bytes", {1, 0, 0}, &errTooShort},
      {"no flag", {1, 0, 0, 0, 0x00}, &errTooShort},
      {"bad flag", bad_flag, &errInvalidVarInt},
      {"base form", no_marker, &errInvalidVarInt},
      {"huge input count", hostile, &errTooShort},
      {"huge witness count", wit, &errTooShort},
      {"truncated count varint", {1, 0, 0, 0, 0x00, 0x01, 0xfd, 0x01}, &errInvalidVarInt},
      {"truncated lock time", Bytes(good.begin(), good.end() - 1), &errTooShort},
  };
  for (const auto& c : cases) {
    auto d = DeserializeTx(c.in);
    ASSERT_FALSE(d.ok()) << c.name;
    EXPECT_TRUE(d.error().Is(*c.want)) << c.name << ": " << d.error().message();
  }
  EXPECT_EQ(errTooShort.message(), "data too short for deserialization");
  EXPECT_EQ(errInvalidVarInt.message(), "invalid varint encoding");
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A transaction of `n_items` empty witness items in one input.
Bytes EmptyItemsTx(size_t n_items) {
  Transaction tx = SampleTx(false);
  tx.Inputs[0].Witness.reserve(n_items, 0);
  for (size_t i = 0; i < n_items; ++i) tx.Inputs[0].Witness.push_back({});
  // Each empty item encodes as a single zero length byte, so the encoding grows by about one byte
  // per item.
  return tx.Serialize();
}

// A transaction of `n_in` inputs and `n_out` outputs, every script and
// witness empty.
Bytes BareTx(size_t n_in, size_t n_out) {
  Transaction tx;
  tx.Inputs.resize(n_in);
  tx.Outputs.resize(n_out);
  return tx.Serialize();
}

// A transaction list of `n` transactions without inputs or outputs, the
// smallest a transaction can be (12 bytes).
Bytes BareTxList(size_t n) {
  // The count varint is followed by `n` copies of the same 12-byte transaction.
  Bytes out = EncodeVarIntPub(n);
  const Bytes tx = BareTx(0, 0);
  for (size_t i = 0; i < n; ++i) out.insert(out.end(), tx.begin(), tx.end());
  return out;
}

// Decodes ask the allocator for at most kDecodeAllocPerByte bytes per input
// byte, whether they succeed or not; hostile counts cost nothing.
TEST(Transaction, DecodeAllocationBound) {
  static_assert(kDecodeAllocPerByte <= 8);
  // About 4 MiB of input, nearly all of it one-byte empty items.
  const Bytes fourMiB = EmptyItemsTx(4 * 1024 * 1024 - 80);
  Bytes truncated = fourMiB;
  truncated.resize(truncated.size() / 2);  // the item count claims twice what remains
  Bytes manyInputs = SampleTx(true).Serialize();
  // Offset 6 holds the input count, after the version, marker and flag; 0xfd 00 40 reads as 0x4000
  // in little-endian order.
  manyInputs[6] = 0xfd;  // 0x4000 inputs announced where one is encoded
  manyInputs.insert(manyInputs.begin() + 7, {0x00, 0x40});
  // 0xfe then 00 00 01 00 in little-endian order, which is 0x00010000 = 65536 transactions.
  Bytes list{0xfe, 0x00, 0x00, 0x01, 0x00};  // 65536 transactions announced
  for (int i = 0; i < 20; ++i) list = Cat({list, SampleTx(true).Serialize()});
  // 50000 times 12 bytes behind a 3-byte count, since 50000 fits the 0xfd form.
  Bytes bareList = BareTxList(50000);
  Bytes bareListCut = bareList;
  bareListCut.resize(bareListCut.size() - 1);

  struct Case {
    const char* name;
    Bytes in;
    bool list, ok;
  } cases[] = {
      {"4 MiB of empty witness items", fourMiB, false, true},
      {"the same, cut in half", truncated, false, false},
      {"announced inputs beyond the input", manyInputs, false, false},
      {"announced transactions beyond the input", list, true, false},
      {"a list of one 4 MiB transaction", Cat({{0x01}, fourMiB}), true, true},
      {"a sample transaction", SampleTx(true).Serialize(), false, true},
      {"inputs with empty scripts and witnesses", BareTx(50000, 1), false, true},
      {"outputs with empty scripts", BareTx(1, 200000), false, true},
      {"a list of transactions without inputs or outputs", bareList, true, true},
      {"the same, its last byte cut", bareListCut, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::AllocCounter counter;
    const bool ok = c.list ? DeserializeTransactions(c.in).ok() : DeserializeTx(c.in).ok();
    EXPECT_EQ(ok, c.ok);
    // The same bound holds for decodes that fail, so a large announced count cannot buy memory the
    // input does not pay for.
    EXPECT_LE(counter.bytes(), kDecodeAllocPerByte * c.in.size() + kDecodeAllocBase);
  }

  // Each empty witness item costs its 4-byte end offset, reserved once.
  testutil::AllocCounter counter;
  auto d = DeserializeTx(fourMiB);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->consumed, fourMiB.size());
  EXPECT_EQ(d->tx.Inputs[0].Witness.size(), 4u * 1024 * 1024 - 80);
  // About 4.2 million items at 4 bytes each stays within four times the input size, one byte per
  // item.
  EXPECT_LE(counter.bytes(), 4 * fourMiB.size() + kDecodeAllocBase);
}

TEST(Witness, FlatStack) {
  Witness w{Bytes{1, 2, 3}, Bytes{}, Bytes(300, 0x44)};
  ASSERT_EQ(w.size(), 3u);
  // The lengths add up: 3 + 0 + 300 bytes.
  EXPECT_EQ(w.ItemBytes(), 303u);
  EXPECT_EQ(Bytes(w[0].begin(), w[0].end()), (Bytes{1, 2, 3}));
  EXPECT_TRUE(w[1].empty());
  EXPECT_EQ(w.back().size(), 300u);
  // Items are borrowed from one buffer, back to back.
  EXPECT_EQ(w[2].data(), w[0].data() + 3);

  std::vector<Bytes> seen;
  for (ByteSpan item : w) seen.emplace_back(item.begin(), item.end());
  EXPECT_EQ(seen, w.ToVector());
  // Building a Witness from the items read back gives an equal witness.
  EXPECT_EQ(Witness(seen), w);

  WitnessSpan firstTwo = w.first(2);
  ASSERT_EQ(firstTwo.size(), 2u);
  // The span views the same buffer: its last item is w[1] itself, not a copy.
  EXPECT_EQ(firstTwo.back().data(), w[1].data());
  EXPECT_EQ(std::distance(firstTwo.begin(), firstTwo.end()), 2);

  Witness edited = w;
  edited.Replace(1, Bytes{9});
  EXPECT_EQ(edited.ToVector(), (std::vector<Bytes>{{1, 2, 3}, {9}, Bytes(300, 0x44)}));
  EXPECT_NE(edited, w);
  edited.pop_back();
  edited.push_back(Bytes{7, 7});
  EXPECT_EQ(edited.ToVector(), (std::vector<Bytes>{{1, 2, 3}, {9}, {7, 7}}));
  edited.clear();
  EXPECT_TRUE(edited.empty());
  EXPECT_EQ(edited.ItemBytes(), 0u);
  EXPECT_EQ(edited, Witness{});

  // Item boundaries count, not only the bytes: {1 2} differs from {1} {2}.
  EXPECT_NE((Witness{Bytes{1, 2}}), (Witness{Bytes{1}, Bytes{2}}));
  // A witness with one empty item differs from a witness with none.
  EXPECT_NE((Witness{Bytes{}}), Witness{});
}

TEST(Witness, EncodingOfItems) {
  // Lengths that take 1, 3 and 5 bytes, and an empty item.
  Transaction tx = SampleTx(false);
  // A 252-byte length fits one byte, 253 takes 0xfd plus two bytes, and 65536 takes 0xfe plus
  // four.
  tx.Inputs[0].Witness = {Bytes(252, 1), Bytes(253, 2), Bytes{}, Bytes(65536, 3)};
  tx.Inputs.push_back(tx.Inputs[0]);
  tx.Inputs[1].Witness.clear();
  Bytes enc = tx.Serialize();
  EXPECT_EQ(enc.size(), tx.TotalSize());
  // 2 for marker and flag, 1 for the first input's item count, each item's length and data
  // including the empty item's single byte, and 1 for the second input's zero count.
  EXPECT_EQ(tx.TotalSize(), tx.BaseSize() + 2 + 1 + (1 + 252) + (3 + 253) + 1 + (5 + 65536) + 1);
  auto d = DeserializeTx(enc);
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d->tx, tx);
  EXPECT_EQ(d->tx.Inputs[0].Witness.ToVector(), tx.Inputs[0].Witness.ToVector());
  EXPECT_TRUE(d->tx.Inputs[1].Witness.empty());

  // An item length that runs past the end is refused in either pass.
  Bytes cut(enc.begin(), enc.end() - 5 - 65536 / 2);
  auto bad = DeserializeTx(cut);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Is(errTooShort));
}

TEST(Transaction, TransactionListEncoding) {
  auto empty = DeserializeTransactions({});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  std::vector<TransactionRef> txs{std::make_shared<Transaction>(SampleTx(true)),
                                  std::make_shared<Transaction>(SampleTx(false))};
  Bytes enc = SerializeTransactions(txs);
  enc.push_back(0x42);  // ignored
  auto back = DeserializeTransactions(enc);
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ(*(*back)[0], *txs[0]);
  EXPECT_EQ(*(*back)[1], *txs[1]);

  // 0xff plus eight 0xff bytes announces 2^64 - 1 transactions, refused as too short instead of
  // being allocated.
  auto hostile = DeserializeTransactions(Bytes{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 1, 2});
  ASSERT_FALSE(hostile.ok());
  EXPECT_TRUE(hostile.error().Is(errTooShort));
}

TEST(VarInt, WidthsAndLenientDecoding) {
  struct Case {
    uint64_t v;
    size_t size;
  } cases[] = {{0, 1}, {252, 1}, {253, 3}, {65535, 3}, {65536, 5}, {4294967295ULL, 5}, {4294967296ULL, 9}};
  for (const auto& c : cases) {
    Bytes enc = EncodeVarIntPub(c.v);
    EXPECT_EQ(enc.size(), c.size) << c.v;
    auto d = DecodeVarInt(enc);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->value, c.v);
    EXPECT_EQ(d->size, c.size);
  }
  // A value that fits one byte is still accepted in the longer 0xfd form.
  auto lenient = DecodeVarInt(Bytes{0xfd, 0x01, 0x00});
  ASSERT_TRUE(lenient.ok());
  EXPECT_EQ(lenient->value, 1u);
  EXPECT_EQ(lenient->size, 3u);
  // Empty input, and each long form missing its last byte, is refused as a varint error.
  for (const Bytes& bad : {Bytes{}, Bytes{0xfd, 0x01}, Bytes{0xfe, 1, 2, 3}, Bytes{0xff, 1, 2, 3, 4, 5, 6, 7}}) {
    auto d = DecodeVarInt(bad);
    ASSERT_FALSE(d.ok());
    EXPECT_TRUE(d.error().Is(errInvalidVarInt));
  }
}

TEST(BlockHeader, EncodingIs96BytesAnd64BitFields) {
  BlockHeader h;
  h.Version = 1;
  h.PreviousHash.fill(0xaa);
  h.MerkleRoot.fill(0xbb);
  h.Timestamp = 1700000000;
  h.Bits = 0x1d00ffff;
  h.Nonce = 0x1122334455667788ULL;
  h.Height = 0x0102030405ULL;
  auto enc = h.Serialize();
  EXPECT_EQ(enc.size(), 96u);
  // Nonce and height are the last two 8-byte fields, stored little-endian, so offsets 80 and 88
  // hold their low bytes.
  EXPECT_EQ(enc[80], 0x88);  // nonce little-endian at offset 80
  EXPECT_EQ(enc[88], 0x05);  // height at offset 88
  EXPECT_EQ(h.Hash(), crypto::DoubleSHA3256(enc));

  Bytes longer(enc.begin(), enc.end());
  longer.push_back(1);
  auto back = DeserializeBlockHeader(longer);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, h);
  // One byte short of the 96-byte header fails.
  EXPECT_TRUE(DeserializeBlockHeader(ByteSpan(enc.data(), 95)).error().Is(errTooShort));
}

TEST(Block, EncodingSizesAndErrors) {
  Block b;
  b.Header.Height = 7;
  // A header with nothing after it decodes as a block with no transactions.
  auto only_header = DeserializeBlock(b.Header.Serialize());
  ASSERT_TRUE(only_header.ok());
  EXPECT_TRUE(only_header->Txs.empty());
  EXPECT_TRUE(DeserializeBlock(Bytes(95, 0)).error().Is(errTooShort));

  b.Txs = {std::make_shared<Transaction>(SampleTx(true)), std::make_shared<Transaction>(SampleTx(false))};
  Bytes enc = b.Serialize();
  EXPECT_EQ(enc.size(), b.TotalSize());
  // Header, a 1-byte transaction count, and each transaction's base size.
  EXPECT_EQ(b.BaseSize(), 96 + 1 + b.Txs[0]->BaseSize() + b.Txs[1]->BaseSize());
  // The same as four times the base size plus the witness-only bytes.
  EXPECT_EQ(b.Weight(), static_cast<int64_t>(b.TotalSize() + 3 * b.BaseSize()));
  auto back = DeserializeBlock(enc);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Header, b.Header);
  EXPECT_EQ(back->Serialize(), enc);

  Bytes truncated(enc.begin(), enc.end() - 2);
  // Cutting into the last transaction's lock time fails the whole block.
  EXPECT_TRUE(DeserializeBlock(truncated).error().Is(errTooShort));
}

}  // namespace
}  // namespace qvan::primitives
