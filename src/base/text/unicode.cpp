/*
 * Decodes and encodes UTF-8 and provides white-space helpers built on decodeRune. decodeRune reads
 * one sequence and reports a bad byte as U+FFFD with length 1. Every scanner here advances by that
 * length, so each invalid byte is stepped over on its own and no loop stalls. White space is
 * decided per code point by isSpace, so a lone 0x85 byte is not space.
 */
#include "base/text/unicode.hpp"

#include <optional>


namespace zorv::text {
namespace {

// size is set even when the result is not space, so callers can always step over the whole
// sequence.
bool spaceAt(std::string_view s, std::size_t& size) {
  const auto [r, len] = decodeRune(s);
  size = len;
  return isSpace(r);
}

}  // namespace

std::pair<char32_t, std::size_t> decodeRune(std::string_view s) {
  // Reads bytes unsigned so the range comparisons below work even where char is signed.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const std::pair<char32_t, std::size_t> bad{kReplacementChar, 1};
  // Reads s[0] with no check, so s must not be empty; every caller here passes a suffix at an
  // index below the size.
  const unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  std::size_t len = 0;
  char32_t r = 0;
  // lo and hi bound only the second byte. The first byte narrows them so that overlong forms,
  // surrogates and values above U+10FFFF fail before any decoding.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  // C0 and C1 could only start overlong two-byte forms, and F5..FF start nothing. Those bytes and
  // stray continuation bytes 80..BF all fall through to bad.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    len = 2;
    r = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    len = 3;
    r = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;  // overlong
    if (c0 == 0xED) hi = 0x9F;  // surrogates
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    len = 4;
    r = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;  // overlong
    if (c0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return bad;
  }
  // A sequence cut off by the end of s counts as one bad byte, so "\xF0\x9F\x98" reads as three.
  if (s.size() < len) return bad;
  if (b(1) < lo || b(1) > hi) return bad;
  // For E2 82 AC: r starts at 2, becomes (2 << 6) | 0x02 = 0x82, then (0x82 << 6) | 0x2C = 0x20AC.
  r = (r << 6) | (b(1) & 0x3F);
  for (std::size_t i = 2; i < len; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return bad;
    r = (r << 6) | (b(i) & 0x3F);
  }
  return {r, len};
}

// Chooses one to four bytes from the code point's range. For U+00E9: 0xC0 | (0xE9 >> 6) = 0xC3,
// then 0x80 | (0xE9 & 0x3F) = 0xA9.
void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool isSpace(char32_t c) {
  if (c >= 0x09 && c <= 0x0D) return true;
  if (c >= 0x2000 && c <= 0x200A) return true;
  switch (c) {
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return false;
  }
}

std::vector<std::string_view> splitSpace(std::string_view s) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  std::optional<std::size_t> start;
  while (i < s.size()) {
    std::size_t size;
    bool space = spaceAt(s.substr(i), size);
    // A space closes an open field, and a non-space opens one. An invalid byte decodes as U+FFFD,
    // which is not space, so it stays inside a field.
    if (space && start) {
      fields.push_back(s.substr(*start, i - *start));
      start.reset();
    } else if (!space && !start) {
      start = i;
    }
    i += size;
  }
  // Adds the last field when the text ends without trailing space.
  if (start) fields.push_back(s.substr(*start));
  return fields;
}

std::string_view trimSpace(std::string_view s) {
  std::size_t begin = 0;
  // Stops at the first non-space code point. If the whole text is space, begin reaches the size
  // and the result is empty.
  std::size_t size;
  while (begin < s.size() && spaceAt(s.substr(begin), size)) begin += size;
  std::size_t end = begin;
  // end moves past each non-space code point seen, so trailing white space falls outside the
  // result.
  for (std::size_t i = begin; i < s.size(); i += size) {
    if (!spaceAt(s.substr(i), size)) end = i + size;
  }
  return s.substr(begin, end - begin);
}

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto [r, len] = decodeRune(s.substr(i));
    // Only length 1 marks an error; a real U+FFFD is three bytes long and passes.
    if (r == kReplacementChar && len == 1) return false;
    i += len;
  }
  return true;
}

std::size_t codePointCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += decodeRune(s.substr(i)).second) ++n;
  return n;
}

std::size_t utf16Length(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto [r, len] = decodeRune(s.substr(i));
    // Bad bytes decode as U+FFFD, which is at most U+FFFF, so each counts as one unit.
    n += r > 0xFFFF ? 2 : 1;
    i += len;
  }
  return n;
}

}  // namespace zorv::text
