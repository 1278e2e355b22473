#pragma once

// Narrow IP address readers (frame origins, host network settings). IPv4 is exactly four decimal
// parts of 0..255 without leading zeros; IPv6 is the RFC 4291 text form
// (hex groups, one "::", an optional dotted IPv4 tail), without a zone.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorv::text {

using IPv4 = std::array<std::uint8_t, 4>;
using IPv6 = std::array<std::uint8_t, 16>;

std::optional<IPv4> parseIPv4(std::string_view text);
std::optional<IPv6> parseIPv6(std::string_view text);

// True for ::ffff:0:0/96.
bool isIPv4Mapped(const IPv6& addr);

// Dotted decimal.
std::string formatIPv4(const IPv4& addr);
// RFC 5952: lower-case hex groups without leading zeros, the first longest
// run of two or more zero groups as "::"; every group in hex, so an IPv4
// tail is never written dotted.
std::string formatIPv6(const IPv6& addr);

}  // namespace zorv::text
