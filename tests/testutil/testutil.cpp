/*
 * Test helpers for locating the shared test-vector folder, reading fixture files, turning hex
 * literals into bytes, owning a throwaway temp directory, and starting child processes. The
 * functions share no state. TempDir ties the directory's lifetime to the object. Spawn hands the
 * child this process's environment together with a clean signal setup.
 */
#include "testutil/testutil.h"

#include <csignal>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace qvan::testutil {

std::optional<std::filesystem::path> TestVectors(const std::string& sub) {
  std::filesystem::path base;
  // An empty variable counts as unset, so the built-in default folder is used instead.
  if (const char* env = std::getenv("QVAN_TEST_VECTORS"); env && *env) base = env;
  else base = QVAN_DEFAULT_TEST_VECTORS;
  std::filesystem::path p = sub.empty() ? base : base / sub;
  std::error_code ec;
  // The error_code overload keeps a permission or I/O error from throwing, and such an error is
  // reported as absent.
  if (!std::filesystem::exists(p, ec)) return std::nullopt;
  return p;
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

util::Bytes H(std::string_view hex) {
  auto b = util::ParseHex(hex);
  if (!b.ok()) std::abort();
  return *b;
}

TempDir::TempDir() {
  std::random_device rd;
  for (;;) {
    // Each name joins two random numbers. The loop retries only when create_directory returns
    // false because the name already exists.
    path_ = std::filesystem::temp_directory_path() / ("qvan-test-" + std::to_string(rd()) + std::to_string(rd()));
    if (std::filesystem::create_directory(path_)) break;
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ec);
}

pid_t Spawn(const std::vector<std::string>& argv, const posix_spawn_file_actions_t* actions) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &none);
  // The child gets an empty signal mask, and SIGINT and SIGTERM go back to their default action
  // even if they were ignored here.
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // posix_spawn takes non-const char*, so the const argv is copied first. The pointers stay valid
  // while args lives.
  std::vector<std::string> args = argv;
  std::vector<char*> ptrs;
  for (auto& a : args) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns an error number and does not search PATH, so argv[0] must be a usable
  // path.
  if (posix_spawn(&pid, ptrs[0], actions, &attr, ptrs.data(), environ) != 0) pid = -1;
  posix_spawnattr_destroy(&attr);
  return pid;
}

}  // namespace qvan::testutil
