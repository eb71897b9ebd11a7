/*
 * Checks the version-2 packet sessions against a reference built here from one-shot OpenSSL calls.
 * referenceKeys derives the four directional keys with HKDF-SHA256, and maskedLength and
 * referencePacket rebuild the masked length header and the ChaCha20-Poly1305 body that a session
 * should emit for a given packet counter. Sessions from sessionPair are driven through written and
 * readBack, which wrap WritePacket and ReadPacket over in-memory buffers. Byte-exact output,
 * counter advance, size limits and each read error can therefore be compared directly. The last
 * two tests run the real handshake over connected sockets, stream packets both ways at once, and
 * make the handshake fail on silence, partial data, a close or a shut stream.
 */
#include "network/transport.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <future>
#include <memory>
#include <thread>

#include "socket_pair.h"

namespace qvan::network {
namespace {

using namespace std::chrono_literals;
using crypto::SecretBytes;

// --- An independent model of the key schedule and the packet format, built
// with one-shot OpenSSL calls, against which the sessions are checked.

using Key = std::array<uint8_t, 32>;

// One content key and one length key per direction: i2r is used by the initiator to send and r2i
// by the responder.
struct Keys {
  Key content_i2r, content_r2i, length_i2r, length_r2i;
};

// Expands the secret into 128 bytes with HKDF-SHA256, a 32-byte zero salt and kV2HkdfLabel as
// info, then slices them in this order: bytes 0–31 are content i2r, 32–63 content r2i, 64–95
// length i2r and 96–127 length r2i. Any OpenSSL failure aborts, since no later comparison would
// mean anything without the keys.
Keys referenceKeys(const SecretBytes& secret) {
  std::array<uint8_t, 128> okm{};
  const std::array<uint8_t, 32> zero_salt{};
  // EVP_PKEY_derive reads len as the requested output size and writes back the number of bytes it
  // produced.
  size_t len = okm.size();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_salt(ctx, zero_salt.data(), zero_salt.size()) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_key(ctx, secret.data(), secret.size()) == 1 &&
            EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(kV2HkdfLabel.data()),
                                        kV2HkdfLabel.size()) == 1 &&
            EVP_PKEY_derive(ctx, okm.data(), &len) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) std::abort();
  Keys k;
  std::copy_n(okm.begin(), 32, k.content_i2r.begin());
  std::copy_n(okm.begin() + 32, 32, k.content_r2i.begin());
  std::copy_n(okm.begin() + 64, 32, k.length_i2r.begin());
  std::copy_n(okm.begin() + 96, 32, k.length_r2i.begin());
  return k;
}

// Builds the 12-byte nonce from four zero bytes followed by the counter in little-endian order.
// For example, counter 1 gives 00 00 00 00 01 00 00 00 00 00 00 00.
std::array<uint8_t, 12> nonce(uint64_t counter) {
  std::array<uint8_t, 12> n{};
  for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
  return n;
}

// The length field n as sent with packet number `counter`.
std::array<uint8_t, 3> maskedLength(const Key& key, uint64_t counter, size_t n) {
  // Plain ChaCha20 in OpenSSL takes a 16-byte IV whose first four bytes are the block counter.
  // Those bytes stay zero and the packet nonce fills bytes 4–15, so the mask is the start of that
  // packet number's keystream.
  std::array<uint8_t, 16> iv{};
  auto nc = nonce(counter);
  std::copy(nc.begin(), nc.end(), iv.begin() + 4);
  // n is stored as three little-endian bytes, so only values below 2^24 fit. For example, 21
  // becomes 15 00 00 before it is XORed with the keystream.
  std::array<uint8_t, 3> out = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16)};
  int len = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key.data(), iv.data()) != 1 ||
      EVP_EncryptUpdate(ctx, out.data(), &len, out.data(), 3) != 1)
    std::abort();
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// Builds the wire packet as three masked length bytes, then the ciphertext, then the tag. The
// length counts ciphertext plus tag but not the header: 5 plaintext bytes give a length of 21 and
// a 24-byte packet.
Bytes referencePacket(const Key& content, const Key& length, uint64_t counter, ByteSpan plaintext) {
  auto masked = maskedLength(length, counter, plaintext.size() + kTagSize);
  Bytes out(masked.begin(), masked.end());
  out.resize(3 + plaintext.size() + kTagSize);
  auto nc = nonce(counter);
  int len = 0, fin = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Uses the content key and the same per-counter nonce as the length mask, with no associated
  // data; the tag is placed right after the ciphertext.
  if (EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, content.data(), nc.data()) != 1 ||
      EVP_EncryptUpdate(ctx, out.data() + 3, &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx, out.data() + 3 + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, out.data() + 3 + plaintext.size()) != 1)
    std::abort();
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// Returns a fixed secret of the bytes a0 through bf, so every run derives the same keys.
SecretBytes testSecret() {
  Key k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(0xa0 + i);
  return SecretBytes(k);
}

