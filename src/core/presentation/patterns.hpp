#pragma once

// Text helpers of compiled presentations.

#include <string>
#include <string_view>

namespace zorv::presentation {

// ASCII letters lowered, every other byte kept.
std::string asciiLower(std::string_view text);

}  // namespace zorv::presentation
