/*
 * Converts between bytes and Base58 text, and adds the 4-byte Hash256 checksum of Base58Check.
 * Both directions do long-hand base conversion on byte vectors. Encoding divides the number by 58
 * repeatedly, and decoding multiplies by 58 and adds each digit. Leading zero bytes and leading
 * "1"s vanish in the numeric value, so they are counted and restored separately. kIndex is built
 * at compile time from kAlphabet and maps characters to digits directly.
 */
#include "crypto/base58.h"

#include <algorithm>
#include <array>

#include "crypto/hash.h"

namespace qvan::crypto {

namespace {

constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Index of each ASCII character in the alphabet, -1 when absent.
constexpr std::array<int8_t, 128> kIndex = [] {
  std::array<int8_t, 128> t{};
  t.fill(-1);
  for (size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}();

}  // namespace

std::string base58Encode(util::ByteSpan data) {
  size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) ++zeros;
  // Repeated long division by 58; digits come out least significant first.
  util::Bytes num(data.begin() + static_cast<std::ptrdiff_t>(zeros), data.end());
  std::string digits;
  while (!num.empty()) {
    util::Bytes quotient;
    quotient.reserve(num.size());
    unsigned rem = 0;
    for (uint8_t b : num) {
      // rem is below 58, so cur fits easily. Leading zero quotient bytes are dropped, so num
      // shrinks and the loop ends.
      unsigned cur = rem * 256 + b;
      unsigned q = cur / 58;
      rem = cur % 58;
      if (!quotient.empty() || q != 0) quotient.push_back(static_cast<uint8_t>(q));
    }
    // Example: {0x3A} (58) gives remainder 0 ('1') and then remainder 1 ('2'). Reversed, that
    // reads "21".
    digits.push_back(kAlphabet[rem]);
    num = std::move(quotient);
  }
  std::string out(zeros, '1');
  out.append(digits.rbegin(), digits.rend());
  return out;
}

util::Bytes base58Decode(std::string_view s) {
  size_t ones = 0;
  while (ones < s.size() && s[ones] == '1') ++ones;
  util::Bytes num{0};  // big-endian
  for (char c : s) {
    auto uc = static_cast<uint8_t>(c);
    if (uc >= kIndex.size() || kIndex[uc] < 0) return {};
    unsigned carry = static_cast<unsigned>(kIndex[uc]);
    for (auto it = num.rbegin(); it != num.rend(); ++it) {
      // The digit enters as the first carry, and each byte from the least significant up gets
      // byte·58 added. Bytes left in the carry grow the number at the front.
      carry += unsigned{*it} * 58;
      *it = static_cast<uint8_t>(carry);
      carry >>= 8;
    }
    while (carry > 0) {
      num.insert(num.begin(), static_cast<uint8_t>(carry));
      carry >>= 8;
    }
  }
  // num starts as {0}, so a value of zero has no significant bytes. Only the counted `ones` zeros
  // remain: "1" decodes to {0}.
  auto first = std::find_if(num.begin(), num.end(), [](uint8_t b) { return b != 0; });
  util::Bytes out(ones, 0);
  out.insert(out.end(), first, num.end());
  return out;
}

std::string Base58CheckEncode(uint8_t version, util::ByteSpan payload) {
  util::Bytes data;
  data.reserve(1 + payload.size() + 4);
  data.push_back(version);
  data.insert(data.end(), payload.begin(), payload.end());
  util::Hash sum = Hash256(data);
  data.insert(data.end(), sum.begin(), sum.begin() + 4);
  return base58Encode(data);
}

util::Result<Base58CheckData> Base58CheckDecode(std::string_view s) {
  util::Bytes raw = base58Decode(s);
  // At least one version byte and four checksum bytes are needed. An invalid character decodes to
  // empty and also fails here.
  if (raw.size() < 5) return util::Error::New("base58check: too short");
  const size_t body = raw.size() - 4;
  util::Hash sum = Hash256(util::ByteSpan(raw.data(), body));
  if (!std::equal(sum.begin(), sum.begin() + 4, raw.begin() + static_cast<std::ptrdiff_t>(body))) {
    return util::Error::New("base58check: invalid checksum");
  }
  return Base58CheckData{raw[0], util::Bytes(raw.begin() + 1, raw.begin() + static_cast<std::ptrdiff_t>(body))};
}

}  // namespace qvan::crypto
