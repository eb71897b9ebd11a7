/*
 * Encodes and decodes the stored record of one unspent output and builds the "u/" key it is kept
 * under, writing the output index big-endian in both.
 */
#include "chain/utxo.h"

#include "storage/db.h"
#include "util/codec.h"

namespace qvan::chain {

void UTXO::SerializeTo(util::ByteWriter& w) const {
  w.Raw(TxID);
  w.U32BE(Index);
  w.I64(Value);
  w.U32(static_cast<uint32_t>(Script.size()));
  w.Raw(Script);
  w.U64(Height);
  w.U8(IsCoinbase ? 0x01 : 0x00);
}

Bytes UTXO::Serialize() const {
  util::ByteWriter w(kUTXORecordFixedSize + Script.size());
  SerializeTo(w);
  return w.Take();
}

Result<UTXO> DeserializeUTXO(ByteSpan data) {
  // 48 bytes are the fields up to and including the script length (32 + 4 + 8 + 4). Shorter data
  // cannot say how long its script is. Past this point a short script or a missing height fails on
  // its own read, while a missing coinbase byte does not fail.
  if (data.size() < 48) return util::Errorf("utxo data too short: {} bytes", data.size());
  util::ByteReader r(data);
  UTXO u;
  uint32_t len = 0;
  r.Array(u.TxID);
  r.U32BE(u.Index);
  r.I64(u.Value);
  r.U32(len);
  if (!r.Raw(len, u.Script)) return util::Errorf("utxo script length {} exceeds data", len);
  if (!r.U64(u.Height)) return Error::New("utxo data too short for height");
  uint8_t flag = 0;
  u.IsCoinbase = r.U8(flag) && flag == 0x01;
  return u;
}

Bytes utxoKey(const OutPoint& op) {
  util::ByteWriter w(kUTXOKeySize);
  w.Raw(storage::Key(kUTXOPrefix));
  w.Raw(op.TxID);
  w.U8('/');
  // Big-endian makes byte order match numeric order. Index 1 is 00 00 00 01 and index 256 is 00 00
  // 01 00, so a prefix scan sees 1 before 256.
  w.U32BE(op.Index);
  return w.Take();
}

}  // namespace qvan::chain
