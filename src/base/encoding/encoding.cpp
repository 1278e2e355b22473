/*
 * Converts byte strings to and from base64 (standard and URL alphabets, padded or not), lower-case
 * hex and UUID text. Every base64 decoder ends in decode64, which reads a 256-entry reverse table
 * that each public function builds once from its alphabet. The padded forms first require a length
 * that is a multiple of four and strip trailing "=". Decoders refuse rather than repair, so each
 * form accepts one text per byte string. base64RefusalOffset is consulted only afterwards, to name
 * where a standard padded text went wrong, and the UUID checks share hyphenatedUuid for the
 * 8-4-4-4-12 layout.
 */
#include "base/encoding/encoding.hpp"

#include <uuid/uuid.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace zorv::encoding {
namespace {

constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Packs each three bytes into a 24-bit value and emits four 6-bit indices from the top down. A
// tail of one or two bytes yields two or three characters, then two or one "=" when pad is set.
// For example "f" (0x66) gives v = 0x660000, indices 25 and 32, "Zg", then "==".
std::string encode64(std::span<const std::uint8_t> data, std::string_view alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups: four characters for each started group of three bytes.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = data.size() - i;
  if (rest == 0) return out;
  std::uint32_t v = std::uint32_t{data[i]} << 16;
  if (rest == 2) v |= std::uint32_t{data[i + 1]} << 8;
  out += alphabet[(v >> 18) & 63];
  out += alphabet[(v >> 12) & 63];
  if (rest == 2) out += alphabet[(v >> 6) & 63];
  if (pad) out.append(3 - rest, '=');
  return out;
}

// Every byte outside the alphabet, "=" included, maps to -1, which the decoders treat as a
// refusal; the unsigned char cast keeps bytes above 0x7F from indexing below zero.
std::array<std::int8_t, 256> reverseOf(std::string_view alphabet) {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}

// Decodes unpadded groups; a final group of one character, or one whose
// unused low bits are not zero, is refused so that each byte string has
// exactly one text form.
std::optional<std::vector<std::uint8_t>> decode64(std::string_view text,
                                                  const std::array<std::int8_t, 256>& table) {
  // A single leftover character holds only 6 bits, less than one byte, so no encoder writes it.
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    std::int8_t v = table[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // acc never holds more than 12 bits, because after each emitted byte it is masked down to the
    // 0, 2 or 4 bits not yet used.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // Whatever is left here is the low bits of the last character, which must be zero: "Zh" leaves
  // 0001 (h is 33) and is refused, while "Zg" leaves 0000.
  if (acc != 0) return std::nullopt;
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool allHex(std::string_view s) {
  for (char c : s) {
    if (hexValue(c) < 0) return false;
  }
  return true;
}

bool hyphenatedUuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool hyphenPlace = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphenPlace ? s[i] != '-' : hexValue(s[i]) < 0) return false;
  }
  return true;
}

// Only s is folded to lower case, so prefix must be passed in lower case.
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// The offset Go-style base64 refusals name: the first byte that no valid
// text can have where it stands, or the length of a text cut short. Only
// asked for a text that the strict decoder refused.
std::size_t base64RefusalOffset(std::string_view s) {
  auto isData = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  };
  auto value = [](char c) -> unsigned {
    if (c >= 'A' && c <= 'Z') return static_cast<unsigned>(c - 'A');
    if (c >= 'a' && c <= 'z') return static_cast<unsigned>(c - 'a' + 26);
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0' + 52);
    return c == '+' ? 62u : 63u;
  };
  // Example: "Zh==" reaches the padding branch at j = 2, finds the second "=", and its group ends
  // at 4, the size. It then checks h (33), and 33 & 0x0F is 1, so the offset is 1.
  for (std::size_t q = 0; q < s.size(); q += 4) {
    for (std::size_t j = 0; j < 4; ++j) {
      std::size_t at = q + j;
      if (at >= s.size()) return s.size();
      char c = s[at];
      if (isData(c)) continue;
      // A group needs two data characters to carry one byte, so "=" in either of its first two
      // places is refused at once.
      if (c != '=' || j < 2) return at;
      // Padding: one "=" after three data bytes, two after two.
      if (j == 2) {
        if (at + 1 >= s.size()) return s.size();
        if (s[at + 1] != '=') return at + 1;
      }
      std::size_t end = q + 4;
      // Padding must close the text, so a group after a padded one is named at its first byte.
      if (end < s.size()) return end;
      // The last data byte must carry no bits beyond the decoded bytes.
      std::size_t last = q + j - 1;
      unsigned stray = j == 2 ? 0x0F : 0x03;
      if ((value(s[last]) & stray) != 0) return last;
      return s.size();
    }
  }
  return s.size();
}

std::optional<std::vector<std::uint8_t>> decodePadded64(std::string_view text,
                                                        const std::array<std::int8_t, 256>& table) {
  // At most two trailing "=" are dropped. Any other "=" then fails decode64's table lookup, so
  // "Z===" and "Zg==Zg==" are refused.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  return decode64(text.substr(0, text.size() - pad), table);
}

}  // namespace

std::string base64Encode(std::span<const std::uint8_t> data) { return encode64(data, kStdAlphabet, true); }

std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text) {
  // The static local is built on the first call, once even across threads, and reused afterwards.
  static const auto table = reverseOf(kStdAlphabet);
  return decodePadded64(text, table);
}

std::optional<std::vector<std::uint8_t>> base64RawDecode(std::string_view text) {
  static const auto table = reverseOf(kStdAlphabet);
  return decode64(text, table);
}

std::optional<std::vector<std::uint8_t>> base64UrlDecode(std::string_view text) {
  static const auto table = reverseOf(kUrlAlphabet);
  return decodePadded64(text, table);
}

// The offset follows the standard padded rules of base64Decode; URL characters count as illegal
// bytes.
Error base64Refusal(std::string_view s) {
  return Error::msg("illegal base64 data at input byte " + std::to_string(base64RefusalOffset(s)));
}

std::string base64RawUrlEncode(std::span<const std::uint8_t> data) {
  return encode64(data, kUrlAlphabet, false);
}

std::optional<std::vector<std::uint8_t>> base64RawUrlDecode(std::string_view text) {
  static const auto table = reverseOf(kUrlAlphabet);
  return decode64(text, table);
}

// Writes the high nibble first, two lower-case digits per byte.
std::string hexEncode(std::span<const std::uint8_t> data) {
  static constexpr std::string_view digits = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> hexDecode(std::string_view text) {
  // An odd count cannot fill whole bytes.
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hexValue(text[i]);
    int lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

// uuid_unparse_lower writes 36 characters plus a terminating NUL, hence the 37-byte buffer and the
// explicit length 36.
std::string newUuid() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

// The 32-digit form is tried first. Braces count only around exactly 36 characters, and after
// "urn:uuid:" only the bare hyphenated form passes, so nested wrappings fail.
bool isUuidText(std::string_view s) {
  if (s.size() == 32) return allHex(s);
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') return hyphenatedUuid(s.substr(1, 36));
  if (startsWithNoCase(s, "urn:uuid:")) return hyphenatedUuid(s.substr(9));
  return hyphenatedUuid(s);
}

bool isCanonicalUuid(std::string_view s) {
  // hyphenatedUuid accepts either case, so upper-case A to F must be refused here.
  return hyphenatedUuid(s) && std::none_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'F'; });
}

}  // namespace zorv::encoding
