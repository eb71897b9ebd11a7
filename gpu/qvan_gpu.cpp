// The OpenCL nonce search behind qvan_gpu.h.
//
// One work item hashes one nonce. A batch is cut into launches of at most
// kLaunchSize nonces; after each launch the host reads the lowest hit
// offset of that launch (an atomic minimum on the device), so a batch ends
// at the first launch that holds a hit and the reported nonce is the
// lowest of the batch.
#define CL_TARGET_OPENCL_VERSION 120
#include "qvan_gpu.h"

#include <CL/cl.h>

#include <cstdlib>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Marks "no hit". The kernel only lowers the result with atomic_min and every real offset is below
// kLaunchSize, so this value left in the result means no work item met the target.
constexpr uint32_t kNoHit = std::numeric_limits<uint32_t>::max();
// Nonces per launch, 2^18 = 262144, so a launch's offsets fit in 32 bits. A batch of 600000 nonces
// runs as 262144 + 262144 + 75712.
constexpr uint64_t kLaunchSize = uint64_t{1} << 18;

// Keccak-f[1600] and the double SHA3-256 of the header with one nonce.
// The header arrives as 12 little-endian 64-bit lanes; the nonce is lane
// 10 (bytes 80 to 87). SHA3-256 absorbs 136 bytes per block, so both
// messages (96 and 32 bytes) fit one block: the padding puts 0x06 after
// the message and sets the top bit of byte 135 (lane 16).
const char* const kKernelSource = R"CLC(
__constant ulong kRoundConstants[24] = {
  0x0000000000000001UL, 0x0000000000008082UL, 0x800000000000808aUL, 0x8000000080008000UL,
  0x000000000000808bUL, 0x0000000080000001UL, 0x8000000080008081UL, 0x8000000000008009UL,
  0x000000000000008aUL, 0x0000000000000088UL, 0x0000000080008009UL, 0x000000008000000aUL,
  0x000000008000808bUL, 0x800000000000008bUL, 0x8000000000008089UL, 0x8000000000008003UL,
  0x8000000000008002UL, 0x8000000000000080UL, 0x000000000000800aUL, 0x800000008000000aUL,
  0x8000000080008081UL, 0x8000000000008080UL, 0x0000000080000001UL, 0x8000000080008008UL};
