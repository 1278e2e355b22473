#include "base/text/quote.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "base/text/unicode.hpp"

namespace zorv::text {

// Go's %q of a key: ASCII escapes as Go writes them; code points that Go
// does not print (C1 controls, U+00A0, U+00AD, U+2028, U+2029, U+FEFF) as
// \u escapes; other text as it is.
std::string quote(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const auto [r, len] = decodeRune(s.substr(i));
      const bool hidden = (r >= 0x80 && r <= 0xA0) || r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF;
      if (len == 1 && r == kReplacementChar) {
        out += fmt::format("\\x{:02x}", c);
      } else if (hidden) {
        out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(r));
      } else {
        out.append(s.substr(i, static_cast<std::size_t>(len)));
      }
      i += static_cast<std::size_t>(len);
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  return out + "\"";
}

}  // namespace zorv::text
