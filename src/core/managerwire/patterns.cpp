/*
 * Compiles regular expressions with RE2 for whole-string matching of ASCII-only wire formats, and
 * defines the shared constant patterns the validators use. Pattern owns its compiled RE2;
 * construction does not fail, and compiled() reports whether the expression was accepted.
 * validUUID checks UUID text by hand in four spellings.
 */
#include "core/managerwire/patterns.hpp"

#include <re2/re2.h>

namespace zorv::managerwire {
namespace {

// The patterns are ASCII-only: read every byte as one character so that a
// non-ASCII or invalid UTF-8 byte can never satisfy a character class.
RE2::Options latin1Options() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  return options;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Checks the 8-4-4-4-12 layout: hyphens at offsets 8, 13, 18 and 23, hex digits of either case
// elsewhere.
bool hyphenated36(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool hyphenSlot = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphenSlot ? s[i] != '-' : !isHex(s[i])) return false;
  }
  return true;
}

// Folds only a, so b must already be lowercase. That way "URN:UUID:" matches the lowercase prefix.
bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

Pattern::Pattern(std::string_view expression)
    : re_(std::make_unique<re2::RE2>(re2::StringPiece(expression.data(), expression.size()),
                                     latin1Options())) {}

Pattern::~Pattern() = default;

// FullMatch requires the whole text to match, not just a substring.
bool Pattern::matches(std::string_view text) const {
  return re2::RE2::FullMatch(re2::StringPiece(text.data(), text.size()), *re_);
}

bool Pattern::compiled() const { return re_->ok(); }

// The first character is alphanumeric, followed by up to 200 more, so an identifier is at most 201
// bytes long.
const Pattern identifierPattern("^[A-Za-z0-9][A-Za-z0-9_.-]{0,200}$");
const Pattern sha256Pattern("^[a-f0-9]{64}$");
const Pattern versionPattern(R"(^[0-9]+\.[0-9]+\.[0-9]+$)");
const Pattern featurePattern("^[a-z][a-z0-9-]{0,79}$");
const Pattern platformPattern("^(linux-(amd64|arm64|arm)|windows-(amd64|arm64))$");
const Pattern targetPattern("^(web|native|both)-(linux-(amd64|arm64|arm)|windows-(amd64|arm64))$");

// Accepts the hyphenated form (36 characters), the braced form (38 = 1 + 36 + 1), the urn:uuid:
// form (45 = 9 + 36, prefix in any case) and 32 bare hex digits. Any other length fails at once.
bool validUUID(std::string_view text) {
  constexpr std::string_view kUrnPrefix = "urn:uuid:";
  switch (text.size()) {
    case 36:
      return hyphenated36(text);
    case 38:
      return text.front() == '{' && text.back() == '}' && hyphenated36(text.substr(1, 36));
    case 45:
      return equalFoldAscii(text.substr(0, kUrnPrefix.size()), kUrnPrefix) &&
             hyphenated36(text.substr(kUrnPrefix.size()));
    case 32:
      for (char c : text) {
        if (!isHex(c)) return false;
      }
      return true;
    default:
      return false;
  }
}

}  // namespace zorv::managerwire
