// Small helpers shared by the tests.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/bytes.h"

namespace qvan::testutil {

// The public test-vector folder: $QVAN_TEST_VECTORS, else ../shared/test-vectors
// next to the checkout. nullopt when the folder (or `sub` inside it) is absent.
std::optional<std::filesystem::path> TestVectors(const std::string& sub = "");

// Reads a whole file; empty on failure.
std::string ReadFile(const std::filesystem::path& p);

// Hex to bytes, aborting the test binary on malformed hex (fixtures only).
util::Bytes H(std::string_view hex);

// A fresh directory under the system temp dir, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Starts argv[0] with `actions` applied to its descriptors and no signal
// blocked or left ignored for SIGINT and SIGTERM, whatever this process
// inherited. The child's pid, or -1 when it could not be started.
pid_t Spawn(const std::vector<std::string>& argv, const posix_spawn_file_actions_t* actions);

}  // namespace qvan::testutil

// Skips the current test with a clear message when a vector folder is absent.
#define QVAN_REQUIRE_VECTORS(var, sub)                                                  \
  auto var##_opt = ::qvan::testutil::TestVectors(sub);                                \
  if (!var##_opt) GTEST_SKIP() << "test vectors not found (" sub "); set QVAN_TEST_VECTORS"; \
  const std::filesystem::path var = *var##_opt
