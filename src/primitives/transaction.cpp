/*
 * Encodes, decodes and hashes transactions. WriteBase writes the full or base encoding into a byte
 * writer or a hashing writer, so ids are hashed without building bytes. BaseSizeOf and
 * WitnessSizeOf compute sizes without encoding. DeserializeTx passes a TxBuilder to
 * detail::ParseTx. DeserializeTransactions repeats that over a counted list.
 */
#include "primitives/transaction.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "crypto/hash.h"
#include "primitives/tx_decode.h"

namespace qvan::primitives {

const Error errTooShort = Error::New("data too short for deserialization");
const Error errInvalidVarInt = Error::New("invalid varint encoding");

size_t OutPointHasher::operator()(const OutPoint& op) const noexcept {
  uint64_t h;
  // The first 8 txid bytes give the hash; multiplying the index by a fixed odd constant spreads
  // the outputs of one transaction.
  std::memcpy(&h, op.TxID.data(), sizeof h);  // txids are uniformly distributed
  return static_cast<size_t>(h ^ (uint64_t{op.Index} * 0x9e3779b97f4a7c15ULL));
}

namespace {

// The costs behind kDecodeAllocPerByte. A shared transaction from
// std::make_shared carries a control block of a vtable pointer and two
// counts beside it.
constexpr size_t kSharedTxCost = sizeof(TransactionRef) + 2 * sizeof(void*) + sizeof(Transaction);
// Each decoded item may allocate at most kDecodeAllocPerByte bytes for each byte of its smallest
// encoding, so decoding memory stays proportional to the input length.
static_assert(sizeof(uint32_t) <= kDecodeAllocPerByte * detail::kMinWitnessItemSize);
static_assert(sizeof(TxOutput) <= kDecodeAllocPerByte * detail::kMinOutputSize);
static_assert(sizeof(TxInput) <= kDecodeAllocPerByte * detail::kMinInputSize);
static_assert(kSharedTxCost <= kDecodeAllocPerByte * detail::kMinTxSize);

// The full or the base encoding into `w`: a util::ByteWriter, or a
// crypto::Hash256Writer that hashes it as it goes.
template <typename Writer>
void WriteBase(Writer& w, const Transaction& tx, bool with_witness) {
  w.U32(tx.Version);
  // The marker 0x00 and flag 0x01 appear only in the full encoding.
  if (with_witness) {
    w.U8(0x00);
    w.U8(0x01);
  }
  w.VarInt(tx.Inputs.size());
  for (const auto& in : tx.Inputs) {
    w.Raw(in.PreviousOutput.TxID);
    w.U32(in.PreviousOutput.Index);
    w.VarBytes(in.ScriptSig);
    w.U32(in.Sequence);
  }
  w.VarInt(tx.Outputs.size());
  for (const auto& out : tx.Outputs) {
    w.I64(out.Value);
    w.VarBytes(out.ScriptPubKey);
  }
  // Witness stacks follow all outputs, one per input in input order, before the lock time.
  if (with_witness) {
    for (const auto& in : tx.Inputs) {
      w.VarInt(in.Witness.size());
      for (ByteSpan item : in.Witness) w.VarBytes(item);
    }
  }
  w.U32(tx.LockTime);
}

size_t BaseSizeOf(const Transaction& tx) {
  // Version and lock time take 4 bytes each. Each input adds 36 bytes of outpoint and 4 of
  // sequence. Example: one input with an empty script and one output with a 25-byte script gives
  // 10 + 41 + 34 = 85.
  size_t n = 4 + util::VarIntSize(tx.Inputs.size()) + util::VarIntSize(tx.Outputs.size()) + 4;
  for (const auto& in : tx.Inputs) n += 36 + util::VarIntSize(in.ScriptSig.size()) + in.ScriptSig.size() + 4;
  for (const auto& out : tx.Outputs) n += 8 + util::VarIntSize(out.ScriptPubKey.size()) + out.ScriptPubKey.size();
  return n;
}

size_t WitnessSizeOf(const Transaction& tx) {
  // Counted even when no input has witness items, since the full encoding always writes marker and
  // flag.
  size_t n = 2;  // marker and flag
  for (const auto& in : tx.Inputs) {
    n += util::VarIntSize(in.Witness.size()) + in.Witness.ItemBytes();
    for (ByteSpan item : in.Witness) n += util::VarIntSize(item.size());
  }
  return n;
}

// Builds the Transaction: each buffer reserved once, to its exact size.
struct TxBuilder {
  Transaction& tx;
  void Inputs(size_t n) { tx.Inputs.reserve(n); }
  void Input(const OutPoint& op, ByteSpan script, uint32_t sequence) {
    TxInput& in = tx.Inputs.emplace_back();
    in.PreviousOutput = op;
    in.ScriptSig.assign(script.begin(), script.end());
    in.Sequence = sequence;
  }
  void Outputs(size_t n) { tx.Outputs.reserve(n); }
  void Output(int64_t value, ByteSpan script) {
    TxOutput& o = tx.Outputs.emplace_back();
    o.Value = value;
    o.ScriptPubKey.assign(script.begin(), script.end());
  }
  void OutputsEnd(size_t) {}
  static bool WantsWitnessItems() { return true; }
  // Each stack is reserved once, with both its item count and its byte total.
  void Witness(size_t i, size_t items, size_t bytes) { tx.Inputs[i].Witness.reserve(items, bytes); }
  void WitnessItem(size_t i, ByteSpan item) { tx.Inputs[i].Witness.push_back(item); }
  // The parser's size and canonical flag are not needed to build a Transaction.
  void Done(uint32_t version, uint32_t locktime, size_t, bool) {
    tx.Version = version;
    tx.LockTime = locktime;
  }
};

}  // namespace

void Transaction::SerializeTo(util::ByteWriter& w) const { WriteBase(w, *this, true); }

Bytes Transaction::Serialize() const {
  // Sized to TotalSize, so the buffer is allocated once.
  util::ByteWriter w(TotalSize());
  WriteBase(w, *this, true);
  return w.Take();
}

Bytes Transaction::SerializeBase() const {
  util::ByteWriter w(BaseSize());
  WriteBase(w, *this, false);
  return w.Take();
}

Hash Transaction::TxID() const {
  crypto::Hash256Writer h;
  // The base encoding streams into the hasher, so no byte buffer is built.
  WriteBase(h, *this, false);
  return h.Finish();
}

Hash Transaction::WTxID() const {
  // The coinbase WTxID is the zero hash, which CalcWitnessMerkleRoot relies on.
  if (IsCoinbase()) return Hash{};
  crypto::Hash256Writer h;
  WriteBase(h, *this, true);
  return h.Finish();
}

bool Transaction::IsCoinbase() const {
  if (Inputs.empty()) return false;
  const OutPoint& op = Inputs[0].PreviousOutput;
  return op.Index == 0xffffffff && op.TxID == Hash{};
}

size_t Transaction::BaseSize() const { return BaseSizeOf(*this); }
size_t Transaction::TotalSize() const { return BaseSizeOf(*this) + WitnessSizeOf(*this); }
// A transaction's weight is computed as a block's is: TotalSize + 3 * BaseSize.
int64_t Transaction::Weight() const {
  return static_cast<int64_t>(TotalSize()) + (kWitnessScaleFactor - 1) * static_cast<int64_t>(BaseSize());
}

Result<DecodedTx> DeserializeTx(ByteSpan data) {
  util::ByteReader r(data);
  DecodedTx out;
  TxBuilder b{out.tx};
  if (Error e = detail::ParseTx(r, b)) return e;
  // Bytes after the transaction are left for the caller, who advances by `consumed`.
  out.consumed = r.offset();
  return out;
}

void SerializeTransactionsTo(util::ByteWriter& w, const std::vector<TransactionRef>& txs) {
  w.VarInt(txs.size());
  for (const auto& tx : txs) tx->SerializeTo(w);
}

Bytes SerializeTransactions(const std::vector<TransactionRef>& txs) {
  util::ByteWriter w;
  SerializeTransactionsTo(w, txs);
  return w.Take();
}

Result<std::vector<TransactionRef>> DeserializeTransactions(ByteSpan data) {
  std::vector<TransactionRef> txs;
  // Empty data is an empty list, not an error.
  if (data.empty()) return txs;
  util::ByteReader r(data);
  uint64_t n;
  bool canonical = true;
  // ReadCount gets kMinTxSize before the count is used to reserve the vector.
  if (Error e = detail::ReadCount(r, n, canonical, detail::kMinTxSize)) return e;
  txs.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    auto d = DeserializeTx(r.Rest());
    if (!d.ok()) return d.error();
    // Advances past exactly the bytes the transaction used; bytes after the n-th one are left
    // unread.
    r.Skip(d->consumed);
    txs.push_back(std::make_shared<const Transaction>(std::move(d->tx)));
  }
  return txs;
}

Bytes EncodeVarIntPub(uint64_t v) {
  util::ByteWriter w(9);
  w.VarInt(v);
  return w.Take();
}

Result<DecodedVarInt> DecodeVarInt(ByteSpan data) {
  util::ByteReader r(data);
  DecodedVarInt out;
  if (!r.VarInt(out.value)) return errInvalidVarInt;
  // size is how many bytes the varint took.
  out.size = r.offset();
  return out;
}

}  // namespace qvan::primitives
