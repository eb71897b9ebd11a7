#include "primitives/transaction.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "crypto/hash.h"

namespace qvan::primitives {

const Error errTooShort = Error::New("data too short for deserialization");
const Error errInvalidVarInt = Error::New("invalid varint encoding");

size_t OutPointHasher::operator()(const OutPoint& op) const noexcept {
  uint64_t h;
  std::memcpy(&h, op.TxID.data(), sizeof h);  // txids are uniformly distributed
  return static_cast<size_t>(h ^ (uint64_t{op.Index} * 0x9e3779b97f4a7c15ULL));
}

namespace {

// Smallest encodings of the decoded elements. A count is refused when its
// elements cannot fit in the bytes that remain at this minimum cost each,
// and is then reserved exactly, so no vector grows or over-reserves.
constexpr size_t kMinInputSize = 32 + 4 + 1 + 4 + 1;  // with its witness count
constexpr size_t kMinOutputSize = 8 + 1;
constexpr size_t kMinWitnessItemSize = 1;
constexpr size_t kMinTxSize = 4 + 2 + 1 + 1 + 4;

// The costs behind kDecodeAllocPerByte. A shared transaction from
// std::make_shared carries a control block of a vtable pointer and two
// counts beside it.
constexpr size_t kSharedTxCost = sizeof(TransactionRef) + 2 * sizeof(void*) + sizeof(Transaction);
static_assert(sizeof(uint32_t) <= kDecodeAllocPerByte * kMinWitnessItemSize);
static_assert(sizeof(TxOutput) <= kDecodeAllocPerByte * kMinOutputSize);
static_assert(sizeof(TxInput) <= kDecodeAllocPerByte * kMinInputSize);
static_assert(kSharedTxCost <= kDecodeAllocPerByte * kMinTxSize);

// The full or the base encoding into `w`: a util::ByteWriter, or a
// crypto::Hash256Writer that hashes it as it goes.
template <typename Writer>
void WriteBase(Writer& w, const Transaction& tx, bool with_witness) {
  w.U32(tx.Version);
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
  if (with_witness) {
    for (const auto& in : tx.Inputs) {
      w.VarInt(in.Witness.size());
      for (ByteSpan item : in.Witness) w.VarBytes(item);
    }
  }
  w.U32(tx.LockTime);
}

size_t BaseSizeOf(const Transaction& tx) {
  size_t n = 4 + util::VarIntSize(tx.Inputs.size()) + util::VarIntSize(tx.Outputs.size()) + 4;
  for (const auto& in : tx.Inputs) n += 36 + util::VarIntSize(in.ScriptSig.size()) + in.ScriptSig.size() + 4;
  for (const auto& out : tx.Outputs) n += 8 + util::VarIntSize(out.ScriptPubKey.size()) + out.ScriptPubKey.size();
  return n;
}

size_t WitnessSizeOf(const Transaction& tx) {
  size_t n = 2;  // marker and flag
  for (const auto& in : tx.Inputs) {
    n += util::VarIntSize(in.Witness.size()) + in.Witness.ItemBytes();
    for (ByteSpan item : in.Witness) n += util::VarIntSize(item.size());
  }
  return n;
}

// Reads a count or length: a bad varint gives errInvalidVarInt, a value
// beyond what the bytes that remain can hold, at `min_elem_size` bytes an
// element, gives errTooShort.
Error ReadCount(util::ByteReader& r, uint64_t& n, size_t min_elem_size = 1) {
  bool bad_varint = false;
  if (r.Count(n, &bad_varint, min_elem_size)) return {};
  return bad_varint ? errInvalidVarInt : errTooShort;
}

Error ReadVarBytes(util::ByteReader& r, Bytes& out) {
  uint64_t len;
  if (Error e = ReadCount(r, len)) return e;
  r.Raw(static_cast<size_t>(len), out);  // cannot fail: len <= remaining
  return {};
}

}  // namespace

void Transaction::SerializeTo(util::ByteWriter& w) const { WriteBase(w, *this, true); }

Bytes Transaction::Serialize() const {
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
  WriteBase(h, *this, false);
  return h.Finish();
}

Hash Transaction::WTxID() const {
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
int64_t Transaction::Weight() const {
  return static_cast<int64_t>(TotalSize()) + (kWitnessScaleFactor - 1) * static_cast<int64_t>(BaseSize());
}

Result<DecodedTx> DeserializeTx(ByteSpan data) {
  util::ByteReader r(data);
  DecodedTx out;
  Transaction& tx = out.tx;
  if (!r.U32(tx.Version)) return errTooShort;
  uint8_t marker, flag;
  if (!r.U8(marker) || !r.U8(flag)) return errTooShort;
  if (marker != 0x00 || flag != 0x01) return errInvalidVarInt;

  uint64_t n_in;
  if (Error e = ReadCount(r, n_in, kMinInputSize)) return e;
  tx.Inputs.reserve(n_in);
  for (uint64_t i = 0; i < n_in; ++i) {
    TxInput& in = tx.Inputs.emplace_back();
    if (!r.Array(in.PreviousOutput.TxID) || !r.U32(in.PreviousOutput.Index)) return errTooShort;
    if (Error e = ReadVarBytes(r, in.ScriptSig)) return e;
    if (!r.U32(in.Sequence)) return errTooShort;
  }

  uint64_t n_out;
  if (Error e = ReadCount(r, n_out, kMinOutputSize)) return e;
  tx.Outputs.reserve(n_out);
  for (uint64_t i = 0; i < n_out; ++i) {
    TxOutput& o = tx.Outputs.emplace_back();
    if (!r.I64(o.Value)) return errTooShort;
    if (Error e = ReadVarBytes(r, o.ScriptPubKey)) return e;
  }

  for (auto& in : tx.Inputs) {
    uint64_t n_items;
    if (Error e = ReadCount(r, n_items, kMinWitnessItemSize)) return e;
    // A first pass over the lengths, so that the stack is reserved once.
    util::ByteReader scan = r;
    uint64_t item_bytes = 0;
    for (uint64_t k = 0; k < n_items; ++k) {
      uint64_t len;
      if (Error e = ReadCount(scan, len)) return e;
      scan.Skip(static_cast<size_t>(len));  // cannot fail: len <= remaining
      item_bytes += len;
    }
    // Only an input of 4 GiB or more can hold that many item bytes.
    if (item_bytes > std::numeric_limits<uint32_t>::max()) return errTooShort;
    in.Witness.reserve(n_items, static_cast<size_t>(item_bytes));
    for (uint64_t k = 0; k < n_items; ++k) {
      uint64_t len;
      ByteSpan item;
      if (Error e = ReadCount(r, len)) return e;  // read once above: cannot fail
      if (!r.Span(static_cast<size_t>(len), item)) return errTooShort;
      in.Witness.push_back(item);
    }
  }

  if (!r.U32(tx.LockTime)) return errTooShort;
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
  if (data.empty()) return txs;
  util::ByteReader r(data);
  uint64_t n;
  if (Error e = ReadCount(r, n, kMinTxSize)) return e;
  txs.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    auto d = DeserializeTx(r.Rest());
    if (!d.ok()) return d.error();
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
  out.size = r.offset();
  return out;
}

}  // namespace qvan::primitives
