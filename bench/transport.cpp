// Throughput of the encrypted transport: 1 MiB frames written by one thread
// through Session::WritePacket into a socket pair and read back with
// ReadPacket by another, beside raw OpenSSL ChaCha20-Poly1305 seal + open
// of the same sizes on one thread with reused contexts, measured in the
// same run. Usage: bench_transport [frames] (default 256).
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "network/message.h"
#include "network/transport.h"

using namespace qvan;
using namespace qvan::network;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kFrameSize = 1 << 20;

void die(const char* what) {
  std::fprintf(stderr, "bench_transport: %s\n", what);
  std::exit(1);
}

// Decimal megabytes (1e6 bytes) per second, while frames are sized in MiB.
double mbPerSecond(size_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

// A fresh random key per call; sender and receiver derive from it with opposite role flags, so
// each packet the sender seals, the receiver can open.
double sessionRate(const util::Bytes& frame, int frames) {
  std::array<uint8_t, 32> k;
  if (RAND_bytes(k.data(), k.size()) != 1) die("random");
  crypto::SecretBytes secret(k);
  auto sender = deriveSession(secret, true);
  auto receiver = deriveSession(secret, false);
  int fds[2];
  if (!sender.ok() || !receiver.ok() || ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) die("setup");
  FdStream out(fds[0]), in(fds[1]);

  // The clock covers thread start, both ends and the socket copies.
  auto start = Clock::now();
  // The writer needs its own thread: a 1 MiB write into a socket pair blocks once the socket
  // buffer fills, until this thread reads.
  std::thread writer([&] {
    for (int i = 0; i < frames; ++i)
      if (sender->WritePacket(out, frame)) die("write");
  });
  for (int i = 0; i < frames; ++i) {
    auto p = receiver->ReadPacket(in);
    if (!p.ok() || p->size() != frame.size()) die("read");
  }
  writer.join();
  return mbPerSecond(frame.size() * frames, Clock::now() - start);
}

double rawRate(const util::Bytes& frame, int frames) {
  std::array<uint8_t, 32> key{};
  std::array<uint8_t, 12> nonce{};
  EVP_CIPHER* aead = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  // Both contexts are keyed once, before the clock starts; each frame only sets a new nonce, so
  // key setup is not timed.
  if (!aead || EVP_EncryptInit_ex2(enc, aead, key.data(), nullptr, nullptr) != 1 ||
      EVP_DecryptInit_ex2(dec, aead, key.data(), nullptr, nullptr) != 1)
    die("raw setup");
  // Holds the ciphertext in the first n bytes and the tag right after it, at offset n.
  util::Bytes sealed(frame.size() + kTagSize);
  const int n = static_cast<int>(frame.size());
  auto start = Clock::now();
  for (int i = 0; i < frames; ++i) {
    // Only byte 4 of the nonce changes, taking i's low byte, so nonces repeat every 256 frames.
    nonce[4] = static_cast<uint8_t>(i);
    int len = 0, fin = 0;
    if (EVP_EncryptInit_ex2(enc, nullptr, nullptr, nonce.data(), nullptr) != 1 ||
        EVP_EncryptUpdate(enc, sealed.data(), &len, frame.data(), n) != 1 ||
        EVP_EncryptFinal_ex(enc, sealed.data() + len, &fin) != 1 ||
        EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, kTagSize, sealed.data() + n) != 1)
      die("seal");
    // The expected tag is set before decryption so that DecryptFinal can check it; decryption runs
    // in place over sealed.
    if (EVP_DecryptInit_ex2(dec, nullptr, nullptr, nonce.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, kTagSize, sealed.data() + n) != 1 ||
        EVP_DecryptUpdate(dec, sealed.data(), &len, sealed.data(), n) != 1 ||
        EVP_DecryptFinal_ex(dec, sealed.data() + len, &fin) != 1)
      die("open");
  }
  // Read before the contexts are freed, so cleanup stays out of the rate.
  auto elapsed = Clock::now() - start;
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  EVP_CIPHER_free(aead);
  return mbPerSecond(frame.size() * frames, elapsed);
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, which the check below rejects.
  int frames = argc > 1 ? std::atoi(argv[1]) : 256;
  if (frames <= 0) die("frames must be positive");
  // One whole frame of exactly 1 MiB, as the peer writer sends it.
  util::Bytes payload(kFrameSize - kMessageHeaderSize, 0xa5);
  util::Bytes frame = EncodeMessage("block", payload, {'Q', 'V', 'A', 'N'});

  sessionRate(frame, 8);  // warm-up: page faults, algorithm fetches
  rawRate(frame, 8);
  // Measured after the warm-ups, with the same frame for both, so the two rates compare like for
  // like.
  double session = sessionRate(frame, frames);
  double raw = rawRate(frame, frames);
  std::printf("transport: %d frames of 1 MiB through a session over a socket pair: %.0f MB/s\n", frames, session);
  std::printf("raw ChaCha20-Poly1305 seal+open of 1 MiB, one thread:             %.0f MB/s\n", raw);
  // Above 1 means the session outpaced raw seal and open; for example, 1200 over 1500 MB/s prints
  // 0.80.
  std::printf("ratio session/raw: %.2f (goal >= 0.60)\n", session / raw);
  return 0;
}
