#include "base/crypto/pem.hpp"

#include "base/encoding/encoding.hpp"

namespace zorv::crypto {
namespace {

constexpr std::string_view kBegin = "\n-----BEGIN ";
constexpr std::string_view kEnd = "\n-----END ";
constexpr std::string_view kDashes = "-----";
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string_view trimRight(std::string_view s, std::string_view chars) {
  std::size_t end = s.find_last_not_of(chars);
  return end == std::string_view::npos ? std::string_view{} : s.substr(0, end + 1);
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  std::size_t start = s.find_first_not_of(kSpace);
  if (start == std::string_view::npos) return {};
  return trimRight(s.substr(start), kSpace);
}

// One line without its break (a CR before the LF goes too) and without
// trailing spaces and tabs; and the text after the break.
std::pair<std::string_view, std::string_view> getLine(std::string_view data) {
  std::size_t i = data.find('\n');
  std::size_t next = data.size();
  if (i == std::string_view::npos) {
    i = data.size();
  } else {
    next = i + 1;
    if (i > 0 && data[i - 1] == '\r') --i;
  }
  return {trimRight(data.substr(0, i), " \t"), data.substr(next)};
}

// The body may be split into lines and indented. The last group's unused
// low bits are not checked, so they are cleared before the strict decoder
// sees them.
std::optional<std::vector<std::uint8_t>> decodeBody(std::string_view body) {
  std::string s;
  s.reserve(body.size());
  for (char c : body) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') s += c;
  }
  if (s.size() >= 4 && s.size() % 4 == 0 && s.back() == '=') {
    bool two = s[s.size() - 2] == '=';
    char& last = s[s.size() - (two ? 3 : 2)];
    std::size_t v = kAlphabet.find(last);
    if (v != std::string_view::npos) last = kAlphabet[v & (two ? 0x30 : 0x3C)];
  }
  return encoding::base64Decode(s);
}

// Header lines ("Key: value") up to the first line without a colon. False
// when the text ends first.
bool readHeaders(std::string_view& rest, PemBlock& block) {
  for (;;) {
    if (rest.empty()) return false;
    auto [line, next] = getLine(rest);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    block.headers[std::string(trimSpace(line.substr(0, colon)))] =
        std::string(trimSpace(line.substr(colon + 1)));
    rest = next;
  }
}

}  // namespace

PemDecoded pemDecode(std::string_view text) {
  std::string_view rest = text;
  for (;;) {
    if (rest.starts_with(kBegin.substr(1))) {
      rest.remove_prefix(kBegin.size() - 1);
    } else if (std::size_t at = rest.find(kBegin); at != std::string_view::npos) {
      rest.remove_prefix(at + kBegin.size());
    } else {
      return {std::nullopt, text};
    }

    auto [typeLine, afterType] = getLine(rest);
    rest = afterType;
    if (!typeLine.ends_with(kDashes)) continue;
    typeLine.remove_suffix(kDashes.size());

    PemBlock block{.type = std::string(typeLine), .headers = {}, .bytes = {}};
    if (!readHeaders(rest, block)) return {std::nullopt, text};

    // Without headers the end line may follow the type line directly.
    std::size_t endIndex = 0;
    std::size_t trailerIndex = 0;
    if (block.headers.empty() && rest.starts_with(kEnd.substr(1))) {
      trailerIndex = kEnd.size() - 1;
    } else {
      endIndex = rest.find(kEnd);
      if (endIndex == std::string_view::npos) continue;
      trailerIndex = endIndex + kEnd.size();
    }

    // The end line names the same type, closes with dashes and nothing but
    // spaces and tabs follow on it.
    std::string_view trailer = rest.substr(trailerIndex);
    std::size_t trailerLen = typeLine.size() + kDashes.size();
    if (trailer.size() < trailerLen) continue;
    std::string_view restOfEndLine = trailer.substr(trailerLen);
    trailer = trailer.substr(0, trailerLen);
    if (!trailer.starts_with(typeLine) || !trailer.ends_with(kDashes)) continue;
    if (!getLine(restOfEndLine).first.empty()) continue;

    auto bytes = decodeBody(rest.substr(0, endIndex));
    if (!bytes) continue;
    block.bytes = std::move(*bytes);
    return {std::move(block), getLine(rest.substr(endIndex + kEnd.size() - 1)).second};
  }
}

std::string pemEncode(std::string_view type, const std::vector<std::uint8_t>& bytes) {
  const std::string body = encoding::base64Encode(bytes);
  std::string out = "-----BEGIN " + std::string(type) + "-----\n";
  for (std::size_t at = 0; at < body.size(); at += 64) {
    out.append(body, at, 64);
    out += '\n';
  }
  out += "-----END " + std::string(type) + "-----\n";
  return out;
}

}  // namespace zorv::crypto
