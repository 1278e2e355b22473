#pragma once

// Integer text forms. Each parser reads the whole text or fails; a syntax
// failure and an out-of-range value are told apart (flag diagnostics print
// "parse error" or "value out of range").

#include <cstdint>
#include <expected>
#include <string_view>

namespace zorv::text {

enum class NumberError { syntax, range };

// An optional "+" or "-" and decimal digits only, within int64 ("+5" is 5).
std::expected<std::int64_t, NumberError> parseSignedDecimal(std::string_view s);
// Decimal digits only (leading zeros allowed), within `bits` (1..64) bits.
std::expected<std::uint64_t, NumberError> parseUnsignedDecimal(std::string_view s, int bits = 64);
// The flag form: optional sign, then 0x/0X, 0o/0O, 0b/0B prefixes or a
// leading 0 for octal, underscores allowed only between digits (and after a
// prefix), within a signed integer of `bits` bits.
std::expected<std::int64_t, NumberError> parseFlagInt(std::string_view s, int bits = 64);
// The same form without a sign, within an unsigned integer of `bits` bits.
std::expected<std::uint64_t, NumberError> parseFlagUint(std::string_view s, int bits = 64);
// Three dot-separated runs of ASCII digits, nothing else ("1.20.3").
bool isThreePartVersion(std::string_view v);

}  // namespace zorv::text
