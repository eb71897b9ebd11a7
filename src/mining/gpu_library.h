// The external GPU mining library, loaded at run time. It exports three C
// functions, which the GPU worker calls from its one thread only, in this
// order: qvan_gpu_init once, qvan_gpu_mine any number of times,
// qvan_gpu_shutdown once (only after a successful init).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "util/result.h"

namespace qvan::mining {

extern "C" {
// 0 when a device is ready; any other value is a failure code.
typedef int (*QvanGpuInitFn)(void);
// Tries the nonces start .. start + count - 1 on the 96 header bytes (nonce
// written little-endian at bytes 80 to 87); for a double SHA3-256 at most
// the 32-byte big-endian target it sets *foundFlag non-zero and *foundNonce.
// 0 when the batch ran; any other value is an error code.
typedef int (*QvanGpuMineFn)(const uint8_t* header, const uint8_t* target, uint64_t startNonce, uint64_t count,
                             uint64_t* foundNonce, int* foundFlag);
// Releases the device.
typedef void (*QvanGpuShutdownFn)(void);
}

// The library's default file name, found through the dynamic loader's
// search path.
inline constexpr const char* kDefaultGpuLibrary = "libqvan_gpu.so";
// The environment variable that names another library file.
inline constexpr const char* kGpuLibraryEnv = "QVAN_GPU_LIBRARY";

struct GpuLibrary {
  QvanGpuInitFn Init = nullptr;
  QvanGpuMineFn Mine = nullptr;
  QvanGpuShutdownFn Shutdown = nullptr;
  std::shared_ptr<void> Handle;  // keeps the library loaded; empty for injected functions
};

// `configured` when non-empty, else $QVAN_GPU_LIBRARY when set, else
// kDefaultGpuLibrary.
std::string GpuLibraryPath(const std::string& configured = "");

// Loads the library at `path` and resolves the three functions. Errors:
// "load %s: %s" (the loader's message), "%s: missing symbol %s".
util::Result<GpuLibrary> LoadGpuLibrary(const std::string& path);

}  // namespace qvan::mining