struct SessionPair {
  Session initiator, responder;
};

// Derives both ends from one secret, differing only in the role flag.
SessionPair sessionPair(const SecretBytes& secret) {
  auto i = deriveSession(secret, true);
  auto r = deriveSession(secret, false);
  if (!i.ok() || !r.ok()) std::abort();
  return {std::move(*i), std::move(*r)};
}

// A write error is recorded as a test failure, and whatever was buffered is still returned so that
// the comparison also fails visibly.
Bytes written(Session& s, ByteSpan plaintext) {
  BufferWriter w;
  if (auto err = s.WritePacket(w, plaintext)) ADD_FAILURE() << err.message();
  return w.bytes;
}

// Bytes left over in the span mean the session consumed less than a whole packet, which is
// flagged.
Bytes readBack(Session& s, ByteSpan packet) {
  SpanReader r(packet);
  auto p = s.ReadPacket(r);
  if (!p.ok()) {
    ADD_FAILURE() << p.error().message();
    return {};
  }
  EXPECT_EQ(r.remaining(), 0u);
  return *p;
}

TEST(TransportTest, PacketsMatchTheKeyScheduleAndCounters) {
  SecretBytes secret = testSecret();
  Keys k = referenceKeys(secret);
  auto [ini, res] = sessionPair(secret);
  const Bytes first = {'h', 'e', 'l', 'l', 'o'}, second(100, 0x5a);
  // Counter 0, then 1, in each direction; the initiator sends with the
  // initiator→responder keys and the responder with the others.
  EXPECT_EQ(written(ini, first), referencePacket(k.content_i2r, k.length_i2r, 0, first));
  EXPECT_EQ(written(ini, second), referencePacket(k.content_i2r, k.length_i2r, 1, second));
  EXPECT_EQ(written(res, first), referencePacket(k.content_r2i, k.length_r2i, 0, first));
  EXPECT_EQ(written(res, second), referencePacket(k.content_r2i, k.length_r2i, 1, second));
  // Receive counters are separate from send counters: res has already sent two packets but still
  // expects the peer's packet 0.
  EXPECT_EQ(readBack(res, referencePacket(k.content_i2r, k.length_i2r, 0, first)), first);
  EXPECT_EQ(readBack(ini, referencePacket(k.content_r2i, k.length_r2i, 0, second)), second);
}

TEST(TransportTest, RoundTripsFromEmptyToLargestPlaintext) {
  auto [ini, res] = sessionPair(testSecret());
  // Size 0 yields a packet of only header and tag. V2MaxPacketPayload is the largest accepted
  // size; one byte more is refused in the next test.
  for (size_t size : {size_t{0}, size_t{1}, size_t{1000}, V2MaxPacketPayload}) {
    SCOPED_TRACE(size);
    Bytes plaintext(size, static_cast<uint8_t>(size));
    Bytes packet = written(ini, plaintext);
    ASSERT_EQ(packet.size(), 3 + size + kTagSize);
    EXPECT_EQ(readBack(res, packet), plaintext);
    // Each iteration advances both directions by one packet, so the later sizes also check
    // counters 1 to 3.
    EXPECT_EQ(readBack(ini, written(res, plaintext)), plaintext);
  }
}

TEST(TransportTest, RefusesOversizedPlaintextBeforeWriting) {
  auto [ini, res] = sessionPair(testSecret());
  BufferWriter w;
  Bytes big(V2MaxPacketPayload + 1);
  // The size check runs before anything is written: the buffer stays empty and the send counter
  // does not move.
  EXPECT_EQ(ini.WritePacket(w, big).message(), "v2transport: payload 4194305 exceeds max 4194304");
  EXPECT_TRUE(w.bytes.empty());
  // No counter moved: the next packet is still the peer's packet 0.
  EXPECT_EQ(readBack(res, written(ini, Bytes{1, 2, 3})), (Bytes{1, 2, 3}));
}

