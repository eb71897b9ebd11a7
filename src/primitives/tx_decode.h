// The one reader of the full transaction encoding, for the decoders of this
// folder: it checks every count and length against the bytes that remain and
// hands each field to a sink, which either builds a Transaction or records
// where the fields lie in the input (TxView). Not for use outside
// primitives.
#pragma once

#include <limits>

#include "primitives/transaction.h"

namespace qvan::primitives::detail {

// Smallest encodings of the decoded elements. A count is refused when its
// elements cannot fit in the bytes that remain at this minimum cost each.
constexpr size_t kMinInputSize = 32 + 4 + 1 + 4 + 1;  // with its witness count
constexpr size_t kMinOutputSize = 8 + 1;
constexpr size_t kMinWitnessItemSize = 1;
constexpr size_t kMinTxSize = 4 + 2 + 1 + 1 + 4;

// Reads a count or length: a bad varint gives errInvalidVarInt, a value
// beyond what the bytes that remain can hold, at `min_elem_size` bytes an
// element, gives errTooShort. `canonical` is cleared when the value was not
// in its shortest form.
inline Error ReadCount(util::ByteReader& r, uint64_t& n, bool& canonical, size_t min_elem_size = 1) {
  const size_t from = r.offset();
  bool bad_varint = false;
  if (!r.Count(n, &bad_varint, min_elem_size)) return bad_varint ? errInvalidVarInt : errTooShort;
  if (r.offset() - from != util::VarIntSize(n)) canonical = false;
  return {};
}

// Reads one transaction from the front of `r`, calling on `sink`:
//   Inputs(n)                        before the first input;
//   Input(outpoint, script, sequence) for each input;
//   Outputs(n)                       before the first output;
//   Output(value, script)            for each output;
//   OutputsEnd(offset)               with the offset of the first witness byte;
//   WantsWitnessItems()              whether to pass witness items on;
//   Witness(i, items, item_bytes)    and then WitnessItem(i, item) for each
//                                    item of input i, when wanted;
//   Done(version, locktime, consumed, canonical) at the end.
// Scripts and items are spans into the input. Errors: errTooShort,
// errInvalidVarInt, exactly as DeserializeTx documents.
template <typename Sink>
Error ParseTx(util::ByteReader& r, Sink& sink) {
  const size_t start = r.offset();
  bool canonical = true;
  uint32_t version = 0;
  if (!r.U32(version)) return errTooShort;
  uint8_t marker, flag;
  if (!r.U8(marker) || !r.U8(flag)) return errTooShort;
  if (marker != 0x00 || flag != 0x01) return errInvalidVarInt;

  uint64_t n_in;
  if (Error e = ReadCount(r, n_in, canonical, kMinInputSize)) return e;
  sink.Inputs(static_cast<size_t>(n_in));
  for (uint64_t i = 0; i < n_in; ++i) {
    OutPoint op;
    uint32_t sequence;
    uint64_t len;
    ByteSpan script;
    if (!r.Array(op.TxID) || !r.U32(op.Index)) return errTooShort;
    if (Error e = ReadCount(r, len, canonical)) return e;
    r.Span(static_cast<size_t>(len), script);  // cannot fail: len <= remaining
    if (!r.U32(sequence)) return errTooShort;
    sink.Input(op, script, sequence);
  }

  uint64_t n_out;
  if (Error e = ReadCount(r, n_out, canonical, kMinOutputSize)) return e;
  sink.Outputs(static_cast<size_t>(n_out));
  for (uint64_t i = 0; i < n_out; ++i) {
    int64_t value;
    uint64_t len;
    ByteSpan script;
    if (!r.I64(value)) return errTooShort;
    if (Error e = ReadCount(r, len, canonical)) return e;
    r.Span(static_cast<size_t>(len), script);  // cannot fail: len <= remaining
    sink.Output(value, script);
  }
  sink.OutputsEnd(r.offset() - start);

  for (size_t i = 0; i < n_in; ++i) {
    uint64_t n_items;
    if (Error e = ReadCount(r, n_items, canonical, kMinWitnessItemSize)) return e;
    // A first pass over the lengths, so that the sink can reserve once.
    util::ByteReader scan = r;
    uint64_t item_bytes = 0;
    for (uint64_t k = 0; k < n_items; ++k) {
      uint64_t len;
      if (Error e = ReadCount(scan, len, canonical)) return e;
      scan.Skip(static_cast<size_t>(len));  // cannot fail: len <= remaining
      item_bytes += len;
    }
    // Only an input of 4 GiB or more can hold that many item bytes.
    if (item_bytes > std::numeric_limits<uint32_t>::max()) return errTooShort;
    if (!sink.WantsWitnessItems()) {
      r = scan;
      continue;
    }
    sink.Witness(i, static_cast<size_t>(n_items), static_cast<size_t>(item_bytes));
    for (uint64_t k = 0; k < n_items; ++k) {
      uint64_t len;
      ByteSpan item;
      (void)ReadCount(r, len, canonical);           // read once above: cannot fail
      r.Span(static_cast<size_t>(len), item);  // likewise
      sink.WitnessItem(i, item);
    }
  }

  uint32_t locktime = 0;
  if (!r.U32(locktime)) return errTooShort;
  sink.Done(version, locktime, r.offset() - start, canonical);
  return {};
}

}  // namespace qvan::primitives::detail
