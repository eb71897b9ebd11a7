#include "crypto/hash.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <vector>

namespace qvan::crypto {

namespace {

// Fetched once: implicit fetching by name on every call costs more than
// hashing a block header.
const EVP_MD* Md(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) std::abort();  // the build's OpenSSL lacks a required digest
  return md;
}
const EVP_MD* Sha256Md() {
  static const EVP_MD* md = Md("SHA256");
  return md;
}
const EVP_MD* Sha3Md() {
  static const EVP_MD* md = Md("SHA3-256");
  return md;
}
const EVP_MD* Ripemd160Md() {
  static const EVP_MD* md = Md("RIPEMD160");
  return md;
}

// Engine contexts kept per thread for reuse: making and freeing one costs
// more than hashing a transaction id's worth of data.
class CtxPool {
 public:
  ~CtxPool() {
    for (EVP_MD_CTX* c : free_) EVP_MD_CTX_free(c);
  }
  EVP_MD_CTX* Get() {
    if (free_.empty()) {
      EVP_MD_CTX* c = EVP_MD_CTX_new();
      if (c == nullptr) std::abort();
      return c;
    }
    EVP_MD_CTX* c = free_.back();
    free_.pop_back();
    return c;
  }
  void Put(EVP_MD_CTX* c) {
    if (free_.size() < 8) {
      free_.push_back(c);
    } else {
      EVP_MD_CTX_free(c);
    }
  }

 private:
  std::vector<EVP_MD_CTX*> free_;
};

CtxPool& Pool() {
  thread_local CtxPool pool;
  return pool;
}

// One context for the length of a digest.
class PooledCtx {
 public:
  PooledCtx() : c_(Pool().Get()) {}
  ~PooledCtx() { Pool().Put(c_); }
  PooledCtx(const PooledCtx&) = delete;
  PooledCtx& operator=(const PooledCtx&) = delete;
  EVP_MD_CTX* get() const { return c_; }

 private:
  EVP_MD_CTX* c_;
};

void Init(EVP_MD_CTX* c, const EVP_MD* md) {
  if (EVP_DigestInit_ex(c, md, nullptr) != 1) std::abort();
}
void Update(EVP_MD_CTX* c, ByteSpan data) {
  if (EVP_DigestUpdate(c, data.data(), data.size()) != 1) std::abort();
}
template <size_t N>
std::array<uint8_t, N> Final(EVP_MD_CTX* c) {
  std::array<uint8_t, N> out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(c, out.data(), &len) != 1 || len != N) std::abort();
  return out;
}

template <size_t N>
std::array<uint8_t, N> Digest(const EVP_MD* md, ByteSpan data) {
  PooledCtx c;
  Init(c.get(), md);
  Update(c.get(), data);
  return Final<N>(c.get());
}

}  // namespace

Hash Sha256(ByteSpan data) { return Digest<32>(Sha256Md(), data); }
Hash SHA3256(ByteSpan data) { return Digest<32>(Sha3Md(), data); }
Hash DoubleSHA3256(ByteSpan data) { return SHA3256(SHA3256(data)); }

Hash Hash256(ByteSpan data) {
  PooledCtx c;
  Init(c.get(), Sha256Md());
  Update(c.get(), data);
  Hash once = Final<32>(c.get());
  Init(c.get(), Sha256Md());
  Update(c.get(), once);
  return Final<32>(c.get());
}

Hash TaggedHash(std::string_view tag, ByteSpan msg) {
  Hash tag_hash = Sha256(ByteSpan(reinterpret_cast<const uint8_t*>(tag.data()), tag.size()));
  Sha256Hasher h;
  h.Write(tag_hash).Write(tag_hash).Write(msg);
  return h.Finish();
}

util::Hash160 Hash160(ByteSpan data) {
  Hash sha = Sha256(data);
  return Digest<20>(Ripemd160Md(), sha);
}

Sha256Hasher::Sha256Hasher() : ctx_(Pool().Get()) { Init(static_cast<EVP_MD_CTX*>(ctx_), Sha256Md()); }

Sha256Hasher::~Sha256Hasher() { Pool().Put(static_cast<EVP_MD_CTX*>(ctx_)); }

Sha256Hasher& Sha256Hasher::Write(ByteSpan data) {
  Update(static_cast<EVP_MD_CTX*>(ctx_), data);
  return *this;
}

Hash Sha256Hasher::Finish() { return Final<32>(static_cast<EVP_MD_CTX*>(ctx_)); }

Hash Sha256Hasher::FinishDouble() {
  auto* c = static_cast<EVP_MD_CTX*>(ctx_);
  Hash once = Final<32>(c);
  Init(c, Sha256Md());
  Update(c, once);
  return Final<32>(c);
}

void Hash256Writer::VarInt(uint64_t v) {
  if (v < 0xfd) {
    U8(static_cast<uint8_t>(v));
  } else if (v <= 0xffff) {
    U8(0xfd);
    U16(static_cast<uint16_t>(v));
  } else if (v <= 0xffffffff) {
    U8(0xfe);
    U32(static_cast<uint32_t>(v));
  } else {
    U8(0xff);
    U64(v);
  }
}

void Hash256Writer::spill(const uint8_t* p, size_t n) {
  h_.Write(ByteSpan(buf_, len_));
  len_ = 0;
  if (n < sizeof buf_) {
    std::memcpy(buf_, p, n);
    len_ = n;
  } else {
    h_.Write(ByteSpan(p, n));
  }
}

Hash Hash256Writer::Finish() {
  h_.Write(ByteSpan(buf_, len_));
  len_ = 0;
  return h_.FinishDouble();
}

}  // namespace qvan::crypto
