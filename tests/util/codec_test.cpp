/*
 * Writes one value of each ByteWriter field kind, then reads them back with ByteReader in the same
 * order. It then checks that Count refuses a length prefix that is bad or too large.
 */
#include "util/codec.h"

#include <gtest/gtest.h>

namespace qvan::util {
namespace {

TEST(Codec, RoundTripAndBounds) {
  ByteWriter w;
  w.U8(1);
  w.U16(0x0203);
  w.U32(0x04050607);
  w.U64(0x08090a0b0c0d0e0fULL);
  w.I64(-2);
  w.U32BE(0x01020304);
  w.U64BE(5);
  w.VarBytes(Bytes{9, 9});
  ByteReader r(w.bytes());
  uint8_t a;
  uint16_t b;
  uint32_t c, be32;
  uint64_t d, be64;
  int64_t e;
  Bytes f;
  uint64_t len;
  ASSERT_TRUE(r.U8(a) && r.U16(b) && r.U32(c) && r.U64(d) && r.I64(e) && r.U32BE(be32) && r.U64BE(be64));
  EXPECT_EQ(w.bytes()[1], 0x03);   // little-endian
  // 23 is the 1+2+4+8+8 bytes written before U32BE, so the byte there is the most significant one,
  // 0x01.
  EXPECT_EQ(w.bytes()[23], 0x01);  // big-endian key form
  EXPECT_EQ(b, 0x0203);
  EXPECT_EQ(e, -2);
  EXPECT_EQ(be32, 0x01020304u);
  EXPECT_EQ(be64, 5u);
  // Count reads the length prefix that VarBytes wrote, and Raw then takes exactly that many bytes.
  ASSERT_TRUE(r.Count(len));
  ASSERT_TRUE(r.Raw(len, f));
  EXPECT_EQ(f, (Bytes{9, 9}));
  EXPECT_TRUE(r.empty());
  EXPECT_FALSE(r.U8(a));

  // A count larger than what remains is refused and nothing is consumed.
  Bytes hostile{0xfe, 0xff, 0xff, 0xff, 0xff, 0x00};
  ByteReader h(hostile);
  bool bad_varint = true;
  EXPECT_FALSE(h.Count(len, &bad_varint));
  // The prefix itself decoded; only its value is larger than what remains.
  EXPECT_FALSE(bad_varint);
  EXPECT_EQ(h.offset(), 0u);
  Bytes truncated{0xfd, 0x01};
  ByteReader t(truncated);
  EXPECT_FALSE(t.Count(len, &bad_varint));
  // Here the prefix cannot be read at all, so bad_varint is set.
  EXPECT_TRUE(bad_varint);
}

}  // namespace
}  // namespace qvan::util
