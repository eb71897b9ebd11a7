// ElligatorSwift encoding of secp256k1 public keys and the x-only ECDH of
// BIP 324: 64-byte encodings (u, t) that look uniformly random, the
// decoder XSwiftEC, its inverse XSwiftECInv, key creation and the shared
// secret of the encrypted peer transport.
//
// Field elements are 32-byte big-endian numbers; inputs at or above the
// field prime are reduced modulo it. All functions are safe to call from any
// thread. Private keys and shared secrets live in SecretBytes, which wipes
// its memory when destroyed; none of them is ever logged.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "util/bytes.h"
#include "util/result.h"

namespace qvan::crypto {

using FieldBytes = std::array<uint8_t, 32>;
using EllSwiftPubKey = std::array<uint8_t, 64>;  // u (32 bytes) then t (32 bytes)

// 32 secret bytes (a private key, an ECDH result, a shared secret), wiped on
// destruction and when moved from. Not copyable.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::span<const uint8_t, 32> bytes);
  ~SecretBytes() { wipe(); }
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  const uint8_t* data() const { return bytes_.data(); }
  uint8_t* data() { return bytes_.data(); }
  std::span<const uint8_t, 32> span() const { return bytes_; }
  static constexpr size_t size() { return 32; }

 private:
  void wipe();
  std::array<uint8_t, 32> bytes_{};
};

// The x coordinate that (u, t) maps to; always a valid curve x.
FieldBytes XSwiftEC(const FieldBytes& u, const FieldBytes& t);

// A t with XSwiftEC(u, t) = x for branch `c` (0..7), or nullopt when that
// branch has no preimage (also when x is no curve x coordinate).
std::optional<FieldBytes> XSwiftECInv(const FieldBytes& x, const FieldBytes& u, int c);

// The x coordinate of the public key an encoding stands for.
FieldBytes EllSwiftDecode(const EllSwiftPubKey& encoding);

struct EllSwiftKey {
  SecretBytes priv;
  EllSwiftPubKey pub{};
};

// A fresh private key from the secure random source and a randomly chosen
// encoding of its public key. Errors: "random source failed".
util::Result<EllSwiftKey> EllSwiftCreate();

// A randomly chosen encoding of the public key of `priv`. Errors: "invalid
// private key", "random source failed".
util::Result<EllSwiftPubKey> EllSwiftEncode(const SecretBytes& priv);

// x coordinate of priv × (the point `theirs` decodes to). Errors: "invalid
// private key".
util::Result<SecretBytes> XOnlyEcdh(const SecretBytes& priv, const EllSwiftPubKey& theirs);

// BIP 324 v2_ecdh: the tagged hash "bip324_ellswift_xonly_ecdh" of the
// initiator's encoding, the responder's encoding and the x-only ECDH
// result. `initiating` tells which of ours and theirs is the initiator's.
// Errors: those of XOnlyEcdh.
util::Result<SecretBytes> V2Ecdh(const SecretBytes& priv, const EllSwiftPubKey& theirs, const EllSwiftPubKey& ours,
                                 bool initiating);

}  // namespace qvan::crypto
