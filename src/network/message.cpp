/*
 * Encodes and decodes the peer protocol's frames. EncodeMessage lays out magic, zero-padded
 * command, length, checksum and payload in one buffer. Both DecodeMessage overloads go through
 * decodeFrame and differ only in how many bytes they say are readable. decodeFrame reads the fixed
 * header, checks magic and length, reads the payload in growing steps and checks the checksum
 * last.
 */
#include "network/message.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "crypto/hash.h"
#include "util/codec.h"

namespace qvan::network {

namespace {

// Payload bytes reserved ahead of their arrival from a stream whose length
// is unknown; the buffer then doubles as bytes come in.
constexpr size_t kFirstPayloadChunk = 64 * 1024;

// `available`: bytes known to be readable from `r` (the rest of an
// in-memory frame), or SIZE_MAX for a stream.
Result<NetMessage> decodeFrame(Reader& r, const NetMagic& magic, size_t available) {
  std::array<uint8_t, kMessageHeaderSize> header{};
  if (auto err = r.ReadFull(header)) return util::Wrapf(err, "read message header");
  util::ByteReader hr(header);

  NetMessage msg;
  hr.Array(msg.Magic);
  if (msg.Magic != magic) return util::Errorf("magic mismatch: expected {}, got {}", util::Hex(magic), util::Hex(msg.Magic));

  ByteSpan command;
  hr.Span(kCommandSize, command);
  // A 12-byte command has no zero byte and is kept whole.
  auto end = std::find(command.begin(), command.end(), uint8_t{0});
  msg.Command.assign(command.begin(), end);

  uint32_t length = 0;
  std::array<uint8_t, 4> checksum{};
  hr.U32(length);
  hr.Array(checksum);
  if (length > kMaxPayloadSize) return util::Errorf("payload length {} exceeds maximum {}", length, kMaxPayloadSize);

  // Leaves the payload bytes the frame can hold; the stream's SIZE_MAX stays as is, so the growth
  // path below is taken.
  if (available != std::numeric_limits<size_t>::max()) available -= kMessageHeaderSize;
  size_t got = 0;
  while (got < length) {
    // A stream announcing 204800 bytes grows the buffer to 65536, then 131072, then 204800; an
    // in-memory frame holding the whole payload is read in one step.
    size_t next = length <= available ? length : std::min<size_t>(length, std::max(got * 2, kFirstPayloadChunk));
    msg.Payload.resize(next);
    if (auto err = r.ReadFull(std::span(msg.Payload).subspan(got))) return util::Wrapf(err, "read payload");
    got = next;
  }

  // Checked only after the whole payload arrived.
  if (messageChecksum(msg.Payload) != checksum) return Error::New("message checksum mismatch");
  return msg;
}

}  // namespace

std::array<uint8_t, 4> messageChecksum(ByteSpan payload) {
  util::Hash h = crypto::SHA3256(payload);
  std::array<uint8_t, 4> out{};
  std::memcpy(out.data(), h.data(), out.size());
  return out;
}

Bytes EncodeMessage(std::string_view command, ByteSpan payload, const NetMagic& magic) {
  util::ByteWriter w(kMessageHeaderSize + payload.size());
  w.Raw(magic);
  std::array<uint8_t, kCommandSize> name{};
  // The array is zero-filled, so shorter commands end at a zero byte as decodeFrame expects.
  std::copy_n(command.begin(), std::min(command.size(), kCommandSize), name.begin());
  w.Raw(name);
  w.U32(static_cast<uint32_t>(payload.size()));
  w.Raw(messageChecksum(payload));
  w.Raw(payload);
  return w.Take();
}

Result<NetMessage> DecodeMessage(Reader& r, const NetMagic& magic) {
  return decodeFrame(r, magic, std::numeric_limits<size_t>::max());
}

Result<NetMessage> DecodeMessage(ByteSpan frame, const NetMagic& magic) {
  SpanReader r(frame);
  return decodeFrame(r, magic, frame.size());
}

}  // namespace qvan::network
