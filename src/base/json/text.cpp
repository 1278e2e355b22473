/*
 * Turns raw JSON string tokens into their text, and compares or folds texts under simple case
 * folding. appendUnquoted walks the bytes between the quotes. It copies runs of plain ASCII in
 * bulk, passes valid multibyte UTF-8 through unchanged, and resolves escapes, pairing surrogate
 * escapes where it can. unquote wraps appendUnquoted around a fresh string. caseFolded and
 * equalFold both step rune by rune through decodeRune and simpleFold, and equalFold skips decoding
 * whenever both current bytes are ASCII.
 */
#include "base/json/text.hpp"

namespace zorv::json::detail {
namespace {

// Assumes c is a hex digit: any byte that is not 0-9 or a-f is handled as if it were A-F, so only
// input the tokenizer has checked gives a meaningful value.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

char32_t hex4(std::string_view s) {
  char32_t v = 0;
  // Reads exactly four characters, most significant first; for "00e9" v goes 0, 0, 0xe, 0xe9. The
  // caller must guarantee that s holds at least four bytes.
  for (int i = 0; i < 4; ++i) v = (v << 4) | static_cast<char32_t>(hexValue(s[i]));
  return v;
}

bool isSurrogate(char32_t r) { return r >= 0xD800 && r <= 0xDFFF; }

}  // namespace

// The tokenizer has already checked the escapes; this only resolves them.
void appendUnquoted(std::string& out, std::string_view raw) {
  // Drops the surrounding quotes, so raw must be at least two bytes long.
  const std::string_view s = raw.substr(1, raw.size() - 2);
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const auto [r, len] = decodeRune(s.substr(i));
      // A single byte at or above 0x80 that decodes with length 1 is not part of a valid sequence,
      // so only that byte becomes U+FFFD and decoding resumes right after it.
      if (len == 1) {
        appendRune(out, kReplacement);
      } else {
        out.append(s.substr(i, static_cast<std::size_t>(len)));
      }
      i += static_cast<std::size_t>(len);
      continue;
    }
    if (c != '\\') {
      std::size_t j = i + 1;
      while (j < s.size() && s[j] != '\\' && static_cast<unsigned char>(s[j]) < 0x80) ++j;
      out.append(s.substr(i, j - i));
      i = j;
      continue;
    }
    // The tokenizer has guaranteed a byte after each backslash, so s[i + 1] is in range.
    const char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'b':
        out.push_back('\b');
        continue;
      case 'f':
        out.push_back('\f');
        continue;
      case 'n':
        out.push_back('\n');
        continue;
      case 'r':
        out.push_back('\r');
        continue;
      case 't':
        out.push_back('\t');
        continue;
      case 'u':
        break;
      default:
        out.push_back(e);
        continue;
    }
    char32_t r = hex4(s.substr(i));
    i += 4;
    if (isSurrogate(r)) {
      // A high surrogate followed by an escaped low one makes a pair; any
      // other surrogate stands alone and reads as U+FFFD.
      if (r < 0xDC00 && i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') {
        const char32_t low = hex4(s.substr(i + 2));
        if (low >= 0xDC00 && low <= 0xDFFF) {
          // For example, r = 0xD83D and low = 0xDE00 give 0x10000 + (0x3D << 10) + 0x200 =
          // 0x1F600.
          appendRune(out, 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00));
          i += 6;
          continue;
        }
      }
      r = kReplacement;
    }
    appendRune(out, r);
  }
}

std::string unquote(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  appendUnquoted(out, raw);
  return out;
}

std::string caseFolded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto [rune, length] = decodeRune(text);
    appendRune(out, simpleFold(rune));
    text.remove_prefix(length);
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[j]);
    if (ca < 0x80 && cb < 0x80) {
      if (ca != cb && simpleFold(ca) != simpleFold(cb)) return false;
      ++i;
      ++j;
      continue;
    }
    const auto [ra, la] = decodeRune(a.substr(i));
    const auto [rb, lb] = decodeRune(b.substr(j));
    if (ra != rb && simpleFold(ra) != simpleFold(rb)) return false;
    i += static_cast<std::size_t>(la);
    j += static_cast<std::size_t>(lb);
  }
  // Both inputs must be used up, so a mere prefix fails: "ab" against "abc" stops with j short of
  // the end and returns false.
  return i == a.size() && j == b.size();
}

}  // namespace zorv::json::detail
