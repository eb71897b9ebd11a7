// Arbitrary packets into ReadPacket of an established session.
//
// First input byte even: the rest is read as a raw packet stream, packet
// after packet until the first error. Odd: the rest is sent as a plaintext
// by the peer's session, one bit of the packet is flipped when the second
// byte asks for it, and the read must fail exactly when a bit was flipped.
#include <cstdint>
#include <cstdlib>

#include "network/transport.h"

using namespace qvan;
using namespace qvan::network;

namespace {

crypto::SecretBytes fixedSecret() {
  std::array<uint8_t, 32> k{};
  k.fill(0x5c);
  return crypto::SecretBytes(k);
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const crypto::SecretBytes secret = fixedSecret();
  auto sender = deriveSession(secret, true);
  auto receiver = deriveSession(secret, false);
  check(sender.ok() && receiver.ok());
  util::ByteSpan rest(data + 2, size - 2);

  if ((data[0] & 1) == 0) {
    SpanReader r(util::ByteSpan(data + 1, size - 1));
    while (r.remaining() > 0) {
      auto p = receiver->ReadPacket(r);
      if (!p.ok()) break;
      check(p->size() <= V2MaxPacketPayload);
    }
    return 0;
  }

  BufferWriter w;
  check(sender->WritePacket(w, rest).ok());
  bool flip = data[1] & 1;
  if (flip) {
    // Bits of the length field and of the sealed bytes alike.
    size_t bit = (static_cast<size_t>(data[1]) * 131 + rest.size()) % (w.bytes.size() * 8);
    w.bytes[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
  }
  SpanReader r(w.bytes);
  auto p = receiver->ReadPacket(r);
  check(p.ok() == !flip);
  if (p.ok()) check(*p == util::Bytes(rest.begin(), rest.end()));
  return 0;
}
