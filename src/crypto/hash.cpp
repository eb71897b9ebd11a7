#include "crypto/hash.h"

// SHA-256 goes through the engine's direct SHA256_* functions, which the
// engine marks deprecated in favour of its generic digest interface: that
// interface costs more per digest than hashing a transaction id's 300-odd
// bytes itself, and ids are hashed by the thousand per block.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdlib>

#include "util/codec.h"

namespace qvan::crypto {

namespace {

// Fetched once: implicit fetching by name on every call costs more than
// hashing a block header.
const EVP_MD* Md(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) std::abort();  // the build's OpenSSL lacks a required digest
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

// A digest context kept by a thread for one digest and reused: making and
// freeing one per call costs about as much as hashing a Merkle node.
struct DigestContext {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  DigestContext() {
    if (ctx == nullptr) std::abort();
  }
  ~DigestContext() { EVP_MD_CTX_free(ctx); }
};

template <size_t N>
std::array<uint8_t, N> Digest(DigestContext& c, const EVP_MD* md, ByteSpan data) {
  std::array<uint8_t, N> out{};
  unsigned int len = 0;
  if (EVP_DigestInit_ex2(c.ctx, md, nullptr) != 1 || EVP_DigestUpdate(c.ctx, data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(c.ctx, out.data(), &len) != 1 || len != N)
    std::abort();
  return out;
}

SHA256_CTX* State(unsigned char* state) { return reinterpret_cast<SHA256_CTX*>(state); }

void Sha256Init(SHA256_CTX* c) {
  if (SHA256_Init(c) != 1) std::abort();
}
void Sha256Update(SHA256_CTX* c, ByteSpan data) {
  if (SHA256_Update(c, data.data(), data.size()) != 1) std::abort();
}
Hash Sha256Final(SHA256_CTX* c) {
  Hash out{};
  if (SHA256_Final(out.data(), c) != 1) std::abort();
  return out;
}

}  // namespace

Hash Sha256(ByteSpan data) {
  SHA256_CTX c;
  Sha256Init(&c);
  Sha256Update(&c, data);
  return Sha256Final(&c);
}
Hash SHA3256(ByteSpan data) {
  thread_local DigestContext c;
  return Digest<32>(c, Sha3Md(), data);
}
Hash DoubleSHA3256(ByteSpan data) { return SHA3256(SHA3256(data)); }

Hash Hash256(ByteSpan data) { return Sha256(Sha256(data)); }

Hash TaggedHash(std::string_view tag, ByteSpan msg) {
  Hash tag_hash = Sha256(ByteSpan(reinterpret_cast<const uint8_t*>(tag.data()), tag.size()));
  Sha256Hasher h;
  h.Write(tag_hash).Write(tag_hash).Write(msg);
  return h.Finish();
}

util::Hash160 Hash160(ByteSpan data) {
  thread_local DigestContext c;
  return Digest<20>(c, Ripemd160Md(), Sha256(data));
}

Sha256Hasher::Sha256Hasher() {
  static_assert(sizeof(SHA256_CTX) <= sizeof state_ && alignof(SHA256_CTX) <= 8);
  Sha256Init(State(state_));
}

Sha256Hasher::~Sha256Hasher() = default;

Sha256Hasher& Sha256Hasher::Write(ByteSpan data) {
  Sha256Update(State(state_), data);
  return *this;
}

Hash Sha256Hasher::Finish() { return Sha256Final(State(state_)); }

Hash Sha256Hasher::FinishDouble() { return Sha256(Sha256Final(State(state_))); }

void Hash256Writer::VarInt(uint64_t v) { util::PutVarInt(*this, v); }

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
