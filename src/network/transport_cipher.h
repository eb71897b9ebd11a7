// The two ciphers of one direction of the encrypted transport, over
// OpenSSL: lengthCipher masks the 3-byte length fields with ChaCha20,
// packetCipherImpl seals and opens packet contents with ChaCha20-Poly1305.
// Both use the nonce 4 zero bytes ‖ counter (64-bit little-endian) and then
// increment the counter. Each keeps one cipher context for its lifetime;
// the key lives only inside it and is wiped when the object is destroyed.
// Neither is thread-safe: one direction belongs to one task.
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "util/bytes.h"
#include "util/error.h"
#include "util/result.h"

namespace qvan::network {

using util::ByteSpan;
using util::Error;
using util::Result;

constexpr size_t kTagSize = 16;  // Poly1305 tag bytes after each ciphertext

// Frees an EVP_CIPHER_CTX (which also wipes the key it holds).
struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const;
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// A keyed cipher context and the counter of the messages it has handled.
class counterCipher {
 public:
  uint64_t counter() const { return counter_; }

 protected:
  explicit counterCipher(CipherCtxPtr ctx) : ctx_(std::move(ctx)) {}
  // The nonce for the current counter; then increments the counter.
  std::array<uint8_t, 12> nextNonce();

  CipherCtxPtr ctx_;

 private:
  uint64_t counter_ = 0;
};

class lengthCipher : public counterCipher {
 public:
  // Errors: the cipher cannot be set up ("chacha20: ...").
  static Result<lengthCipher> New(std::span<const uint8_t, 32> key);

  // XORs the first 3 keystream bytes of (key, nonce(counter), block 0) into
  // `buf` and increments the counter. Errors: "v2transport: length mask must
  // be 3 bytes" for any other size (the counter stays); a cipher failure.
  Error mask(std::span<uint8_t> buf);

 private:
  using counterCipher::counterCipher;
};

class packetCipherImpl : public counterCipher {
 public:
  // Errors: the cipher cannot be set up ("chacha20-poly1305: ...").
  static Result<packetCipherImpl> New(std::span<const uint8_t, 32> key);

  // Encrypts `plaintext` into `out` (plaintext.size() + kTagSize bytes: the
  // ciphertext, then the tag), with no associated data, and increments the
  // counter. `out` must not overlap `plaintext` unless it starts at the
  // same byte.
  Error seal(ByteSpan plaintext, std::span<uint8_t> out);

  // Checks and decrypts `sealed` (ciphertext ‖ tag, at least kTagSize bytes)
  // in place: on success its first size() − kTagSize bytes are the
  // plaintext. The counter advances whether or not the tag matches.
  // Errors: ErrAuthFailed ("chacha20poly1305: message authentication
  // failed"); a cipher failure.
  Error open(std::span<uint8_t> sealed);

 private:
  using counterCipher::counterCipher;
};

extern const Error ErrAuthFailed;

}  // namespace qvan::network
