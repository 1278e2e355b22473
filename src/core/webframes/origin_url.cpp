/*
 * Reads one policy entry as an exact HTTP or HTTPS origin and splits it into scheme, host name,
 * bracket flag and optional port. readOriginUrl refuses oversize entries and refused characters,
 * checks the scheme and the "//", then hands the bare host to splitHost. splitHost separates a
 * bracketed or plain name from its digits-only port. Names are only lower-cased here; policy.cpp
 * checks labels, IP forms and the port's range.
 */
#include "core/webframes/origin_url.hpp"

#include <algorithm>

#include "base/text/unicode.hpp"

namespace zorv::webframes {
namespace {

constexpr std::size_t kMaxEntryBytes = 512;

// The cast makes bytes of 0x80 and above compare as large values, so UTF-8 bytes pass this check
// and are left to later host checks.
bool refusedAnywhere(char c) {
  auto b = static_cast<unsigned char>(c);
  if (b < 0x20 || b == 0x7f) return true;
  // A raw string, so the backslash is one literal character in the set.
  return std::string_view(R"(*%\?#"'<>)").find(c) != std::string_view::npos;
}

bool refusedInHost(char c) { return std::string_view("{}|^`").find(c) != std::string_view::npos; }

bool allDigits(std::string_view s) {
  // An empty string fails, so a colon with nothing after it never yields a port.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Splits the host into name and port; the last ":" outside brackets starts
// the port.
std::optional<OriginUrl> splitHost(std::string_view host, OriginUrl url) {
  // Precondition: host is non-empty; readOriginUrl checks this before calling.
  if (host.front() == '[') {
    // The last "]" is taken, so "[::1]]" keeps "::1]" as the name and IPv6 parsing refuses it
    // later.
    std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':' || !allDigits(after.substr(1))) return std::nullopt;
      // The port views the caller's entry, so the entry must outlive the returned OriginUrl.
      url.port = after.substr(1);
    }
    // The name is the text between the brackets; for "[]" it is empty and is refused below.
    url.hostname = text::asciiLower(host.substr(1, close - 1));
    url.bracketed = true;
  } else if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!allDigits(host.substr(colon + 1))) return std::nullopt;
    url.port = host.substr(colon + 1);
    url.hostname = text::asciiLower(host.substr(0, colon));
  } else {
    url.hostname = text::asciiLower(host);
  }
  // Catches ":443" and "[]" as well as a bare empty host.
  if (url.hostname.empty()) return std::nullopt;
  return url;
}

}  // namespace

std::optional<OriginUrl> readOriginUrl(std::string_view entry) {
  if (entry.size() > kMaxEntryBytes || std::any_of(entry.begin(), entry.end(), refusedAnywhere)) {
    return std::nullopt;
  }
  std::size_t colon = entry.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  OriginUrl url;
  url.scheme = text::asciiLower(entry.substr(0, colon));
  if (url.scheme != "http" && url.scheme != "https") return std::nullopt;

  std::string_view rest = entry.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  std::string_view host = rest.substr(2);
  // A "/" would start a path, an "@" end user information.
  if (host.empty() || host.find_first_of("/@") != std::string_view::npos) return std::nullopt;
  if (std::any_of(host.begin(), host.end(), refusedInHost) || host.back() == ':') return std::nullopt;
  return splitHost(host, std::move(url));
}

}  // namespace zorv::webframes