// One permutation with every lane index a constant, so the state stays in
// registers: theta, then rho and pi together (lane (x, y) rotated into
// (y, 2x + 3y)), then chi and iota.
void keccakf(ulong a[25]) {
  ulong b[25], c[5], d;
  for (int round = 0; round < 24; ++round) {
    c[0] = a[0] ^ a[5] ^ a[10] ^ a[15] ^ a[20];
    c[1] = a[1] ^ a[6] ^ a[11] ^ a[16] ^ a[21];
    c[2] = a[2] ^ a[7] ^ a[12] ^ a[17] ^ a[22];
    c[3] = a[3] ^ a[8] ^ a[13] ^ a[18] ^ a[23];
    c[4] = a[4] ^ a[9] ^ a[14] ^ a[19] ^ a[24];
    d = c[4] ^ rotate(c[1], (ulong)1);
    a[0] ^= d; a[5] ^= d; a[10] ^= d; a[15] ^= d; a[20] ^= d;
    d = c[0] ^ rotate(c[2], (ulong)1);
    a[1] ^= d; a[6] ^= d; a[11] ^= d; a[16] ^= d; a[21] ^= d;
    d = c[1] ^ rotate(c[3], (ulong)1);
    a[2] ^= d; a[7] ^= d; a[12] ^= d; a[17] ^= d; a[22] ^= d;
    d = c[2] ^ rotate(c[4], (ulong)1);
    a[3] ^= d; a[8] ^= d; a[13] ^= d; a[18] ^= d; a[23] ^= d;
    d = c[3] ^ rotate(c[0], (ulong)1);
    a[4] ^= d; a[9] ^= d; a[14] ^= d; a[19] ^= d; a[24] ^= d;
    b[0] = a[0];
    b[16] = rotate(a[5], (ulong)36);
    b[7] = rotate(a[10], (ulong)3);
    b[23] = rotate(a[15], (ulong)41);
    b[14] = rotate(a[20], (ulong)18);
    b[10] = rotate(a[1], (ulong)1);
    b[1] = rotate(a[6], (ulong)44);
    b[17] = rotate(a[11], (ulong)10);
    b[8] = rotate(a[16], (ulong)45);
    b[24] = rotate(a[21], (ulong)2);
    b[20] = rotate(a[2], (ulong)62);
    b[11] = rotate(a[7], (ulong)6);
    b[2] = rotate(a[12], (ulong)43);
    b[18] = rotate(a[17], (ulong)15);
    b[9] = rotate(a[22], (ulong)61);
    b[5] = rotate(a[3], (ulong)28);
    b[21] = rotate(a[8], (ulong)55);
    b[12] = rotate(a[13], (ulong)25);
    b[3] = rotate(a[18], (ulong)21);
    b[19] = rotate(a[23], (ulong)56);
    b[15] = rotate(a[4], (ulong)27);
    b[6] = rotate(a[9], (ulong)20);
    b[22] = rotate(a[14], (ulong)39);
    b[13] = rotate(a[19], (ulong)8);
    b[4] = rotate(a[24], (ulong)14);
    a[0] = b[0] ^ (~b[1] & b[2]);
    a[1] = b[1] ^ (~b[2] & b[3]);
    a[2] = b[2] ^ (~b[3] & b[4]);
    a[3] = b[3] ^ (~b[4] & b[0]);
    a[4] = b[4] ^ (~b[0] & b[1]);
    a[5] = b[5] ^ (~b[6] & b[7]);
    a[6] = b[6] ^ (~b[7] & b[8]);
    a[7] = b[7] ^ (~b[8] & b[9]);
    a[8] = b[8] ^ (~b[9] & b[5]);
    a[9] = b[9] ^ (~b[5] & b[6]);
    a[10] = b[10] ^ (~b[11] & b[12]);
    a[11] = b[11] ^ (~b[12] & b[13]);
    a[12] = b[12] ^ (~b[13] & b[14]);
    a[13] = b[13] ^ (~b[14] & b[10]);
    a[14] = b[14] ^ (~b[10] & b[11]);
    a[15] = b[15] ^ (~b[16] & b[17]);
    a[16] = b[16] ^ (~b[17] & b[18]);
    a[17] = b[17] ^ (~b[18] & b[19]);
    a[18] = b[18] ^ (~b[19] & b[15]);
    a[19] = b[19] ^ (~b[15] & b[16]);
    a[20] = b[20] ^ (~b[21] & b[22]);
    a[21] = b[21] ^ (~b[22] & b[23]);
    a[22] = b[22] ^ (~b[23] & b[24]);
    a[23] = b[23] ^ (~b[24] & b[20]);
    a[24] = b[24] ^ (~b[20] & b[21]);
    a[0] ^= kRoundConstants[round];
  }
}

ulong byteswap64(ulong x) { return as_ulong(as_uchar8(x).s76543210); }

__kernel void qvan_search(__constant ulong* header, __constant ulong* target, ulong base, uint count,
                          __global volatile uint* best) {
  uint gid = (uint)get_global_id(0);
  if (gid >= count) return;
  ulong st[25];
  for (int i = 0; i < 12; ++i) st[i] = header[i];
  for (int i = 12; i < 25; ++i) st[i] = 0;
  st[10] = base + gid;
  st[12] = 0x06UL;
  st[16] = 0x8000000000000000UL;
  keccakf(st);
  for (int i = 4; i < 25; ++i) st[i] = 0;
  st[4] = 0x06UL;
  st[16] = 0x8000000000000000UL;
  keccakf(st);
  // The digest's bytes 0..31 are lanes 0..3 little-endian; as a big-endian
  // number its most significant word is lane 0 byte-swapped.
  for (int i = 0; i < 4; ++i) {
    ulong h = byteswap64(st[i]);
    if (h < target[i]) break;
    if (h > target[i]) return;
  }
  atomic_min(best, gid);
}
)CLC";

// The OpenCL handles of one opened device. g_dev only ever receives a copy built completely by
// initLocked, so the global is either fully usable or all null.
struct Device {
  cl_context context = nullptr;
  cl_command_queue queue = nullptr;
  cl_program program = nullptr;
  cl_kernel kernel = nullptr;
  cl_mem header = nullptr;  // 12 lanes
  cl_mem target = nullptr;  // 4 big-endian words
  cl_mem best = nullptr;    // lowest hit offset of a launch

