/*
 * Implements one direction's ciphers over OpenSSL's EVP interface. Each cipher object is keyed
 * once when built (keyedContext) and keeps that context. Each packet only sets a new IV or nonce
 * on it, taken from counterCipher::nextNonce, so the counter is the only state that changes
 * between calls. OpenSSL failures become errors through sslError, which also empties the thread's
 * error queue.
 */
#include "network/transport_cipher.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>

namespace qvan::network {

const Error ErrAuthFailed = Error::New("chacha20poly1305: message authentication failed");

namespace {

// Fetched once: an implicit fetch by name on every packet costs more than a
// small packet's encryption. nullptr when the library lacks the algorithm.
const EVP_CIPHER* chacha20() {
  // A function-local static, so the fetch runs on the first call only; C++ runs this
  // initialisation once even when threads reach it together.
  static const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
  return c;
}
const EVP_CIPHER* chacha20Poly1305() {
  static const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return c;
}

// "<what>: <OpenSSL's reason>", clearing the thread's OpenSSL error queue.
Error sslError(const char* what) {
  // ERR_get_error takes the earliest queued error; the rest are cleared so they cannot appear in a
  // later, unrelated error.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  return util::Errorf("{}: {}", what, reason ? reason : "operation failed");
}

Result<CipherCtxPtr> keyedContext(const EVP_CIPHER* cipher, std::span<const uint8_t, 32> key, const char* what) {
  if (cipher == nullptr) return util::Errorf("{}: cipher unavailable", what);
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  // The key is loaded here with no IV; each later use passes only an IV, and the context keeps
  // this key.
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), cipher, key.data(), nullptr, nullptr) != 1) return sslError(what);
  return ctx;
}

}  // namespace

void CipherCtxDeleter::operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }

// 4 zero bytes, then the counter as 64-bit little-endian.
std::array<uint8_t, 12> counterCipher::nextNonce() {
  std::array<uint8_t, 12> nonce{};
  // Example: counter 0x0102 gives nonce byte 4 = 0x02 and byte 5 = 0x01, with every other byte 0.
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter_ >> (8 * i));
  ++counter_;
  return nonce;
}

Result<lengthCipher> lengthCipher::New(std::span<const uint8_t, 32> key) {
  auto ctx = keyedContext(chacha20(), key, "chacha20");
  if (!ctx.ok()) return ctx.error();
  return lengthCipher(std::move(*ctx));
}

Error lengthCipher::mask(std::span<uint8_t> buf) {
  // Checked before nextNonce, so a wrong size leaves the counter where it was.
  if (buf.size() != 3) return Error::New("v2transport: length mask must be 3 bytes");
  // OpenSSL's ChaCha20 IV is the 32-bit block counter (0) and then the nonce.
  std::array<uint8_t, 16> iv{};
  auto nonce = nextNonce();
  std::copy(nonce.begin(), nonce.end(), iv.begin() + 4);
  int len = 0;
  // Encrypting in place XORs the keystream into buf, so the same call with the same counter also
  // removes the mask on the receiving side.
  if (EVP_EncryptInit_ex2(ctx_.get(), nullptr, nullptr, iv.data(), nullptr) != 1 ||
      EVP_EncryptUpdate(ctx_.get(), buf.data(), &len, buf.data(), 3) != 1)
    return sslError("chacha20");
  return {};
}

Result<packetCipherImpl> packetCipherImpl::New(std::span<const uint8_t, 32> key) {
  auto ctx = keyedContext(chacha20Poly1305(), key, "chacha20-poly1305");
  if (!ctx.ok()) return ctx.error();
  return packetCipherImpl(std::move(*ctx));
}

Error packetCipherImpl::seal(ByteSpan plaintext, std::span<uint8_t> out) {
  // Checked before the nonce is taken, so a size error moves no counter; an OpenSSL failure after
  // this point has already used one.
  if (out.size() != plaintext.size() + kTagSize) return Error::New("chacha20-poly1305: wrong output size");
  auto nonce = nextNonce();
  EVP_CIPHER_CTX* ctx = ctx_.get();
  int len = 0, final_len = 0;
  if (EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr) != 1 ||
      EVP_EncryptUpdate(ctx, out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx, out.data() + len, &final_len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, out.data() + plaintext.size()) != 1)
    return sslError("chacha20-poly1305");
  return {};
}

Error packetCipherImpl::open(std::span<uint8_t> sealed) {
  // Taken before any check, so every call advances the counter, even one rejected as too short.
  auto nonce = nextNonce();
  if (sealed.size() < kTagSize) return ErrAuthFailed;
  size_t n = sealed.size() - kTagSize;
  EVP_CIPHER_CTX* ctx = ctx_.get();
  int len = 0, final_len = 0;
  // The expected tag must be set before decryption; EVP_DecryptFinal_ex then compares it.
  if (EVP_DecryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, sealed.data() + n) != 1 ||
      EVP_DecryptUpdate(ctx, sealed.data(), &len, sealed.data(), static_cast<int>(n)) != 1)
    return sslError("chacha20-poly1305");
  if (EVP_DecryptFinal_ex(ctx, sealed.data() + len, &final_len) != 1) {
    // A tag mismatch becomes ErrAuthFailed; the queue is cleared so its entry cannot appear in a
    // later sslError.
    ERR_clear_error();
    return ErrAuthFailed;
  }
  return {};
}

}  // namespace qvan::network
