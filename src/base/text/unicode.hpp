#pragma once

// Unicode white space, UTF-8 validity and lengths.
// White space is exactly U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorv::text {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// One UTF-8 sequence at the front of a non-empty s: its code point and
// length. An invalid or cut-off sequence, an overlong form, an encoded
// surrogate or a value above U+10FFFF gives (U+FFFD, 1), so each bad byte
// reads as one U+FFFD.
std::pair<char32_t, std::size_t> decodeRune(std::string_view s);
void appendRune(std::string& out, char32_t r);

// ASCII letters lowered, every other byte kept.
std::string asciiLower(std::string_view s);
// Each code point replaced by its Unicode simple lowercase mapping; invalid
// bytes kept as they are. Not case folding: "İ" gives "i", "ſ" stays itself.
std::string simpleLower(std::string_view s);

bool isSpace(char32_t c);
// Splits at runs of white space; no empty fields. Invalid UTF-8 bytes are
// not white space.
std::vector<std::string_view> splitSpace(std::string_view s);
// Removes leading and trailing white space.
std::string_view trimSpace(std::string_view s);
// Refuses overlong forms, encoded surrogates and values above U+10FFFF.
bool validUtf8(std::string_view s);
// Code points; each invalid byte counts as one.
std::size_t codePointCount(std::string_view s);
// UTF-16 units: a code point above U+FFFF counts two; an invalid byte one.
std::size_t utf16Length(std::string_view s);

}  // namespace zorv::text
