#pragma once

// The edges of the system's integer as a document writes them, and a way to
// put one of them into a document text. Documents call most of their numbers
// plain "integer": 64 bits wide, so the first value past 32 bits and the
// largest value reach the document's own range checks, and only the first
// value past 64 bits is left to the decoder.

#include <cctype>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zorv::edges {

inline constexpr std::string_view kPast32Bits = "2147483648";
inline constexpr std::string_view kLargestInt = "9223372036854775807";
inline constexpr std::string_view kPast64Bits = "9223372036854775808";

// The decoder's refusal of kPast64Bits in `path` (record name and keys).
inline std::string pastIntError(std::string_view path) {
  return "json: cannot unmarshal number into " + std::string(path) + " of type int";
}

// Replaces the first number written as the value of `key` (or as the first
// entry of its list) in a compact or indented document.
inline std::string withNumber(std::string doc, std::string_view key, std::string_view number) {
  const std::string quoted = fmt::format("\"{}\":", key);
  std::size_t at = doc.find(quoted);
  if (at == std::string::npos) {
    ADD_FAILURE() << "no member " << key << " in " << doc;
    return doc;
  }
  at += quoted.size();
  while (at < doc.size() && (std::isspace(static_cast<unsigned char>(doc[at])) != 0 || doc[at] == '[')) ++at;
  std::size_t end = at;
  while (end < doc.size() && (std::isdigit(static_cast<unsigned char>(doc[end])) != 0 || doc[end] == '-'))
    ++end;
  if (end == at) {
    ADD_FAILURE() << "member " << key << " holds no number in " << doc;
    return doc;
  }
  return doc.replace(at, end - at, number);
}

}  // namespace zorv::edges
