// Byte strings, fixed-size hashes and lowercase hexadecimal.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace qvan::util {

using Bytes = std::vector<uint8_t>;
using ByteSpan = std::span<const uint8_t>;

// 32-byte digest, kept in the byte order the hash function emits it.
using Hash = std::array<uint8_t, 32>;
using Hash160 = std::array<uint8_t, 20>;

// Lowercase hexadecimal of every byte.
std::string Hex(ByteSpan data);
template <size_t N>
std::string Hex(const std::array<uint8_t, N>& a) { return Hex(ByteSpan(a.data(), N)); }

// Decodes hexadecimal (either case). Fails on an odd length or a non-hex
// character with the message of Go's encoding/hex ("encoding/hex: odd length
// hex string", "encoding/hex: invalid byte: U+0067 'g'").
Result<Bytes> ParseHex(std::string_view hex);

// Exactly-N-byte decode; nullopt on bad hex or a wrong length.
template <size_t N>
std::optional<std::array<uint8_t, N>> ParseHexArray(std::string_view hex) {
  auto b = ParseHex(hex);
  if (!b.ok() || b->size() != N) return std::nullopt;
  std::array<uint8_t, N> out{};
  std::copy(b->begin(), b->end(), out.begin());
  return out;
}

inline Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace qvan::util
