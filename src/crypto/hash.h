// The fixed hash constructions of the chain, over OpenSSL's libcrypto.
// Digests are returned in the byte order the hash function emits them.
// None of them can fail; all are safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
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

// Incremental SHA-256, for digests built from several pieces. A hasher
// holds its whole state inline: making one allocates nothing.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  Sha256Hasher& Write(ByteSpan data);
  // Finishes the digest; the hasher must not be written to afterwards.
  Hash Finish();
  // SHA-256 of the digest so far: Hash256 of everything written. The hasher
  // must not be written to afterwards.
  Hash FinishDouble();

 private:
  alignas(8) unsigned char state_[112];  // the engine's SHA256_CTX
};

// Hash256 of an encoding, fed by the encoder itself: the writing methods of
// util::ByteWriter, so that an encoder templated on its writer hashes
// straight from the data it encodes, without a buffer of the whole
// encoding. Small writes gather in a short buffer before they reach the
// hash.
class Hash256Writer {
 public:
  void U8(uint8_t v) { put(&v, 1); }
  void U16(uint16_t v) { putLE(v, 2); }
  void U32(uint32_t v) { putLE(v, 4); }
  void U64(uint64_t v) { putLE(v, 8); }
  void I64(int64_t v) { putLE(static_cast<uint64_t>(v), 8); }
  // Shortest compact-size form, as util::ByteWriter::VarInt.
  void VarInt(uint64_t v);
  void Raw(ByteSpan b) { put(b.data(), b.size()); }
  template <size_t N>
  void Raw(const std::array<uint8_t, N>& a) { put(a.data(), N); }
  void VarBytes(ByteSpan b) {
    VarInt(b.size());
    Raw(b);
  }

  // Hash256 of every byte written; the writer must not be used afterwards.
  Hash Finish();

 private:
  void putLE(uint64_t v, size_t n) {
    uint8_t b[8];
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    put(b, n);
  }
  void put(const uint8_t* p, size_t n) {
    if (n <= sizeof buf_ - len_) {
      if (n != 0) std::memcpy(buf_ + len_, p, n);
      len_ += n;
      return;
    }
    spill(p, n);
  }
  // Hands the buffer and then `p` on to the hash.
  void spill(const uint8_t* p, size_t n);

  Sha256Hasher h_;
  uint8_t buf_[256];
  size_t len_ = 0;
};

}  // namespace qvan::crypto
