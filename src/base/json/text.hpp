#pragma once

// String helpers shared by the readers and the writer: unquoting, UTF-8
// decoding as the readers see it, and key matching by simple case folding.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/text/unicode.hpp"

namespace zorv::json::detail {

inline constexpr char32_t kReplacement = text::kReplacementChar;
using text::appendRune;
using text::decodeRune;

// Appends the text of a string token (quotes included) with escapes
// resolved; invalid UTF-8 and lone surrogate escapes become U+FFFD.
void appendUnquoted(std::string& out, std::string_view raw);
std::string unquote(std::string_view raw);

// Equal under Unicode simple case folding ("K" U+212A matches "k").
bool equalFold(std::string_view a, std::string_view b);
// The text under Unicode simple case folding: two texts are equalFold when
// their folded texts are equal.
std::string caseFolded(std::string_view text);
// The simple case folding of one code point.
char32_t simpleFold(char32_t c);

}  // namespace zorv::json::detail
