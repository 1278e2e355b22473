#include "core/remoteweb/config.hpp"

#include <algorithm>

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

// The authority of an exact HTTPS origin on the listener's port; nullopt
// for anything else. Case is judged apart.
std::optional<std::string> exactAuthority(std::string_view origin, std::string_view port) {
  constexpr std::string_view kScheme = "https://";
  auto url = webframes::readOriginUrl(origin);
  if (!url || url->scheme != "https" || !origin.starts_with(kScheme) || !url->port || *url->port != port) {
    return std::nullopt;
  }
  if (url->hostname.find_first_of("*%\\\r\n") != std::string::npos) return std::nullopt;
  const std::string raw(origin.substr(kScheme.size()));
  const std::string host = url->bracketed ? "[" + url->hostname + "]" : url->hostname;
  if (!equalFoldingCase(raw, host + ":" + std::string(port))) return std::nullopt;
  return raw;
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
