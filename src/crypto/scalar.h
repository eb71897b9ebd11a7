// Curve constants and private-key handling shared by the key and taproot
// code. Internal to the crypto folder.
#pragma once

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>

#include <array>
#include <cstdint>

#include "util/bytes.h"
#include "util/error.h"

namespace qvan::crypto {

using Scalar32 = std::array<uint8_t, 32>;

// The secp256k1 group order n and field prime p, big-endian.
inline constexpr Scalar32 kCurveOrder{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                      0xff, 0xff, 0xff, 0xff, 0xfe, 0xba, 0xae, 0xdc, 0xe6, 0xaf, 0x48,
                                      0xa0, 0x3b, 0xbf, 0xd2, 0x5e, 0x8c, 0xd0, 0x36, 0x41, 0x41};
inline constexpr Scalar32 kFieldPrime{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                      0xff, 0xff, 0xff, 0xff, 0xff, 0xfe, 0xff, 0xff, 0xfc, 0x2f};

// A 32-byte secret that wipes itself when destroyed. Not copyable, so no
// unwiped copy can be left behind by accident.
struct SecretScalar {
  Scalar32 bytes{};
  SecretScalar() = default;
  SecretScalar(const SecretScalar&) = delete;
  SecretScalar& operator=(const SecretScalar&) = delete;
  ~SecretScalar();
  const uint8_t* data() const { return bytes.data(); }
  uint8_t* data() { return bytes.data(); }
};

// A library keypair, which holds the secret key; wiped when destroyed.
struct SecretKeypair {
  secp256k1_keypair kp{};
  SecretKeypair() = default;
  SecretKeypair(const SecretKeypair&) = delete;
  SecretKeypair& operator=(const SecretKeypair&) = delete;
  ~SecretKeypair();
};

// Wipes `n` bytes at `p` in a way the compiler cannot elide.
void Wipe(void* p, size_t n);

// Loads a private key as a scalar modulo n into `out`. Errors: "private key
// must be 32 bytes"; "invalid private key" when it is zero modulo n.
util::Error LoadPrivKey(util::ByteSpan privKey, SecretScalar& out);

}  // namespace qvan::crypto