TEST(TransportTest, RefusesBadPackets) {
  SecretBytes secret = testSecret();
  Keys k = referenceKeys(secret);
  // A valid 59-byte packet at counter 0: 3 header bytes, 40 ciphertext bytes and 16 tag bytes. The
  // truncation and bit-flip cases are cut from it.
  Bytes good = referencePacket(k.content_i2r, k.length_i2r, 0, Bytes(40, 7));
  // Builds a correctly masked header announcing n, followed by 64 filler bytes. A length refused
  // on sight must leave all 64 bytes unread, which shows the check happens before the body is
  // read.
  auto lengthOnly = [&](size_t n) {
    auto m = maskedLength(k.length_i2r, 0, n);
    Bytes b(m.begin(), m.end());
    b.resize(b.size() + 64, 0xee);  // must stay unread
    return b;
  };
  auto flipped = [&](size_t byte, int bit) {
    Bytes b = good;
    b[byte] ^= static_cast<uint8_t>(1 << bit);
    return b;
  };
  struct Case {
    const char* name;
    Bytes input;
    std::string error;
    size_t left_unread;
  };
  const std::string auth = "v2transport: authentication failed: chacha20poly1305: message authentication failed";
  // "nothing" is a clean EOF, while a partial header is an unexpected EOF. 4194321 is one above
  // kMaxCiphertext, which the message and the payload limit put at 4194304 plus the 16-byte tag.
  // Byte 3 is the first ciphertext byte, byte 23 lies inside the ciphertext, and the last byte
  // ends the tag.
  const Case cases[] = {
      {"nothing", {}, "v2transport: read length: EOF", 0},
      {"two length bytes", Bytes(good.begin(), good.begin() + 2), "v2transport: read length: unexpected EOF", 0},
      {"length 15", lengthOnly(15), "v2transport: ciphertext length 15 < tag size 16", 64},
      {"length 0", lengthOnly(0), "v2transport: ciphertext length 0 < tag size 16", 64},
      {"length 4194321", lengthOnly(kMaxCiphertext + 1), "v2transport: ciphertext length 4194321 > max", 64},
      {"short ciphertext", Bytes(good.begin(), good.end() - 1), "v2transport: read ciphertext: unexpected EOF", 0},
      {"first ciphertext bit", flipped(3, 0), auth, 0},
      {"middle ciphertext bit", flipped(3 + 20, 5), auth, 0},
      {"last tag bit", flipped(good.size() - 1, 7), auth, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh sessions for each case, so every case reads at receive counter 0.
    auto [ini, res] = sessionPair(secret);
    SpanReader r(c.input);
    auto p = res.ReadPacket(r);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message(), c.error);
    EXPECT_EQ(r.remaining(), c.left_unread);
  }
  auto [ini, res] = sessionPair(secret);
  // Byte 10 lies inside the ciphertext. The failure must also match ErrAuthFailed, not only the
  // error text.
  Bytes bad = flipped(10, 3);
  SpanReader r(bad);
  EXPECT_TRUE(res.ReadPacket(r).error().Is(ErrAuthFailed));
}

TEST(TransportTest, CountersAdvanceEvenWhenOpeningFails) {
  auto [ini, res] = sessionPair(testSecret());
  Bytes p0 = written(ini, Bytes{1});
  Bytes p1 = written(ini, Bytes{2});
  // Flipping the last tag byte makes opening p0 fail. p1 opens only if that failure still used up
  // counter 0, because p1 was sealed with counter 1.
  p0.back() ^= 1;
  SpanReader r(p0);
  EXPECT_FALSE(res.ReadPacket(r).ok());
  EXPECT_EQ(readBack(res, p1), Bytes{2});
}

TEST(TransportTest, LengthMaskNeedsThreeBytes) {
  // A mask over anything other than exactly 3 bytes is refused and leaves the length cipher's
  // counter at 0.
  auto c = lengthCipher::New(Key{});
  ASSERT_TRUE(c.ok());
  std::array<uint8_t, 4> four{};
  EXPECT_EQ(c->mask(four).message(), "v2transport: length mask must be 3 bytes");
  EXPECT_EQ(c->counter(), 0u);
}

