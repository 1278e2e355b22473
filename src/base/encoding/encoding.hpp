#pragma once

// Byte-string text forms: standard padded base64, raw (unpadded) URL base64,
// lower-case hex, and the canonical lower-case UUID text of a random v4 UUID.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace zorv::encoding {

std::string base64Encode(std::span<const std::uint8_t> data);
// Strict: padding required, no white space, no stray bits in the last group.
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);
// Why base64Decode refused text, as Go's decoder words it: "illegal base64
// data at input byte N".
Error base64Refusal(std::string_view text);
std::string base64RawUrlEncode(std::span<const std::uint8_t> data);
std::optional<std::vector<std::uint8_t>> base64RawUrlDecode(std::string_view text);
// The other two strict forms of key texts written by hand: standard alphabet
// without padding, URL alphabet with padding.
std::optional<std::vector<std::uint8_t>> base64RawDecode(std::string_view text);
std::optional<std::vector<std::uint8_t>> base64UrlDecode(std::string_view text);

std::string hexEncode(std::span<const std::uint8_t> data);
// Accepts either case; refuses an odd length or any other character.
std::optional<std::vector<std::uint8_t>> hexDecode(std::string_view text);

// A new random version-4 UUID in canonical lower-case 8-4-4-4-12 form.
std::string newUuid();
// True for the accepted UUID text forms: 8-4-4-4-12 hex digits with hyphens,
// the same in "{...}", the same behind "urn:uuid:" (prefix in any case), or 32
// hex digits. Either case of hex; version and variant bits are not checked.
bool isUuidText(std::string_view s);
// True only for the form newUuid writes: lower-case 8-4-4-4-12 hex. A name
// made from an id needs one spelling per id.
bool isCanonicalUuid(std::string_view s);

inline std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace zorv::encoding
