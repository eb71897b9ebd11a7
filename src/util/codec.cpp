/*
 * Compact-size integer coding for the writer and reader; Count bounds a decoded length by the
 * bytes left.
 */
#include "util/codec.h"

namespace qvan::util {

void ByteWriter::VarInt(uint64_t v) { PutVarInt(*this, v); }

bool ByteReader::VarInt(uint64_t& v) {
  if (empty()) return false;
  uint8_t tag = data_[pos_];
  // A tag below 0xfd is the value; fd, fe, ff are followed by 2, 4 or 8 little-endian bytes: fd 34
  // 12 gives 0x1234.
  size_t width = tag == 0xfd ? 2 : tag == 0xfe ? 4 : tag == 0xff ? 8 : 0;
  if (1 + width > remaining()) return false;
  if (width == 0) {
    v = tag;
  } else {
    uint64_t x = 0;
    for (size_t i = 0; i < width; ++i) x |= uint64_t{data_[pos_ + 1 + i]} << (8 * i);
    v = x;
  }
  pos_ += 1 + width;
  return true;
}

bool ByteReader::Count(uint64_t& n, bool* bad_varint, size_t min_elem_size) {
  size_t start = pos_;
  if (!VarInt(n)) {
    if (bad_varint) *bad_varint = true;
    return false;
  }
  if (bad_varint) *bad_varint = false;
  if (min_elem_size == 0) min_elem_size = 1;
  // Dividing avoids overflow; rewinding consumes nothing.
  if (n > remaining() / min_elem_size) {
    pos_ = start;
    return false;
  }
  return true;
}

}  // namespace qvan::util
