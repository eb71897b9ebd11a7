/*
 * Implements the encrypted transport. performHandshake exchanges ElligatorSwift public keys, in an
 * order set by role, and turns them into a shared secret with V2Ecdh. deriveSession expands that
 * secret with HKDF-SHA256 into four 32-byte keys: a content cipher and a length cipher for each
 * direction. WritePacket and ReadPacket frame each message as a masked 3-byte little-endian
 * length, then the sealed ciphertext with its tag. The two ends must pass opposite initiating
 * values or their keys will not match.
 */
#include "network/transport.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <array>
#include <memory>

namespace qvan::network {

namespace {

// Four 32-byte keys, laid out as the index comment in deriveSession describes.
constexpr size_t kKeyScheduleSize = 4 * 32;

const EVP_KDF* hkdf() {
  // Fetched once per process; if the fetch fails, it stays null and every expandKeys call fails.
  static const EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

// HKDF-SHA256 with an empty salt (the same as 32 zero bytes) and our label.
Error expandKeys(const crypto::SecretBytes& secret, std::span<uint8_t, kKeyScheduleSize> out) {
  if (hkdf() == nullptr) return Error::New("hkdf unavailable");
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(const_cast<EVP_KDF*>(hkdf())),
                                                                  &EVP_KDF_CTX_free);
  // A mutable array, because the OSSL_PARAM constructor takes a non-const char pointer.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(kV2HkdfLabel.data()),
                                        kV2HkdfLabel.size()),
      OSSL_PARAM_construct_end(),
  };
  if (!ctx || EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    // Empties this thread's OpenSSL error queue so the failure does not remain queued for later
    // OpenSSL calls.
    ERR_clear_error();
    return Error::New("derive failed");
  }
  return {};
}

}  // namespace

Result<Session> deriveSession(const crypto::SecretBytes& secret, bool initiating) {
  std::array<uint8_t, kKeyScheduleSize> okm{};
  if (auto err = expandKeys(secret, okm)) return util::Wrapf(err, "v2transport: hkdf");
  auto key = [&okm](size_t i) { return std::span<const uint8_t, 32>(okm.data() + 32 * i, 32); };
  // 0: content initiator→responder, 1: content responder→initiator,
  // 2: length initiator→responder, 3: length responder→initiator.
  size_t send = initiating ? 0 : 1, recv = initiating ? 1 : 0;
  auto send_content = packetCipherImpl::New(key(send));
  auto recv_content = packetCipherImpl::New(key(recv));
  auto send_length = lengthCipher::New(key(2 + send));
  auto recv_length = lengthCipher::New(key(2 + recv));
  // The key material is wiped before any error is checked, so it is also cleared when a cipher
  // failed to build.
  OPENSSL_cleanse(okm.data(), okm.size());
  for (const Error& err : {send_content.error(), recv_content.error(), send_length.error(), recv_length.error()})
    if (err) return err;
  return Session(std::move(*send_content), std::move(*recv_content), std::move(*send_length),
                 std::move(*recv_length));
}

Result<Session> performHandshake(Stream& s, bool initiating) {
  auto key = crypto::EllSwiftCreate();
  if (!key.ok()) return util::Wrapf(key.error(), "v2transport: ellswift keygen");

  crypto::EllSwiftPubKey theirs{};
  auto send = [&] {
    if (auto err = s.WriteAll(key->pub)) return util::Wrapf(err, "v2transport: send pubkey");
    return Error();
  };
  auto recv = [&] {
    if (auto err = s.ReadFull(theirs)) return util::Wrapf(err, "v2transport: recv pubkey");
    return Error();
  };
  // The initiator writes its key and then reads; the responder reads and then writes.
  if (auto err = initiating ? send() : recv()) return err;
  if (auto err = initiating ? recv() : send()) return err;

  // Both public keys and the role go into V2Ecdh so that the two ends compute the same secret.
  auto secret = crypto::V2Ecdh(key->priv, theirs, key->pub, initiating);
  if (!secret.ok()) return util::Wrapf(secret.error(), "v2transport: V2Ecdh");
  return deriveSession(*secret, initiating);
}

Error Session::WritePacket(Writer& w, ByteSpan plaintext) {
  if (plaintext.size() > V2MaxPacketPayload)
    return util::Errorf("v2transport: payload {} exceeds max {}", plaintext.size(), V2MaxPacketPayload);
  // One buffer: the 3-byte length field, then the ciphertext and tag.
  const size_t n = plaintext.size() + kTagSize;
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(3 + n);
  std::span<uint8_t> length(buf.get(), 3), sealed(buf.get() + 3, n);
  if (auto err = sendContent_.seal(plaintext, sealed)) return err;
  // The length counts the ciphertext and tag and is written little-endian: n = 0x012345 gives
  // bytes 45 23 01 before masking.
  for (int i = 0; i < 3; ++i) length[i] = static_cast<uint8_t>(n >> (8 * i));
  if (auto err = sendLength_.mask(length)) return err;
  if (auto err = w.WriteAll(length)) return util::Wrapf(err, "v2transport: write length");
  if (auto err = w.WriteAll(sealed)) return util::Wrapf(err, "v2transport: write ciphertext");
  return {};
}

Result<Bytes> Session::ReadPacket(Reader& r) {
  std::array<uint8_t, 3> length{};
  if (auto err = r.ReadFull(length)) return util::Wrapf(err, "v2transport: read length");
  if (auto err = recvLength_.mask(length)) return err;
  const size_t n = length[0] | size_t{length[1]} << 8 | size_t{length[2]} << 16;
  // Both bounds are checked before the buffer is allocated, so a bad length cannot cause a large
  // allocation.
  if (n < kTagSize) return util::Errorf("v2transport: ciphertext length {} < tag size {}", n, kTagSize);
  if (n > kMaxCiphertext) return util::Errorf("v2transport: ciphertext length {} > max", n);

  Bytes buf(n);
  if (auto err = r.ReadFull(buf)) return util::Wrapf(err, "v2transport: read ciphertext");
  if (auto err = recvContent_.open(buf)) return util::Wrapf(err, "v2transport: authentication failed");
  // After open succeeds, the buffer is cut down to the plaintext by dropping the trailing tag.
  buf.resize(n - kTagSize);
  return buf;
}

}  // namespace qvan::network
