#include "crypto/secp_context.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <climits>
#include <cstdlib>

namespace qvan::crypto {

bool SecureRandom(std::span<uint8_t> out) {
  if (out.size() > static_cast<size_t>(INT_MAX) || RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return false;
  }
  return true;
}

namespace {

secp256k1_context* createContext() {
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  if (ctx == nullptr) std::abort();
  // Blinding only guards signing against side channels; a context without it
  // is still correct, so a failed random source does not stop the process.
  std::array<uint8_t, 32> seed{};
  if (SecureRandom(seed)) {
    if (secp256k1_context_randomize(ctx, seed.data()) != 1) std::abort();
  }
  OPENSSL_cleanse(seed.data(), seed.size());
  return ctx;
}

}  // namespace

const secp256k1_context* SecpContext() {
  static secp256k1_context* const ctx = createContext();
  return ctx;
}

}  // namespace qvan::crypto
