// ParsedKeyCache: the public keys a thread parsed lately, with what they
// parsed to. Lifting a compressed or x-only key to its curve point takes a
// square root, about a seventh of a signature verification, and chains
// reuse keys: an address paid many times is spent from with one key, a
// wallet signs again and again with its change key.
//
// A table of fixed size, two slots per set, in which a new key takes the
// older slot of its set. A key's set comes from its own last bytes, so
// chosen keys may crowd one set; that costs them parses, no more. Only keys
// that parse are kept, and a hit compares the whole key.
//
// Not thread-safe: ForThisThread gives each thread its own, made on first
// use.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <utility>

namespace qvan::crypto {

template <size_t KeySize, typename Parsed, size_t Sets = 1024>
class ParsedKeyCache {
  static_assert(KeySize >= 8 && Sets <= (1 << 24) && (Sets & (Sets - 1)) == 0,
                "keys of 8 bytes or more, a power of two of sets up to 2^24");

 public:
  using Key = std::span<const uint8_t, KeySize>;

  static ParsedKeyCache& ForThisThread() {
    thread_local const auto cache = std::make_unique<ParsedKeyCache>();
    return *cache;
  }

  // What `parse(key, out)` gives (true with `out` set, or false), taken
  // from the table when `key` is in it.
  template <typename Parse>
  bool Get(Key key, Parsed& out, Parse&& parse) {
    auto& set = sets_[index(key)];
    for (size_t i = 0; i < set.size(); ++i)
      if (set[i].used && std::equal(key.begin(), key.end(), set[i].key.begin())) {
        out = set[i].parsed;
        if (i != 0) std::swap(set[0], set[i]);  // the slot to replace next is the other one
        return true;
      }
    if (!parse(key, out)) return false;
    set[1] = std::move(set[0]);
    set[0].used = true;
    std::copy(key.begin(), key.end(), set[0].key.begin());
    set[0].parsed = out;
    return true;
  }

 private:
  struct Slot {
    bool used = false;
    std::array<uint8_t, KeySize> key;
    Parsed parsed;
  };

  static size_t index(Key key) {
    uint64_t tail;
    std::memcpy(&tail, key.data() + KeySize - 8, 8);
    return static_cast<size_t>((tail * 0x9e3779b97f4a7c15ULL) >> 40) & (Sets - 1);
  }

  std::array<std::array<Slot, 2>, Sets> sets_{};
};

}  // namespace qvan::crypto