  // Releases in reverse order of creation (buffers and kernel before program, queue before
  // context) and skips null handles. It then resets every field to null, so a second call, or a
  // call on a partly built copy, releases nothing twice.
  void release() {
    if (best) clReleaseMemObject(best);
    if (target) clReleaseMemObject(target);
    if (header) clReleaseMemObject(header);
    if (kernel) clReleaseKernel(kernel);
    if (program) clReleaseProgram(program);
    if (queue) clReleaseCommandQueue(queue);
    if (context) clReleaseContext(context);
    *this = Device{};
  }
  // ready() tests the kernel alone. That is enough because a partly built Device is never stored
  // in g_dev.
  bool ready() const { return kernel != nullptr; }
};

// Serialises every exported call. Besides the handles, the kernel arguments that are set per
// launch are shared between calls.
std::mutex g_mu;
Device g_dev;  // guarded by g_mu

// A failed query counts as not little-endian, so such a device is skipped just like a big-endian
// one.
bool littleEndian(cl_device_id d) {
  cl_bool little = CL_FALSE;
  return clGetDeviceInfo(d, CL_DEVICE_ENDIAN_LITTLE, sizeof little, &little, nullptr) == CL_SUCCESS && little;
}

// The preferred device, or nullptr. *sawPlatform tells "no platform" from
// "no device".
cl_device_id chooseDevice(bool* sawPlatform) {
  *sawPlatform = false;
  cl_uint n = 0;
  // Standard two-call query: first the count, then the IDs. Zero platforms or a failure gives
  // nullptr with *sawPlatform still false, which initLocked reports as no platform.
  if (clGetPlatformIDs(0, nullptr, &n) != CL_SUCCESS || n == 0) return nullptr;
  std::vector<cl_platform_id> platforms(n);
  if (clGetPlatformIDs(n, platforms.data(), nullptr) != CL_SUCCESS) return nullptr;
  // With two platforms, "1" keeps only the second. "2", or "1x" (parsing stops before the
  // terminator), returns nullptr with *sawPlatform false. An empty value is ignored.
  if (const char* only = std::getenv("QVAN_GPU_PLATFORM"); only && *only) {
    char* end = nullptr;
    const unsigned long idx = std::strtoul(only, &end, 10);
    if (*end != '\0' || idx >= platforms.size()) return nullptr;
    platforms = {platforms[idx]};
  }
  *sawPlatform = true;
  // Each type is tried across all platforms before the next type, so a GPU on the last platform
  // wins over an accelerator on the first. CL_DEVICE_TYPE_ALL comes last and also covers CPU
  // devices. Within a type, the first little-endian device is returned.
  const cl_device_type preference[] = {CL_DEVICE_TYPE_GPU, CL_DEVICE_TYPE_ACCELERATOR, CL_DEVICE_TYPE_ALL};
  for (cl_device_type type : preference) {
    for (cl_platform_id p : platforms) {
      cl_uint count = 0;
      if (clGetDeviceIDs(p, type, 0, nullptr, &count) != CL_SUCCESS || count == 0) continue;
      std::vector<cl_device_id> devices(count);
      if (clGetDeviceIDs(p, type, count, devices.data(), nullptr) != CL_SUCCESS) continue;
      for (cl_device_id d : devices)
        if (littleEndian(d)) return d;
    }
  }
  return nullptr;
}

