/*
 * Turns a policy text into canonical origin strings. Parse bounds the text size and the entry
 * count, then passes each white-space separated entry to canonicalOrigin. canonicalOrigin reads
 * the entry with readOriginUrl, canonicalises the host through canonicalHost (bracketed IPv6,
 * dotted IPv4 or a checked name) and appends the port only when it is not the scheme's default.
 * One failing entry refuses the whole text; equal canonical strings are kept once, in first-seen
 * order.
 */
#include "core/webframes/policy.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/text/ip.hpp"
#include "base/text/numbers.hpp"
#include "base/text/unicode.hpp"
#include "core/webframes/origin_url.hpp"

namespace zorv::webframes {
namespace {

constexpr std::size_t kMaxPolicyBytes = 8192;
constexpr std::size_t kMaxOrigins = 32;
// DNS limits: 253 bytes for the whole name, 63 for each label.
constexpr std::size_t kMaxHostnameBytes = 253;
constexpr std::size_t kMaxLabelBytes = 63;

// Only lower-case letters are accepted, which relies on readOriginUrl having lower-cased the name;
// underscores and non-ASCII bytes fail.
bool validLabel(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabelBytes || label.front() == '-' || label.back() == '-')
    return false;
  return std::all_of(label.begin(), label.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// A host name whose last label reads as a number (decimal, 0x, 0o, 0b or a
// leading 0, however large) would be taken for an IPv4 address by some
// readers.
Status checkHostname(std::string_view name) {
  if (name.size() > kMaxHostnameBytes) return fail("frame hostname exceeds its bound");
  std::string_view last;
  // Splitting at each dot makes "a..example", ".a" and "a." produce an empty label that fails;
  // last ends as the final label.
  for (std::string_view rest = name;;) {
    std::size_t dot = rest.find('.');
    last = rest.substr(0, dot);
    if (!validLabel(last)) return fail("invalid frame hostname");
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  auto number = text::parseFlagUint(last);
  // A parse that succeeds or fails only on range both mean the label reads as a number, so "a.010"
  // and "example.99999999999999999999999" are refused while "a.0x" passes.
  if (number || number.error() == text::NumberError::range) return fail("ambiguous frame IP address");
  return ok();
}

// The host as it appears in the canonical origin.
Result<std::string> canonicalHost(const OriginUrl& url) {
  const std::string& name = url.hostname;
  if (url.bracketed) {
    auto v6 = text::parseIPv6(name);
    if (!v6) return fail("invalid IPv6 frame origin");
    if (text::isIPv4Mapped(*v6)) return fail("scoped frame IP addresses are not permitted");
    // The address is re-formatted, so "2001:DB8:0:0:0:0:0:1" becomes "[2001:db8::1]".
    return fmt::format("[{}]", text::formatIPv6(*v6));
  }
  if (auto v4 = text::parseIPv4(name)) return text::formatIPv4(*v4);
  ZORV_TRY(checkHostname(name));
  return name;
}

Result<std::string> canonicalOrigin(std::string_view entry) {
  auto url = readOriginUrl(entry);
  if (!url) return fail("exact HTTP or HTTPS frame origins required");
  std::string host = ZORV_TRY(canonicalHost(*url));
  std::string origin = fmt::format("{}://{}", url->scheme, host);
  if (url->port) {
    // Leading zeros parse away: "0443" gives 443, which is then dropped as the HTTPS default.
    auto port = text::parseUnsignedDecimal(*url->port, 16);
    if (!port || *port == 0) return fail("invalid frame origin port");
    bool defaultPort = (url->scheme == "https" && *port == 443) || (url->scheme == "http" && *port == 80);
    // Written from the number, so ":008080" becomes ":8080".
    if (!defaultPort) origin += fmt::format(":{}", *port);
  }
  return origin;
}

}  // namespace

Result<std::vector<std::string>> Parse(std::string_view policy) {
  if (policy.size() > kMaxPolicyBytes) return fail("frame origin policy exceeds its bound");
  auto entries = text::splitSpace(policy);
  // Entries are counted before duplicates are removed.
  if (entries.size() > kMaxOrigins) return fail("too many frame origins");
  std::vector<std::string> origins;
  for (std::string_view entry : entries) {
    std::string origin = ZORV_TRY(canonicalOrigin(entry));
    // A linear search, bounded by the 32 entries allowed.
    if (std::find(origins.begin(), origins.end(), origin) == origins.end())
      origins.push_back(std::move(origin));
  }
  return origins;
}

}  // namespace zorv::webframes
