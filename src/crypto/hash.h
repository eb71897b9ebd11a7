// The fixed hash constructions of the chain, over OpenSSL's libcrypto.
// Digests are returned in the byte order the hash function emits them.
// None of them can fail; all are safe to call from any thread.
#pragma once

#include <string_view>

#include "util/bytes.h"

namespace qvan::crypto {

using util::ByteSpan;
using util::Hash;

// SHA-256 (FIPS 180-4).
Hash Sha256(ByteSpan data);
// SHA3-256 of FIPS 202 (domain byte 0x06, not Keccak-256).
Hash SHA3256(ByteSpan data);
// SHA3256(SHA3256(data)): block hashes, proof of work, Merkle trees.
Hash DoubleSHA3256(ByteSpan data);
// SHA-256(SHA-256(data)): transaction ids, Base58Check, signature hashes.
Hash Hash256(ByteSpan data);
// BIP-340 tagged hash: SHA-256(SHA-256(tag) || SHA-256(tag) || msg).
Hash TaggedHash(std::string_view tag, ByteSpan msg);
// RIPEMD-160(SHA-256(data)).
util::Hash160 Hash160(ByteSpan data);

// Incremental SHA-256, for digests built from several pieces.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  Sha256Hasher& Write(ByteSpan data);
  // Finishes the digest; the hasher must not be written to afterwards.
  Hash Finish();

 private:
  void* ctx_;  // EVP_MD_CTX
};

}  // namespace qvan::crypto