// Builds every object into the local d and copies it to g_dev only at the end. Each failure
// releases what d holds so far and maps to the error code of its stage, which leaves g_dev empty
// and init repeatable.
int initLocked() {
  bool sawPlatform = false;
  cl_device_id device = chooseDevice(&sawPlatform);
  if (!device) return sawPlatform ? QVAN_GPU_ERR_NO_DEVICE : QVAN_GPU_ERR_NO_PLATFORM;

  Device d;
  cl_int err = CL_SUCCESS;
  d.context = clCreateContext(nullptr, 1, &device, nullptr, nullptr, &err);
  if (err != CL_SUCCESS) return d.release(), QVAN_GPU_ERR_CONTEXT;
  d.queue = clCreateCommandQueue(d.context, device, 0, &err);
  if (err != CL_SUCCESS) return d.release(), QVAN_GPU_ERR_CONTEXT;

  const char* source = kKernelSource;
  d.program = clCreateProgramWithSource(d.context, 1, &source, nullptr, &err);
  if (err != CL_SUCCESS) return d.release(), QVAN_GPU_ERR_BUILD;
  // No build options are passed. Any build failure on the chosen device maps to
  // QVAN_GPU_ERR_BUILD.
  if (clBuildProgram(d.program, 1, &device, "", nullptr, nullptr) != CL_SUCCESS) return d.release(), QVAN_GPU_ERR_BUILD;

  d.kernel = clCreateKernel(d.program, "qvan_search", &err);
  if (err != CL_SUCCESS) return d.release(), QVAN_GPU_ERR_RESOURCES;
  // Each buffer is created only if the previous one succeeded, so err holds the first failure and
  // one check covers all three. The buffers hold 96 header bytes, 32 target bytes and one 32-bit
  // counter.
  d.header = clCreateBuffer(d.context, CL_MEM_READ_ONLY, 12 * sizeof(cl_ulong), nullptr, &err);
  if (err == CL_SUCCESS) d.target = clCreateBuffer(d.context, CL_MEM_READ_ONLY, 4 * sizeof(cl_ulong), nullptr, &err);
  if (err == CL_SUCCESS) d.best = clCreateBuffer(d.context, CL_MEM_READ_WRITE, sizeof(cl_uint), nullptr, &err);
  if (err != CL_SUCCESS) return d.release(), QVAN_GPU_ERR_RESOURCES;
  // Arguments 0, 1 and 4 are the fixed buffers and are set once here. Arguments 2 (base) and 3
  // (count) change with every launch and are set in launchLocked.
  if (clSetKernelArg(d.kernel, 0, sizeof d.header, &d.header) != CL_SUCCESS ||
      clSetKernelArg(d.kernel, 1, sizeof d.target, &d.target) != CL_SUCCESS ||
      clSetKernelArg(d.kernel, 4, sizeof d.best, &d.best) != CL_SUCCESS)
    return d.release(), QVAN_GPU_ERR_RESOURCES;
  // Copies the handles without releasing d, so ownership passes to g_dev.
  g_dev = d;
  return QVAN_GPU_OK;
}

