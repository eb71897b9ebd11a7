#include "testutil/testutil.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace qvan::testutil {

std::optional<std::filesystem::path> TestVectors(const std::string& sub) {
  std::filesystem::path base;
  if (const char* env = std::getenv("QVAN_TEST_VECTORS"); env && *env) base = env;
  else base = QVAN_DEFAULT_TEST_VECTORS;
  std::filesystem::path p = sub.empty() ? base : base / sub;
  std::error_code ec;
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
    path_ = std::filesystem::temp_directory_path() / ("qvan-test-" + std::to_string(rd()) + std::to_string(rd()));
    if (std::filesystem::create_directory(path_)) break;
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace qvan::testutil
