// The nonce rate of libqvan_gpu on the machine's OpenCL device (PoCL's CPU
// device where there is no GPU). For information: a target no hash meets
// makes every call run its whole batch.
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "qvan_gpu.h"

int main() {
  const int rc = qvan_gpu_init();
  if (rc != QVAN_GPU_OK) {
    std::printf("gpu_mine: no OpenCL device (qvan_gpu_init rc=%d); nothing measured\n", rc);
    return 0;
  }
  std::array<uint8_t, 96> header{};
  for (size_t i = 0; i < header.size(); ++i) header[i] = static_cast<uint8_t>(i * 13 + 1);
  const std::array<uint8_t, 32> target{};  // all zero: never met
  uint64_t nonce = 0;
  int found = 0;

  constexpr uint64_t kBatch = uint64_t{1} << 22;
  // The first call pays for the kernel's first launch; leave it out.
  if (qvan_gpu_mine(header.data(), target.data(), 0, kBatch / 16, &nonce, &found) != QVAN_GPU_OK) {
    std::printf("gpu_mine: qvan_gpu_mine failed\n");
    qvan_gpu_shutdown();
    return 1;
  }
  using Clock = std::chrono::steady_clock;
  const auto begin = Clock::now();
  uint64_t done = 0;
  uint64_t start = kBatch;
  while (done == 0 || Clock::now() - begin < std::chrono::seconds(3)) {
    if (qvan_gpu_mine(header.data(), target.data(), start, kBatch, &nonce, &found) != QVAN_GPU_OK) {
      std::printf("gpu_mine: qvan_gpu_mine failed\n");
      qvan_gpu_shutdown();
      return 1;
    }
    done += kBatch;
    start += kBatch;
  }
  const double secs = std::chrono::duration<double>(Clock::now() - begin).count();
  std::printf("gpu_mine: %llu nonces in %.2f s: %.0f nonces/s (batches of %llu)\n",
              static_cast<unsigned long long>(done), secs, static_cast<double>(done) / secs,
              static_cast<unsigned long long>(kBatch));
  qvan_gpu_shutdown();
  return 0;
}