// Byte 0 is least significant: bytes 01 02 00 00 00 00 00 00 give 0x0201. This matches the
// kernel's little-endian lane layout of the header.
uint64_t loadLE(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Byte 0 is most significant, so target word 0 is the top 64 bits of the target. The kernel
// compares it first, against the byte-swapped digest lane 0.
uint64_t loadBE(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// One launch of `count` (at most kLaunchSize) nonces from `base`. True when
// it ran; *hit is its lowest hit offset or kNoHit.
bool launchLocked(uint64_t base, uint32_t count, uint32_t* hit) {
  // clSetKernelArg copies argument values at the call, so locals are enough here.
  const cl_ulong clBase = base;
  const cl_uint clCount = count;
  const cl_uint none = kNoHit;
  // Resets the device minimum to kNoHit before each launch. The queue was created without
  // properties and is therefore in-order, so this write lands before the kernel runs.
  if (clEnqueueWriteBuffer(g_dev.queue, g_dev.best, CL_FALSE, 0, sizeof none, &none, 0, nullptr, nullptr) !=
          CL_SUCCESS ||
      clSetKernelArg(g_dev.kernel, 2, sizeof clBase, &clBase) != CL_SUCCESS ||
      clSetKernelArg(g_dev.kernel, 3, sizeof clCount, &clCount) != CL_SUCCESS)
    return false;
  // Global size is exactly count, one work item per nonce. The local size is left to the runtime.
  const size_t global = count;
  if (clEnqueueNDRangeKernel(g_dev.queue, g_dev.kernel, 1, nullptr, &global, nullptr, 0, nullptr, nullptr) !=
      CL_SUCCESS)
    return false;
  // A blocking read on the in-order queue returns only after the reset and the kernel have
  // finished, so best is the launch's final minimum.
  cl_uint best = kNoHit;
  if (clEnqueueReadBuffer(g_dev.queue, g_dev.best, CL_TRUE, 0, sizeof best, &best, 0, nullptr, nullptr) != CL_SUCCESS)
    return false;
  *hit = best;
  return true;
}

// Converts the header to lanes and the target to big-endian words and uploads both. It then runs
// launches in ascending nonce order and stops at the first launch with a hit. The outputs are
// written only when it returns QVAN_GPU_OK.
int mineLocked(const uint8_t* header, const uint8_t* target, uint64_t start, uint64_t count, uint64_t* foundNonce,
               int* foundFlag) {
  // Readiness is checked before the arguments, so a call before init reports not initialised even
  // when it is given null pointers.
  if (!g_dev.ready()) return QVAN_GPU_ERR_NOT_INITIALIZED;
  if (!header || !target || !foundNonce || !foundFlag) return QVAN_GPU_ERR_ARGUMENT;

  cl_ulong lanes[12];
  for (int i = 0; i < 12; ++i) lanes[i] = loadLE(header + 8 * i);
  cl_ulong words[4];
  for (int i = 0; i < 4; ++i) words[i] = loadBE(target + 8 * i);
  if (clEnqueueWriteBuffer(g_dev.queue, g_dev.header, CL_FALSE, 0, sizeof lanes, lanes, 0, nullptr, nullptr) !=
          CL_SUCCESS ||
      clEnqueueWriteBuffer(g_dev.queue, g_dev.target, CL_FALSE, 0, sizeof words, words, 0, nullptr, nullptr) !=
          CL_SUCCESS)
    return QVAN_GPU_ERR_DEVICE;

  // Nonces left in the range, which ends at 2^64 - 1: the count is cut
  // where start + count would pass it.
  uint64_t left = count;
  const uint64_t room = std::numeric_limits<uint64_t>::max() - start;  // nonces after start
  // Example: start = 2^64 - 3 and count = 5 give room = 2; left - 1 = 4 > 2, so left becomes 3,
  // the last three nonces. Comparing left - 1 means room + 1 is only computed when room is below
  // the maximum. A count of 0 runs no launch and reports no hit.
  if (left > 0 && left - 1 > room) left = room + 1;
  uint64_t base = start;
  while (left > 0) {
    // The value is at most kLaunchSize, so the cast to 32 bits never truncates.
    const uint32_t n = static_cast<uint32_t>(left < kLaunchSize ? left : kLaunchSize);
    uint32_t hit = kNoHit;
    if (!launchLocked(base, n, &hit)) return QVAN_GPU_ERR_DEVICE;
    // Earlier launches held no hit and this launch reports its lowest offset, so base + hit is the
    // lowest hit of the whole range. The range was clamped, so the sum stays within 64 bits.
    if (hit != kNoHit) {
      *foundNonce = base + hit;
      *foundFlag = 1;
      return QVAN_GPU_OK;
    }
    left -= n;
    base += n;  // wraps to 0 only when left is 0
  }
  *foundFlag = 0;
  return QVAN_GPU_OK;
}

}  // namespace

extern "C" {

// A second call while ready returns OK without touching the device. An exception, for example from
// locking or allocation, becomes a resources error.
int qvan_gpu_init(void) {
  try {
    std::lock_guard<std::mutex> lock(g_mu);
    if (g_dev.ready()) return QVAN_GPU_OK;
    return initLocked();
  } catch (...) {
    return QVAN_GPU_ERR_RESOURCES;
  }
}

// The lock is held for the whole batch, so calls from several threads run one after another.
int qvan_gpu_mine(const uint8_t* header, const uint8_t* target, uint64_t start_nonce, uint64_t count,
                  uint64_t* found_nonce, int* found_flag) {
  try {
    std::lock_guard<std::mutex> lock(g_mu);
    return mineLocked(header, target, start_nonce, count, found_nonce, found_flag);
  } catch (...) {
    return QVAN_GPU_ERR_DEVICE;
  }
}

// Releasing an empty Device does nothing, so shutting down without init, or twice, has no effect.
// Exceptions are swallowed because the function has no return code.
void qvan_gpu_shutdown(void) {
  try {
    std::lock_guard<std::mutex> lock(g_mu);
    g_dev.release();
  } catch (...) {
  }
}

}  // extern "C"
