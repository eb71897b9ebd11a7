/*
 * Wipes secrets and loads private keys as scalars modulo the curve order. The destructors of
 * SecretScalar and SecretKeypair call Wipe, so each secret is erased when its holder goes out of
 * scope, error returns included.
 */
#include "crypto/scalar.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace qvan::crypto {

void Wipe(void* p, size_t n) { OPENSSL_cleanse(p, n); }

SecretScalar::~SecretScalar() { Wipe(bytes.data(), bytes.size()); }

SecretKeypair::~SecretKeypair() { Wipe(&kp, sizeof(kp)); }

util::Error LoadPrivKey(util::ByteSpan privKey, SecretScalar& out) {
  if (privKey.size() != out.bytes.size()) return util::Error::New("private key must be 32 bytes");
  std::copy(privKey.begin(), privKey.end(), out.bytes.begin());
  // Any 256-bit value is below 2n, so one subtraction reduces it.
  if (!(out.bytes < kCurveOrder)) {
    int borrow = 0;
    // Subtracts n byte by byte from the least significant end at index 31; 0x00 - 0x41 gives -65,
    // stored as 191 with a borrow into the next byte.
    for (int i = 31; i >= 0; --i) {
      int d = int{out.bytes[i]} - int{kCurveOrder[i]} - borrow;
      borrow = d < 0;
      out.bytes[i] = static_cast<uint8_t>(d + (borrow << 8));
    }
  }
  // A key equal to n reduces to all zeros here, and zero stays zero; both are refused.
  if (std::all_of(out.bytes.begin(), out.bytes.end(), [](uint8_t b) { return b == 0; }))
    return util::Error::New("invalid private key");
  return {};
}

}  // namespace qvan::crypto
