/*
 * Parses text addresses into byte arrays in network order and writes them back. parseIPv6 reads
 * hex groups two bytes at a time, hands a dotted tail to parseIPv4, and remembers where "::" stood
 * so the zero gap can be opened there at the end; formatIPv6 rebuilds the eight groups and writes
 * the longest zero run as "::".
 */
#include "base/text/ip.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace zorv::text {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads one group of one to four hex digits at `pos`.
std::optional<std::uint16_t> readGroup(std::string_view s, std::size_t& pos) {
  std::size_t start = pos;
  unsigned value = 0;
  while (pos < s.size() && hexValue(s[pos]) >= 0) {
    // A fifth digit fails before it is added, so "12345" is refused and value stays within 0xffff.
    if (pos - start == 4) return std::nullopt;
    value = value * 16 + static_cast<unsigned>(hexValue(s[pos]));
    ++pos;
  }
  if (pos == start) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<IPv4> parseIPv4(std::string_view text) {
  IPv4 addr{};
  std::size_t pos = 0;
  for (std::size_t part = 0; part < addr.size(); ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    std::size_t start = pos;
    unsigned value = 0;
    // At most three digits per part: "1234.1.1.1" stops after "123" and then fails on the missing
    // dot.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    std::size_t digits = pos - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    addr[part] = static_cast<std::uint8_t>(value);
  }
  if (pos != text.size()) return std::nullopt;
  return addr;
}

std::optional<IPv6> parseIPv6(std::string_view text) {
  IPv6 addr{};
  std::size_t filled = 0;  // bytes written
  int ellipsis = -1;       // byte offset where "::" stands
  std::size_t pos = 0;
  if (text.starts_with("::")) {
    ellipsis = 0;
    pos = 2;
  }
  while (pos < text.size() && filled < addr.size()) {
    std::size_t groupStart = pos;
    auto group = readGroup(text, pos);
    if (!group) return std::nullopt;
    // The group just read was the tail's first decimal part, so the tail is parsed again from
    // groupStart; anything after it, such as ":5", makes parseIPv4 fail.
    if (pos < text.size() && text[pos] == '.') {
      // A dotted IPv4 tail fills the last four bytes.
      if ((ellipsis < 0 && filled != 12) || filled + 4 > addr.size()) return std::nullopt;
      auto v4 = parseIPv4(text.substr(groupStart));
      if (!v4) return std::nullopt;
      std::copy(v4->begin(), v4->end(), addr.begin() + static_cast<std::ptrdiff_t>(filled));
      filled += 4;
      pos = text.size();
      break;
    }
    addr[filled++] = static_cast<std::uint8_t>(*group >> 8);
    addr[filled++] = static_cast<std::uint8_t>(*group & 0xff);
    if (pos == text.size()) break;
    // Refuses a trailing single colon such as "1:", and guarantees text[pos] exists after the
    // increment.
    if (text[pos] != ':' || pos + 1 == text.size()) return std::nullopt;
    ++pos;
    if (text[pos] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = static_cast<int>(filled);
      ++pos;
    }
  }
  if (pos != text.size()) return std::nullopt;
  // Example "1::8": filled is 4 and ellipsis 2, so bytes 2..3 move to 14..15 and bytes 2..13
  // become zero.
  if (filled < addr.size()) {
    if (ellipsis < 0) return std::nullopt;
    auto gap = static_cast<std::ptrdiff_t>(addr.size() - filled);
    auto at = addr.begin() + ellipsis;
    std::move_backward(at, addr.begin() + static_cast<std::ptrdiff_t>(filled), addr.end());
    std::fill(at, at + gap, std::uint8_t{0});
  } else if (ellipsis >= 0) {
    // "::" must stand for at least one group.
    return std::nullopt;
  }
  return addr;
}

bool isIPv4Mapped(const IPv6& addr) {
  return std::all_of(addr.begin(), addr.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
         addr[10] == 0xff && addr[11] == 0xff;
}

std::string formatIPv4(const IPv4& addr) {
  return fmt::format("{}.{}.{}.{}", addr[0], addr[1], addr[2], addr[3]);
}

std::string formatIPv6(const IPv6& addr) {
  std::array<unsigned, 8> groups{};
  for (std::size_t g = 0; g < groups.size(); ++g) groups[g] = addr[2 * g] << 8 | addr[2 * g + 1];
  std::size_t runStart = groups.size();
  // Starting at 1 with a strict greater-than keeps single zero groups and, on a tie, the first
  // run: 0:0 at groups 2-3 beats 0:0 at groups 5-6.
  std::size_t runLength = 1;  // only runs of two or more groups are shortened
  for (std::size_t g = 0; g < groups.size();) {
    std::size_t end = g;
    while (end < groups.size() && groups[end] == 0) ++end;
    if (end - g > runLength) {
      runStart = g;
      runLength = end - g;
    }
    g = end == g ? g + 1 : end;
  }
  std::string out;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (g == runStart) {
      out += "::";
      g += runLength - 1;
      continue;
    }
    // After "::" the output already ends with a colon, so no separator is added; the first group
    // gets none either.
    if (!out.empty() && !out.ends_with(':')) out += ':';
    out += fmt::format("{:x}", groups[g]);
  }
  return out;
}

}  // namespace zorv::text
