/*
 * Chooses the GPU mining library file and loads it at run time, binding its three C entry points
 * into a GpuLibrary; the library stays loaded while any copy of that struct still holds the shared
 * handle.
 */
#include "mining/gpu_library.h"

#include <dlfcn.h>

#include <cstdlib>

namespace qvan::mining {

std::string GpuLibraryPath(const std::string& configured) {
  if (!configured.empty()) return configured;
  if (const char* env = std::getenv(kGpuLibraryEnv); env != nullptr && *env != '\0') return env;
  return kDefaultGpuLibrary;
}

util::Result<GpuLibrary> LoadGpuLibrary(const std::string& path) {
  // RTLD_NOW resolves every undefined symbol now, so a library with a missing dependency fails
  // here rather than on its first call.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return util::Errorf("load {}: {}", path, why ? why : "unknown error");
  }
  GpuLibrary lib;
  // The handle is owned before the symbol checks, so each error return below also closes the
  // library.
  lib.Handle = std::shared_ptr<void>(handle, [](void* h) { dlclose(h); });
  void* init = dlsym(handle, "qvan_gpu_init");
  void* mine = dlsym(handle, "qvan_gpu_mine");
  void* shutdown = dlsym(handle, "qvan_gpu_shutdown");
  for (auto [sym, name] : {std::pair{init, "qvan_gpu_init"}, std::pair{mine, "qvan_gpu_mine"},
                           std::pair{shutdown, "qvan_gpu_shutdown"}})
    if (sym == nullptr) return util::Errorf("{}: missing symbol {}", path, name);
  lib.Init = reinterpret_cast<QvanGpuInitFn>(init);
  lib.Mine = reinterpret_cast<QvanGpuMineFn>(mine);
  lib.Shutdown = reinterpret_cast<QvanGpuShutdownFn>(shutdown);
  return lib;
}

}  // namespace qvan::mining
