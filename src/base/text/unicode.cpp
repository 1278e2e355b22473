#include "base/text/unicode.hpp"

#include <optional>

namespace zorv::text {
namespace {

struct Decoded {
  char32_t cp;
  std::size_t size;
  bool valid;
};

// Decodes one code point at the front of s. An invalid sequence yields
// size 1 so that callers step over one byte at a time.
Decoded decodeOne(std::string_view s) {
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  char32_t cp;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {0xFFFD, 1, false};
  }
  if (s.size() < need) return {0xFFFD, 1, false};
  for (std::size_t i = 1; i < need; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1, false};
  return {cp, need, true};
}

bool spaceAt(std::string_view s, std::size_t& size) {
  Decoded d = decodeOne(s);
  size = d.size;
  return d.valid && isSpace(d.cp);
}

}  // namespace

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
    if (space && start) {
      fields.push_back(s.substr(*start, i - *start));
      start.reset();
    } else if (!space && !start) {
      start = i;
    }
    i += size;
  }
  if (start) fields.push_back(s.substr(*start));
  return fields;
}

std::string_view trimSpace(std::string_view s) {
  std::size_t begin = 0;
  std::size_t size;
  while (begin < s.size() && spaceAt(s.substr(begin), size)) begin += size;
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size(); i += size) {
    if (!spaceAt(s.substr(i), size)) end = i + size;
  }
  return s.substr(begin, end - begin);
}

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    Decoded d = decodeOne(s.substr(i));
    if (!d.valid) return false;
    i += d.size;
  }
  return true;
}

std::size_t codePointCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += decodeOne(s.substr(i)).size) ++n;
  return n;
}

std::size_t utf16Length(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    Decoded d = decodeOne(s.substr(i));
    n += d.valid && d.cp > 0xFFFF ? 2 : 1;
    i += d.size;
  }
  return n;
}

}  // namespace zorv::text
