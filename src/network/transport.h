// The encrypted peer transport. A connection opens with an unauthenticated
// key exchange: each side sends a 64-byte ElligatorSwift encoding of an
// ephemeral public key, the initiator first. Both derive four keys with
// HKDF-SHA256 (empty salt, info "quorvan/v2-transport/v1") from the x-only
// ECDH secret. Every message frame then travels as one packet: its
// ciphertext length as 3 little-endian bytes masked with a fresh ChaCha20
// keystream, then the ChaCha20-Poly1305 ciphertext and tag. Nonces are
// 4 zero bytes ‖ the direction's packet counter; no associated data, no
// rekeying. Every error text starts with "v2transport: ".
//
// The functions take their byte stream as given: the caller sets any read
// and write deadlines on it (the handshake as a whole gets
// v2HandshakeTimeout).
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "crypto/ellswift.h"
#include "network/stream.h"
#include "network/transport_cipher.h"
#include "util/result.h"

namespace qvan::network {

constexpr size_t ellswiftPubKeySize = 64;
// Largest plaintext of one packet (4 MiB) and the ciphertext it gives.
constexpr size_t V2MaxPacketPayload = 4194304;
constexpr size_t kMaxCiphertext = V2MaxPacketPayload + kTagSize;
constexpr std::chrono::seconds v2HandshakeTimeout{30};
inline constexpr std::string_view kV2HkdfLabel = "quorvan/v2-transport/v1";

// The state of one encrypted connection, made by the handshake and kept
// until the connection closes. Needs no lock: the send half (WritePacket)
// belongs to one task and the receive half (ReadPacket) to another; neither
// half may be used by two tasks at once.
class Session {
 public:
  // Seals `plaintext` (one whole frame) and writes the masked length, then
  // the ciphertext. Errors: "v2transport: payload %d exceeds max %d" (nothing
  // written, no counter moved); "v2transport: write length: %w";
  // "v2transport: write ciphertext: %w"; cipher failures unchanged.
  Error WritePacket(Writer& w, ByteSpan plaintext);

  // Reads and opens one packet. Errors: "v2transport: read length: %w";
  // "v2transport: ciphertext length %d < tag size %d"; "v2transport:
  // ciphertext length %d > max" (both before reading further); "v2transport:
  // read ciphertext: %w"; "v2transport: authentication failed: %w".
  // After any error the session is out of step and must be dropped.
  Result<Bytes> ReadPacket(Reader& r);

 private:
  friend Result<Session> deriveSession(const crypto::SecretBytes& secret, bool initiating);
  Session(packetCipherImpl send_content, packetCipherImpl recv_content, lengthCipher send_length,
          lengthCipher recv_length)
      : sendContent_(std::move(send_content)),
        recvContent_(std::move(recv_content)),
        sendLength_(std::move(send_length)),
        recvLength_(std::move(recv_length)) {}

  packetCipherImpl sendContent_;
  packetCipherImpl recvContent_;
  lengthCipher sendLength_;
  lengthCipher recvLength_;
};

// The key schedule: HKDF-SHA256 over the 32-byte shared secret gives 128
// bytes, split into the content keys initiator→responder and
// responder→initiator, then the length keys in the same order; the
// initiator sends with the first of each pair, the responder with the
// second. Errors: "v2transport: hkdf: %w"; cipher set-up failures.
Result<Session> deriveSession(const crypto::SecretBytes& secret, bool initiating);

// Creates an ephemeral key, exchanges the 64-byte encodings in turn (the
// initiator writes first, the responder reads first), computes the BIP 324
// shared secret and derives the session. Nothing else is read or written.
// Errors: "v2transport: ellswift keygen: %w", "v2transport: send pubkey:
// %w", "v2transport: recv pubkey: %w" (also for a short read or a passed
// deadline), "v2transport: V2Ecdh: %w", and those of deriveSession.
Result<Session> performHandshake(Stream& s, bool initiating);

// The dialling side's handshake.
inline Result<Session> InitiateV2(Stream& s) { return performHandshake(s, true); }
// The accepting side's handshake.
inline Result<Session> AcceptV2(Stream& s) { return performHandshake(s, false); }

}  // namespace qvan::network
