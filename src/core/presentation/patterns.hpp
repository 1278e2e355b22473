#pragma once

// The identifier and digest rules of compiled presentations. Written out by
// hand: both are plain ASCII classes, and this package sits below the wire
// documents, which depend on it.

#include <string>
#include <string_view>

namespace zorv::presentation {

// ^[A-Za-z0-9][A-Za-z0-9_.-]{0,200}$
bool isIdentifier(std::string_view text);
// ^[a-f0-9]{64}$
bool isDigest(std::string_view text);
// ASCII letters lowered, every other byte kept.
std::string asciiLower(std::string_view text);

}  // namespace zorv::presentation
