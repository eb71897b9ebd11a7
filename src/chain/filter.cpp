/*
 * Builds a block's compact filter and its chained filter header. Each distinct non-empty script is
 * hashed with SipHash-2-4 keyed by the block hash's first 16 bytes and scaled into [0, N*M). The
 * values are sorted, and their gaps are Golomb-Rice coded through bitWriter. The filter's SHA-256
 * is then chained with the previous header. SipHasher keeps one OpenSSL MAC context and restarts
 * it for each message.
 */
#include "chain/filter.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <unordered_set>

#include "crypto/hash.h"
#include "util/codec.h"

namespace qvan::chain {

namespace {

// The SipHash implementation, fetched once per process.
EVP_MAC* sipMac() {
  // A function-local static, so the fetch runs once even when threads race; the handle is kept for
  // the process's lifetime.
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_SIPHASH, nullptr);
  if (mac == nullptr) std::abort();  // libcrypto without SipHash cannot run this node
  return mac;
}

EVP_MAC_CTX* ctxOf(void* p) { return static_cast<EVP_MAC_CTX*>(p); }

}  // namespace

SipHasher::SipHasher(const SipKey& key) : ctx_(EVP_MAC_CTX_new(sipMac())) {
  size_t size = 8;
  // Output size 8 with 2 compression and 4 finalisation rounds selects SipHash-2-4 with a 64-bit
  // result; there is no error path, so any setup failure aborts.
  unsigned int c = 2, d = 4;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                         OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c),
                         OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d), OSSL_PARAM_construct_end()};
  if (ctx_ == nullptr || EVP_MAC_init(ctxOf(ctx_), key.data(), key.size(), params) != 1) std::abort();
}

SipHasher::~SipHasher() { EVP_MAC_CTX_free(ctxOf(ctx_)); }

uint64_t SipHasher::Hash(ByteSpan msg) {
  // Initialising without a key restarts from the key set up at construction.
  uint8_t out[8];
  size_t outl = 0;
  if (EVP_MAC_init(ctxOf(ctx_), nullptr, 0, nullptr) != 1 || EVP_MAC_update(ctxOf(ctx_), msg.data(), msg.size()) != 1 ||
      EVP_MAC_final(ctxOf(ctx_), out, &outl, sizeof out) != 1 || outl != 8)
    std::abort();
  uint64_t v = 0;
  util::ByteReader(out).U64(v);
  return v;
}

uint64_t siphash24(const SipKey& key, ByteSpan msg) { return SipHasher(key).Hash(msg); }

void bitWriter::WriteBit(bool one) {
  // A new zero byte starts whenever the last one is full, and bits fill it from the top, so
  // writing 1, 0, 1 leaves 0xA0 with nbits 3.
  if (nbits == 0) buf.push_back(0);
  if (one) buf.back() |= static_cast<uint8_t>(1u << (7 - nbits));
  nbits = (nbits + 1) % 8;
}

void bitWriter::WriteBits(uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) WriteBit((v >> i) & 1);
}

void encodeGolombRice(bitWriter& w, uint64_t n, int p) {
  // With p = 19 and n = 600000, this writes one 1-bit (600000 >> 19 = 1), then a 0-bit, then the
  // 19 low bits: 21 bits in all.
  for (uint64_t q = n >> p; q > 0; --q) w.WriteBit(true);
  w.WriteBit(false);
  w.WriteBits(n, p);
}

SipKey FilterKey(const Hash& blockHash) {
  SipKey k;
  std::copy_n(blockHash.begin(), k.size(), k.begin());
  return k;
}

Bytes BuildGolombSet(const SipKey& key, const std::vector<ByteSpan>& items) {
  std::unordered_set<std::string_view> seen;
  std::vector<ByteSpan> distinct;
  for (ByteSpan item : items) {
    if (item.empty()) continue;
    if (seen.emplace(reinterpret_cast<const char*>(item.data()), item.size()).second) distinct.push_back(item);
  }
  if (distinct.empty()) return Bytes{0x00};

  const uint64_t f = distinct.size() * filterM;
  SipHasher hasher(key);
  std::vector<uint64_t> values;
  values.reserve(distinct.size());
  // The high half of hash × f maps the hash into [0, f) without division: a hash of 2^63 lands at
  // f/2 rounded down.
  for (ByteSpan item : distinct) values.push_back(mulU64(hasher.Hash(item), f).first);
  std::sort(values.begin(), values.end());
  // Colliding hashes are dropped, so the count written can be below the number of distinct items.
  values.erase(std::unique(values.begin(), values.end()), values.end());

  bitWriter bits;
  uint64_t prev = 0;
  for (uint64_t v : values) {
    encodeGolombRice(bits, v - prev, filterBitsP);
    prev = v;
  }
  util::ByteWriter w(util::VarIntSize(values.size()) + bits.buf.size());
  w.VarInt(values.size());
  w.Raw(bits.buf);
  return w.Take();
}

Bytes BuildBlockFilter(const primitives::Block& block, const std::vector<Bytes>& spentScripts) {
  std::vector<ByteSpan> items;
  for (const auto& tx : block.Txs)
    for (const auto& out : tx->Outputs) items.emplace_back(out.ScriptPubKey);
  for (const Bytes& s : spentScripts) items.emplace_back(s);
  return BuildGolombSet(FilterKey(block.Header.Hash()), items);
}

Hash FilterHash(ByteSpan filter) { return crypto::Sha256(filter); }

Hash FilterHeader(const Hash& filterHash, const Hash& prevHeader) {
  crypto::Sha256Hasher h;
  return h.Write(filterHash).Write(prevHeader).Finish();
}

}  // namespace qvan::chain