// --- Handshakes over socket pairs.

TEST(SessionConcurrentTest, HandshakeThenPacketsBothWays) {
  StreamPair c = SocketPair();
  // Both ends get the handshake deadline, so a stuck handshake fails instead of hanging the test.
  c.a->SetDeadline(FdStream::Clock::now() + v2HandshakeTimeout);
  c.b->SetDeadline(FdStream::Clock::now() + v2HandshakeTimeout);
  // The responder runs on another thread because each side blocks while waiting for the other's
  // public key.
  auto accepted = std::async(std::launch::async, [&] { return AcceptV2(*c.b); });
  auto ini = InitiateV2(*c.a);
  auto res = accepted.get();
  ASSERT_TRUE(ini.ok()) << ini.error().message();
  ASSERT_TRUE(res.ok()) << res.error().message();
  // The deadlines are cleared so that the packet exchange is not bound by the handshake timeout.
  c.a->ClearDeadline();
  c.b->ClearDeadline();

  // Full duplex: each side's writer and reader run at the same time.
  constexpr int kPackets = 20;
  // Starts a writer that sends packets of 0, 1000, …, 19000 bytes, packet i filled with tag+i. The
  // caller owns the returned thread and must join it.
  auto pump = [](Session& s, FdStream& conn, uint8_t tag) {
    std::thread writer([&s, &conn, tag] {
      for (int i = 0; i < kPackets; ++i) {
        Bytes p(1000 * i, static_cast<uint8_t>(tag + i));
        if (auto err = s.WritePacket(conn, p)) ADD_FAILURE() << err.message();
      }
    });
    return writer;
  };
  std::thread wa = pump(*ini, *c.a, 0x10), wb = pump(*res, *c.b, 0x80);
  // The main thread alternates between the two directions while both writers are still sending.
  // Each direction must deliver in order with the expected contents.
  for (int i = 0; i < kPackets; ++i) {
    auto from_a = res->ReadPacket(*c.b);
    auto from_b = ini->ReadPacket(*c.a);
    ASSERT_TRUE(from_a.ok() && from_b.ok());
    EXPECT_EQ(*from_a, Bytes(1000 * i, static_cast<uint8_t>(0x10 + i)));
    EXPECT_EQ(*from_b, Bytes(1000 * i, static_cast<uint8_t>(0x80 + i)));
  }
  wa.join();
  wb.join();
}

TEST(SessionConcurrentTest, HandshakeFailures) {
  struct Case {
    const char* name;
    bool initiating;
    size_t peer_sends;   // bytes the peer writes before it stalls or closes
    bool peer_closes;    // closes after sending, instead of stalling
    bool shut_our_side;  // our stream is shut down before we start
    std::string error;
  };
  const Case cases[] = {
      {"responder, peer sends 63 bytes and stalls", false, 63, false, false, "v2transport: recv pubkey: i/o timeout"},
      {"initiator, peer stays silent", true, 0, false, false, "v2transport: recv pubkey: i/o timeout"},
      {"responder, peer sends 10 bytes and closes", false, 10, true, false,
       "v2transport: recv pubkey: unexpected EOF"},
      {"responder, peer closes at once", false, 0, true, false, "v2transport: recv pubkey: EOF"},
      {"initiator on a shut connection", true, 0, false, true, "v2transport: send pubkey: use of closed connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamPair conn = SocketPair();
    // The peer's bytes are queued before our side starts.
    ASSERT_TRUE(conn.b->WriteAll(Bytes(c.peer_sends, 0x42)).ok());
    // Dropping b closes the peer end, so a short send ends in EOF rather than a stall.
    if (c.peer_closes) conn.b.reset();
    if (c.shut_our_side) conn.a->Shutdown();
    // The 200ms deadline turns a silent or stalled peer into an i/o timeout.
    conn.a->SetDeadline(FdStream::Clock::now() + 200ms);
    auto s = c.initiating ? InitiateV2(*conn.a) : AcceptV2(*conn.a);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.error);
  }
}

}  // namespace
}  // namespace qvan::network
