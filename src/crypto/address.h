// Pay-to-public-key-hash addresses: Base58Check of a version byte and the
// 20-byte Hash160 of a public key. Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "util/bytes.h"
#include "util/result.h"

namespace qvan::crypto {

// Base58CheckEncode(version, Hash160(pubKey)). The key bytes are hashed as
// given and not checked to be a valid key, so the compressed and the
// uncompressed form of one key give different addresses. Fails with
// "public key bytes cannot be empty".
util::Result<std::string> PubKeyToAddress(util::ByteSpan pubKey, uint8_t version);

}  // namespace qvan::crypto
