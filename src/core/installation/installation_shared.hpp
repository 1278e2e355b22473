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

// Clean, relative and never leading out of its directory.
inline bool localClean(std::string_view p) {
  return !p.empty() && !text::isAbs(p) && text::clean(p) == p && p != ".." && !p.starts_with("../");
}

}  // namespace zorv::installation
