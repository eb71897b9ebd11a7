/*
 * Builds the chain store's keys from a prefix plus a hash or height, and converts chain work to
 * and from stored bytes.
 */
#include "chain/chain_store.h"

#include "storage/db.h"
#include "util/codec.h"

namespace qvan::chain {

namespace {

Bytes hashKey(std::string_view prefix, const Hash& h) {
  util::ByteWriter w(prefix.size() + h.size());
  w.Raw(storage::Key(prefix));
  w.Raw(h);
  return w.Take();
}

}  // namespace

Bytes blockKey(const Hash& blockHash) { return hashKey("b/", blockHash); }
Bytes blockTxsKey(const Hash& blockHash) { return hashKey("bx/", blockHash); }
Bytes txIndexKey(const Hash& txid) { return hashKey("tx/", txid); }
Bytes chainworkKey(const Hash& blockHash) { return hashKey("cw/", blockHash); }
Bytes cfilterKey(const Hash& blockHash) { return hashKey("cf/", blockHash); }
Bytes cfheaderKey(const Hash& blockHash) { return hashKey("ch/", blockHash); }

Bytes heightKey(uint64_t height) {
  // Two prefix bytes plus an 8-byte big-endian height, so lower heights sort first.
  util::ByteWriter w(10);
  w.Raw(storage::Key("h/"));
  w.U64BE(height);
  return w.Take();
}

Bytes encodeChainWork(const mpz_class& work) {
  // Zero or negative work stores as an empty value, which decodeChainWork reads back as 0.
  if (sgn(work) <= 0) return {};
  // Bit count rounded up to whole bytes: work 256 has 9 bits, giving 0x01 0x00.
  Bytes out((mpz_sizeinbase(work.get_mpz_t(), 2) + 7) / 8);
  size_t count = 0;
  mpz_export(out.data(), &count, 1, 1, 1, 0, work.get_mpz_t());
  out.resize(count);
  return out;
}

mpz_class decodeChainWork(ByteSpan data) {
  mpz_class v;
  if (!data.empty()) mpz_import(v.get_mpz_t(), data.size(), 1, 1, 1, 0, data.data());
  return v;
}

}  // namespace qvan::chain
