#include "crypto/hash.h"

#include <openssl/evp.h>

#include <cstdlib>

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

template <size_t N>
std::array<uint8_t, N> Digest(const EVP_MD* md, ByteSpan data) {
  std::array<uint8_t, N> out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 || len != N) std::abort();
  return out;
}

}  // namespace

Hash Sha256(ByteSpan data) { return Digest<32>(Sha256Md(), data); }
Hash SHA3256(ByteSpan data) { return Digest<32>(Sha3Md(), data); }
Hash DoubleSHA3256(ByteSpan data) { return SHA3256(SHA3256(data)); }
Hash Hash256(ByteSpan data) { return Sha256(Sha256(data)); }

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

Sha256Hasher::Sha256Hasher() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), Sha256Md(), nullptr) != 1) std::abort();
}

Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

Sha256Hasher& Sha256Hasher::Write(ByteSpan data) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1) std::abort();
  return *this;
}

Hash Sha256Hasher::Finish() {
  Hash out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len) != 1) std::abort();
  return out;
}

}  // namespace qvan::crypto
