// The one byte codec of the code base: ByteWriter appends little-endian
// integers, big-endian key integers, variable-length integers (compact size)
// and byte strings; ByteReader reads them back with an explicit check of the
// bytes that remain before every read. Every encoder and decoder of every
// format (transactions, blocks, stored records, filters, snapshots, wire
// messages) goes through these two classes.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include "util/bytes.h"

namespace qvan::util {

// Number of bytes the shortest variable-length form of v takes: 1, 3, 5 or 9.
constexpr size_t VarIntSize(uint64_t v) {
  return v < 0xfd ? 1 : v <= 0xffff ? 3 : v <= 0xffffffff ? 5 : 9;
}

// Writes the shortest compact-size form of v through any writer with U8,
// U16, U32 and U64 (little-endian).
template <typename Writer>
void PutVarInt(Writer& w, uint64_t v) {
  if (v < 0xfd) {
    w.U8(static_cast<uint8_t>(v));
  } else if (v <= 0xffff) {
    w.U8(0xfd);
    w.U16(static_cast<uint16_t>(v));
  } else if (v <= 0xffffffff) {
    w.U8(0xfe);
    w.U32(static_cast<uint32_t>(v));
  } else {
    w.U8(0xff);
    w.U64(v);
  }
}

class ByteWriter {
 public:
  ByteWriter() = default;
  explicit ByteWriter(size_t reserve) { buf_.reserve(reserve); }

  void U8(uint8_t v) { buf_.push_back(v); }
  void U16(uint16_t v) { PutLE(v, 2); }
  void U32(uint32_t v) { PutLE(v, 4); }
  void U64(uint64_t v) { PutLE(v, 8); }
  void I64(int64_t v) { PutLE(static_cast<uint64_t>(v), 8); }
  void U32BE(uint32_t v) { PutBE(v, 4); }
  void U64BE(uint64_t v) { PutBE(v, 8); }
  // Shortest compact-size form.
  void VarInt(uint64_t v);
  void Raw(ByteSpan b) { buf_.insert(buf_.end(), b.begin(), b.end()); }
  template <size_t N>
  void Raw(const std::array<uint8_t, N>& a) { Raw(ByteSpan(a)); }
  // Length as a variable-length integer, then the bytes.
  void VarBytes(ByteSpan b) {
    VarInt(b.size());
    Raw(b);
  }

  size_t size() const { return buf_.size(); }
  const Bytes& bytes() const& { return buf_; }
  Bytes Take() { return std::move(buf_); }

 private:
  void PutLE(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) buf_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void PutBE(uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) buf_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  Bytes buf_;
};

// Reads from a borrowed span. Every method returns false, and consumes
// nothing, when the input is too short; the caller chooses the error.
class ByteReader {
 public:
  explicit ByteReader(ByteSpan data) : data_(data) {}

  size_t remaining() const { return data_.size() - pos_; }
  size_t offset() const { return pos_; }
  bool empty() const { return remaining() == 0; }

  bool U8(uint8_t& v) { return GetLE(v); }
  bool U16(uint16_t& v) { return GetLE(v); }
  bool U32(uint32_t& v) { return GetLE(v); }
  bool U64(uint64_t& v) { return GetLE(v); }
  bool I64(int64_t& v) {
    uint64_t u;
    if (!GetLE(u)) return false;
    v = static_cast<int64_t>(u);
    return true;
  }
  bool U32BE(uint32_t& v) { return GetBE(v); }
  bool U64BE(uint64_t& v) { return GetBE(v); }

  // Compact size; longer-than-necessary forms are accepted.
  bool VarInt(uint64_t& v);

  // A count or length that must not exceed the bytes that remain (each
  // element takes at least `min_elem_size` bytes). False on a bad varint
  // (*bad_varint set) or on a count that cannot fit (*bad_varint cleared).
  bool Count(uint64_t& n, bool* bad_varint = nullptr, size_t min_elem_size = 1);

  // Copies n bytes out; false when fewer remain.
  bool Raw(size_t n, Bytes& out) {
    if (n > remaining()) return false;
    out.assign(data_.begin() + pos_, data_.begin() + pos_ + n);
    pos_ += n;
    return true;
  }
  // Borrows n bytes without copying; false when fewer remain.
  bool Span(size_t n, ByteSpan& out) {
    if (n > remaining()) return false;
    out = data_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  template <size_t N>
  bool Array(std::array<uint8_t, N>& out) {
    if (N > remaining()) return false;
    std::memcpy(out.data(), data_.data() + pos_, N);
    pos_ += N;
    return true;
  }
  bool Skip(size_t n) {
    if (n > remaining()) return false;
    pos_ += n;
    return true;
  }
  ByteSpan Rest() const { return data_.subspan(pos_); }

 private:
  template <typename T>
  bool GetLE(T& v) {
    if (sizeof(T) > remaining()) return false;
    uint64_t x = 0;
    for (size_t i = 0; i < sizeof(T); ++i) x |= uint64_t{data_[pos_ + i]} << (8 * i);
    v = static_cast<T>(x);
    pos_ += sizeof(T);
    return true;
  }
  template <typename T>
  bool GetBE(T& v) {
    if (sizeof(T) > remaining()) return false;
    uint64_t x = 0;
    for (size_t i = 0; i < sizeof(T); ++i) x = x << 8 | data_[pos_ + i];
    v = static_cast<T>(x);
    pos_ += sizeof(T);
    return true;
  }
  ByteSpan data_;
  size_t pos_ = 0;
};

}  // namespace qvan::util
