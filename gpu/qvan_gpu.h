/* libqvan_gpu: the node's nonce search on an OpenCL device.
 *
 * Three C functions, called from one thread in this order: qvan_gpu_init
 * once, qvan_gpu_mine any number of times, qvan_gpu_shutdown once. Every
 * call is also serialised internally, so a stray call from another thread
 * waits instead of corrupting the device state.
 *
 * The hash is the chain's block hash: double SHA3-256 (FIPS 202) of the
 * 96-byte header, with the candidate nonce written little-endian into bytes
 * 80 to 87 and every other byte as given. A nonce meets the target when the
 * 32-byte hash, read as a big-endian number, is at most the 32-byte
 * big-endian target.
 *
 * Device choice: the first GPU of any platform, else the first accelerator,
 * else the first device of any kind (an OpenCL CPU runtime such as PoCL).
 * The environment variable QVAN_GPU_PLATFORM, when set to a number, limits
 * the choice to that platform index.
 */
#ifndef QVAN_GPU_H
#define QVAN_GPU_H

#include <stdint.h>

#if defined(__GNUC__)
#define QVAN_GPU_API __attribute__((visibility("default")))
#else
#define QVAN_GPU_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes; 0 is success. */
enum {
  QVAN_GPU_OK = 0,
  QVAN_GPU_ERR_NO_PLATFORM = 1,    /* no OpenCL platform (no runtime installed) */
  QVAN_GPU_ERR_NO_DEVICE = 2,      /* platforms, but no usable device */
  QVAN_GPU_ERR_CONTEXT = 3,        /* context or command queue creation failed */
  QVAN_GPU_ERR_BUILD = 4,          /* the kernel did not compile for the device */
  QVAN_GPU_ERR_RESOURCES = 5,      /* kernel or buffer creation failed */
  QVAN_GPU_ERR_NOT_INITIALIZED = 6,/* qvan_gpu_mine before a successful init */
  QVAN_GPU_ERR_ARGUMENT = 7,       /* a null pointer argument */
  QVAN_GPU_ERR_DEVICE = 8          /* a transfer or kernel launch failed */
};

/* Opens the device and builds the kernel. 0 when a device is ready; a
 * second call while ready returns 0 and changes nothing. On failure
 * nothing stays allocated and the call may be repeated. */
QVAN_GPU_API int qvan_gpu_init(void);

/* Tries the nonces start_nonce, start_nonce + 1, ..., start_nonce + count
 * - 1 on `header` (96 bytes) against `target` (32 bytes). The range ends
 * at 2^64 - 1: nonces past it are not tried (there is no wrap to 0). On
 * return 0 the batch ran: *found_flag is 1 and *found_nonce the lowest
 * nonce of the range that meets the target, or *found_flag is 0 and
 * *found_nonce is left unchanged. Any other return is an error code and
 * leaves both outputs unchanged. The buffers are read during the call
 * only and never written. */
QVAN_GPU_API int qvan_gpu_mine(const uint8_t* header, const uint8_t* target, uint64_t start_nonce, uint64_t count,
                               uint64_t* found_nonce, int* found_flag);

/* Releases the device. Does nothing when not initialised. */
QVAN_GPU_API void qvan_gpu_shutdown(void);

#ifdef __cplusplus
}
#endif

#endif /* QVAN_GPU_H */
