/*
 * Copies the text, lowering only bytes A to Z; every other byte passes through unchanged.
 */
#include "core/presentation/patterns.hpp"

namespace zorv::presentation {

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace zorv::presentation
