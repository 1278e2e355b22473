#pragma once

// Text rules shared by extraction and verification.

#include <string_view>

#include "base/text/paths.hpp"

namespace zorv::installation {

inline bool lowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

inline bool canonicalAbsolute(std::string_view p) { return text::isAbs(p) && text::clean(p) == p; }

// ^\d+\.\d+\.\d+$ with ASCII digits.
inline bool threePartVersion(std::string_view v) {
  int parts = 0;
  std::size_t digits = 0;
  for (char c : v) {
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '.' && digits > 0 && parts < 2) {
      ++parts;
      digits = 0;
    } else {
      return false;
    }
  }
  return parts == 2 && digits > 0;
}

// Clean, relative and never leading out of its directory.
inline bool localClean(std::string_view p) {
  return !p.empty() && !text::isAbs(p) && text::clean(p) == p && p != ".." && !p.starts_with("../");
}

}  // namespace zorv::installation
