#pragma once

// String helpers shared by the readers and the writer: unquoting, UTF-8
// decoding as the readers see it, and key matching by simple case folding.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace zorv::json::detail {

inline constexpr char32_t kReplacement = 0xFFFD;

// One UTF-8 sequence at the start of `s`: its code point and length. An
// invalid or cut-off sequence, an overlong form, an encoded surrogate or a
// value above U+10FFFF gives (U+FFFD, 1), so each bad byte becomes one U+FFFD.
std::pair<char32_t, int> decodeRune(std::string_view s);
void appendRune(std::string& out, char32_t r);

// Appends the text of a string token (quotes included) with escapes
// resolved; invalid UTF-8 and lone surrogate escapes become U+FFFD.
void appendUnquoted(std::string& out, std::string_view raw);
std::string unquote(std::string_view raw);

// Equal under Unicode simple case folding ("K" U+212A matches "k").
bool equalFold(std::string_view a, std::string_view b);
// The simple case folding of one code point.
char32_t simpleFold(char32_t c);

}  // namespace zorv::json::detail
