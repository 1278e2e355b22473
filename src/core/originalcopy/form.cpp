/*
 * Checks the two text forms the documents share, byte by byte over ASCII only, so no locale or
 * character class affects the answer.
 */
#include "core/originalcopy/form.hpp"

#include <algorithm>

namespace zorv::originalcopy {
namespace {

// One leading alphanumeric plus up to 200 more bytes.
constexpr std::size_t kMaxIdentifierBytes = 201;

bool alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

bool isIdentifier(std::string_view text) {
  if (text.empty() || text.size() > kMaxIdentifierBytes || !alnum(text.front())) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return alnum(c) || c == '_' || c == '.' || c == '-'; });
}

bool isHex64(std::string_view text) {
  // Upper-case hex fails, so each digest has one spelling.
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace zorv::originalcopy
