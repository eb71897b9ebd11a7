/*
 * Tests the wire frame: a 24-byte header of magic, a 12-byte zero-padded command, the payload
 * length in little-endian order and the first four bytes of the payload's SHA3-256, followed by
 * the payload. DecodeMessage is exercised both on a byte span and on a Reader stream. The two
 * paths must accept the same frames and fail with identical error messages, and bytes after a
 * frame are never consumed.
 */
#include "network/message.h"

#include <gtest/gtest.h>

#include "crypto/hash.h"
#include "testutil/testutil.h"
#include "util/codec.h"

namespace qvan::network {
namespace {

using testutil::H;

const NetMagic kMagic = {'Q', 'V', 'A', 'N'};

// A 24-byte header with the given fields.
Bytes header(std::string_view command_field, uint32_t length, std::array<uint8_t, 4> checksum,
             const NetMagic& magic = kMagic) {
  // Builds a header by hand instead of with EncodeMessage, so tests can set any length or
  // checksum. The command is copied into a zero-filled field of kCommandSize bytes.
  util::ByteWriter w;
  w.Raw(magic);
  std::array<uint8_t, kCommandSize> name{};
  std::copy(command_field.begin(), command_field.end(), name.begin());
  w.Raw(name);
  w.U32(length);
  w.Raw(checksum);
  return w.Take();
}

TEST(MessageTest, EncodesTheFrameLayout) {
  // SHA3-256 of nothing begins a7ffc6f8.
  EXPECT_EQ(util::Hex(EncodeMessage("verack", {}, kMagic)),
            "5156414e" "76657261636b000000000000" "00000000" "a7ffc6f8");
  Bytes payload = H("0102");
  Bytes frame = EncodeMessage("ping", payload, kMagic);
  ASSERT_EQ(frame.size(), kMessageHeaderSize + 2);
  // Bytes 16 to 19 hold the length 2 in little-endian order. Bytes 20 to 23 hold the first four
  // bytes of SHA3-256 of the payload.
  EXPECT_EQ(util::Hex(ByteSpan(frame).subspan(16, 4)), "02000000");
  EXPECT_EQ(util::Hex(ByteSpan(frame).subspan(20, 4)), util::Hex(ByteSpan(crypto::SHA3256(payload)).first(4)));
}

TEST(MessageTest, RoundTripsCommandsAndPayloads) {
  struct Case {
    std::string command, decoded;
    size_t payload_size;
  };
  const Case cases[] = {
      {"verack", "verack", 0},
      {"inv", "inv", 37},
      {"abcdefghijkl", "abcdefghijkl", 1},   // 12 bytes: no zero byte on the wire
      {"abcdefghijklm", "abcdefghijkl", 1},  // 13 bytes: cut to 12
      {"block", "block", 300000},            // grows the buffer from a stream in steps
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    Bytes payload(c.payload_size);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
    Bytes frame = EncodeMessage(c.command, payload, kMagic);
    frame.push_back(0x99);  // bytes after the frame are left alone

    auto in_memory = DecodeMessage(frame, kMagic);
    ASSERT_TRUE(in_memory.ok()) << in_memory.error().message();
    EXPECT_EQ(in_memory->Magic, kMagic);
    EXPECT_EQ(in_memory->Command, c.decoded);
    EXPECT_EQ(in_memory->Payload, payload);

    // One trailing byte remaining shows that the streamed decode read exactly one frame.
    SpanReader stream(frame);
    // The cast selects the Reader overload rather than the span one.
    auto streamed = DecodeMessage(static_cast<Reader&>(stream), kMagic);
    ASSERT_TRUE(streamed.ok()) << streamed.error().message();
    EXPECT_EQ(streamed->Payload, payload);
    EXPECT_EQ(stream.remaining(), 1u);
  }
}

TEST(MessageTest, CommandEndsAtFirstZeroByte) {
  // The explicit length of 9 keeps the embedded zero byte. The decoder stops the command there and
  // ignores "xyz\x01".
  Bytes frame = header(std::string_view("ping\0xyz\x01", 9), 0, messageChecksum({}));
  auto msg = DecodeMessage(frame, kMagic);
  ASSERT_TRUE(msg.ok()) << msg.error().message();
  EXPECT_EQ(msg->Command, "ping");
  EXPECT_TRUE(msg->Payload.empty());
}

TEST(MessageTest, RefusesBadFrames) {
  Bytes payload = H("01020304");
  Bytes good = EncodeMessage("tx", payload, kMagic);
  // A checksum taken from the double hash is refused, so only a single SHA3-256 is accepted.
  auto double_sha3 = crypto::DoubleSHA3256(payload);
  Bytes double_checksum = header("tx", 4, {double_sha3[0], double_sha3[1], double_sha3[2], double_sha3[3]});
  double_checksum.insert(double_checksum.end(), payload.begin(), payload.end());

  struct Case {
    const char* name;
    Bytes frame;
    std::string error;
  };
  const Case cases[] = {
      {"empty", {}, "read message header: EOF"},
      {"short header", Bytes(good.begin(), good.begin() + 23), "read message header: unexpected EOF"},
      {"testnet magic", EncodeMessage("tx", payload, {'Q', 'V', 'a', 'n'}),
       "magic mismatch: expected 5156414e, got 5156616e"},
      // Only the header is there: the length is refused before any payload read.
      {"one byte over the limit", header("block", kMaxPayloadSize + 1, {}),
       "payload length 33554433 exceeds maximum 33554432"},
      {"at the limit", header("block", kMaxPayloadSize, {}), "read payload: EOF"},
      {"short payload", Bytes(good.begin(), good.end() - 1), "read payload: unexpected EOF"},
      {"double SHA3 checksum", double_checksum, "message checksum mismatch"},
      {"empty payload, zero checksum", header("verack", 0, {}), "message checksum mismatch"},
  };
  // Each frame goes through both overloads, and the two error messages must be identical.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in_memory = DecodeMessage(c.frame, kMagic);
    ASSERT_FALSE(in_memory.ok());
    EXPECT_EQ(in_memory.error().message(), c.error);
    SpanReader stream(c.frame);
    auto streamed = DecodeMessage(static_cast<Reader&>(stream), kMagic);
    ASSERT_FALSE(streamed.ok());
    EXPECT_EQ(streamed.error().message(), c.error);
  }
}

TEST(MessageTest, ReadErrorsStayRecognisable) {
  SpanReader empty({});
  // The header error wraps EOF with a prefix, yet Is still recognises ErrEOF.
  auto msg = DecodeMessage(static_cast<Reader&>(empty), kMagic);
  ASSERT_FALSE(msg.ok());
  EXPECT_TRUE(msg.error().Is(ErrEOF));
}

}  // namespace
}  // namespace qvan::network
