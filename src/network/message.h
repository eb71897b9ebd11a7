// The peer protocol's message frame: a 24-byte header (network magic,
// command, payload length, checksum) followed by the payload. Pure
// functions without state; safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "network/stream.h"
#include "util/bytes.h"
#include "util/result.h"

namespace qvan::network {

using util::Result;

// The 4 magic bytes that open every frame (the network's MagicBytes).
using NetMagic = std::array<uint8_t, 4>;

constexpr size_t kMessageHeaderSize = 24;
constexpr size_t kCommandSize = 12;
// Largest payload of one frame (32 MiB); exactly this much is allowed.
constexpr uint32_t kMaxPayloadSize = 33554432;

// The complete command vocabulary.
namespace cmd {
inline constexpr std::string_view Version = "version";
inline constexpr std::string_view VerAck = "verack";
inline constexpr std::string_view Ping = "ping";
inline constexpr std::string_view Pong = "pong";
inline constexpr std::string_view Inv = "inv";
inline constexpr std::string_view GetData = "getdata";
inline constexpr std::string_view Tx = "tx";
inline constexpr std::string_view Block = "block";
inline constexpr std::string_view GetBlocks = "getblocks";
inline constexpr std::string_view GetHeaders = "getheaders";
inline constexpr std::string_view Headers = "headers";
}  // namespace cmd

// A decoded or to-be-sent message. `Magic` is only filled by DecodeMessage.
struct NetMessage {
  NetMagic Magic{};
  std::string Command;
  Bytes Payload;
};

// First 4 bytes of SHA3-256 of the payload (one pass).
std::array<uint8_t, 4> messageChecksum(ByteSpan payload);

// The complete frame in one buffer. A command longer than 12 bytes is cut to
// 12; a payload above kMaxPayloadSize is the caller's fault (the receiver
// refuses it). Never fails.
Bytes EncodeMessage(std::string_view command, ByteSpan payload, const NetMagic& magic);

// Reads one frame from `r`, checking in order: header read ("read message
// header: %w"), magic ("magic mismatch: expected %x, got %x"), length
// ("payload length %d exceeds maximum %d", before any payload byte is read),
// payload read ("read payload: %w") and checksum ("message checksum
// mismatch"). The command ends at its first zero byte. Memory for the
// payload grows with the bytes that actually arrive, so a header that
// announces a large payload reserves little until it is sent.
Result<NetMessage> DecodeMessage(Reader& r, const NetMagic& magic);

// The same over a frame already in memory (the plaintext of one encrypted
// packet); bytes after the frame are ignored.
Result<NetMessage> DecodeMessage(ByteSpan frame, const NetMagic& magic);

}  // namespace qvan::network
