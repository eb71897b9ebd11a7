// The text of an operating-system error number in the lowercase style of
// our error messages ("permission denied", "not a directory").
#pragma once

#include <cctype>
#include <cstring>
#include <string>

namespace qvan::node {

inline std::string SysErrorText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace qvan::node
