#include "core/remoteweb/config.hpp"

#include <algorithm>
#include <cctype>

#include "base/text/ip.hpp"
#include "core/webframes/origin_url.hpp"

namespace zorv::remoteweb {

namespace {

constexpr std::size_t kMaxOrigins = 16;

struct hostPort {
  std::string host;
  std::string port;
};

// "host:port", or "[v6]:port".
std::optional<hostPort> splitAddress(std::string_view address) {
  if (address.starts_with('[')) {
    const auto close = address.find(']');
    if (close == std::string_view::npos || address.substr(close + 1, 1) != ":") return std::nullopt;
    return hostPort{std::string(address.substr(1, close - 1)), std::string(address.substr(close + 2))};
  }
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos || address.substr(0, colon).find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  return hostPort{std::string(address.substr(0, colon)), std::string(address.substr(colon + 1))};
}

// Decimal without sign or leading zero, from 1024 to 65535.
bool unprivilegedPort(std::string_view port) {
  if (port.empty() || port.size() > 5 || port.front() == '0') return false;
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  const int value = std::stoi(std::string(port));
  return value >= 1024 && value <= 65535;
}

bool equalFoldingCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool ldhCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// A URL's host ending in a number is an IPv4 address to a browser (1.2.3
// reads as 1.2.0.3), never a name.
bool numericLabel(std::string_view label) {
  if (label.starts_with("0x") || label.starts_with("0X")) {
    return std::all_of(label.begin() + 2, label.end(),
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
  }
  return std::all_of(label.begin(), label.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Labels of 1 to 63 letters, digits and inner hyphens, 253 bytes at most:
// names a browser sends as they are and a certificate can carry. Punycode
// is such a name; raw non-ASCII is not.
bool ldhName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::string_view label;
  for (std::size_t at = 0; at <= host.size();) {
    const std::size_t dot = std::min(host.find('.', at), host.size());
    label = host.substr(at, dot - at);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-' ||
        !std::all_of(label.begin(), label.end(), ldhCharacter)) {
      return false;
    }
    at = dot + 1;
  }
  return !numericLabel(label);
}

bool urlHost(const webframes::OriginUrl& url) {
  if (url.bracketed) return text::parseIPv6(url.hostname).has_value();
  return text::parseIPv4(url.hostname) || ldhName(url.hostname);
}

// The authority of an exact HTTPS origin on the listener's port; nullopt
// for anything else. Case is judged apart.
std::optional<std::string> exactAuthority(std::string_view origin, std::string_view port) {
  constexpr std::string_view kScheme = "https://";
  auto url = webframes::readOriginUrl(origin);
  if (!url || url->scheme != "https" || !origin.starts_with(kScheme) || !url->port || *url->port != port) {
    return std::nullopt;
  }
  if (url->hostname.find_first_of("*%\\\r\n") != std::string::npos) return std::nullopt;
  if (!urlHost(*url)) return std::nullopt;
  const std::string raw(origin.substr(kScheme.size()));
  const std::string host = url->bracketed ? "[" + url->hostname + "]" : url->hostname;
  if (!equalFoldingCase(raw, host + ":" + std::string(port))) return std::nullopt;
  return raw;
}

// A browser writes an IPv6 host in one text only (RFC 5952), the text an
// Origin header then carries: any other spelling of the address would be
// enrolled and never seen again.
bool canonicalIPv6(std::string_view authority) {
  if (!authority.starts_with('[')) return true;
  const std::string host = authorityHost(authority);
  const auto address = text::parseIPv6(host);
  return address && text::formatIPv6(*address) == host;
}

Result<std::set<std::string>> authorities(json::Int formatVersion, std::string_view address,
                                          const std::vector<std::string>& origins) {
  const auto split = splitAddress(address);
  const bool literal = split && (text::parseIPv4(split->host) || text::parseIPv6(split->host));
  if (formatVersion != 1 || !literal || !unprivilegedPort(split->port) || origins.empty() ||
      origins.size() > kMaxOrigins) {
    return fail(
        "remote Web requires schema 1, literal bind IP, unprivileged port and explicit HTTPS origins");
  }
  std::vector<std::string> raw;
  for (std::size_t i = 0; i < origins.size(); ++i) {
    auto authority = exactAuthority(origins[i], split->port);
    if (!authority || std::find(origins.begin(), origins.begin() + static_cast<std::ptrdiff_t>(i),
                                origins[i]) != origins.begin() + static_cast<std::ptrdiff_t>(i)) {
      return fail("unique exact HTTPS origins on the remote Web listener port required");
    }
    raw.push_back(std::move(*authority));
  }
  for (const auto& a : raw) {
    if (std::any_of(a.begin(), a.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
      return fail("canonical lowercase remote Web origin required");
    }
  }
  for (const auto& a : raw) {
    if (!canonicalIPv6(a)) return fail("canonical IPv6 remote Web origin required");
  }
  return std::set<std::string>(raw.begin(), raw.end());
}

}  // namespace

Result<std::set<std::string>> Authorities(const Config& config) {
  return authorities(config.formatVersion, config.address, config.origins);
}

Status Validate(const Setup& setup) {
  ZORV_TRY(authorities(setup.formatVersion, setup.address, setup.origins));
  return ok();
}

std::string authorityHost(std::string_view authority) {
  std::string_view host = authority.substr(0, authority.rfind(':'));
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return std::string(host);
}

}  // namespace zorv::remoteweb
