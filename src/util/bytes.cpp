/*
 * Lowercase hex encoding and a decoder that reports errors in the wording of Go's encoding/hex.
 */
#include "util/bytes.h"

#include <fmt/format.h>

namespace qvan::util {

std::string Hex(ByteSpan data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(data.size() * 2, '\0');
  for (size_t i = 0; i < data.size(); ++i) {
    // High nibble first: 0xa5 gives "a5".
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0f];
  }
  return out;
}

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

static Error InvalidByte(char c) {
  // The character's code is printed as four hex digits, so 'g' reads U+0067.
  return Errorf("encoding/hex: invalid byte: U+{:04X} {:?}", static_cast<unsigned char>(c), c);
}

Result<Bytes> ParseHex(std::string_view hex) {
  Bytes out;
  out.reserve(hex.size() / 2);
  size_t i = 0;
  for (; i + 1 < hex.size(); i += 2) {
    int hi = HexValue(hex[i]), lo = HexValue(hex[i + 1]);
    if (hi < 0) return InvalidByte(hex[i]);
    if (lo < 0) return InvalidByte(hex[i + 1]);
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  // A leftover last character is checked before the length, so "abg" reports the invalid byte 'g'
  // rather than an odd length.
  if (i < hex.size()) {
    if (HexValue(hex[i]) < 0) return InvalidByte(hex[i]);
    return Error::New("encoding/hex: odd length hex string");
  }
  return out;
}

}  // namespace qvan::util
