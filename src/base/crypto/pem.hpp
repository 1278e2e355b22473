#pragma once

// PEM block reading: finds the first well-formed block of a text. Callers
// apply their own rules (block type, what may follow) to the result. And the
// one writer of a block.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::crypto {

struct PemBlock {
  std::string type;                            // "PUBLIC KEY"
  std::map<std::string, std::string> headers;  // "Key: value" lines; a repeated key keeps the last
  std::vector<std::uint8_t> bytes;             // the decoded body
};

struct PemDecoded {
  // Absent when the text holds no complete, well-formed block.
  std::optional<PemBlock> block;
  // A view into the input. With a block: the text after its end line and
  // that line's break; without one: the whole input.
  std::string_view rest;
};

// Text before the first block is skipped; a candidate block whose end line,
// type or body does not fit is skipped in turn and the search goes on. The
// body's base64 may be broken into lines; spaces and tabs are ignored.
PemDecoded pemDecode(std::string_view text);

// A block without headers: padded base64 in lines of 64 characters, each
// line ended by "\n".
std::string pemEncode(std::string_view type, const std::vector<std::uint8_t>& bytes);

}  // namespace zorv::crypto
