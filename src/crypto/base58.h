// Base58 and Base58Check, with the alphabet
// "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz".
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/bytes.h"
#include "util/result.h"

namespace qvan::crypto {

// Base58 of `data` read as a big-endian number, one "1" per leading zero
// byte. Empty input gives the empty string.
std::string base58Encode(util::ByteSpan data);

// The inverse of base58Encode: one zero byte per leading "1". Any character
// outside the alphabet (including every non-ASCII character) yields an empty
// result.
util::Bytes base58Decode(std::string_view s);

// base58Encode(version || payload || first 4 bytes of Hash256(version || payload)).
std::string Base58CheckEncode(uint8_t version, util::ByteSpan payload);

struct Base58CheckData {
  uint8_t Version = 0;
  util::Bytes Payload;  // any length; callers check it
};

// Decodes and checks the checksum. Errors: "base58check: too short" (fewer
// than 5 bytes, which includes any invalid character) and "base58check:
// invalid checksum". The version byte is not checked.
util::Result<Base58CheckData> Base58CheckDecode(std::string_view s);

}  // namespace qvan::crypto
