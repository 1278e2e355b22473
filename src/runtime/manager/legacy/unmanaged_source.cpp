/*
 * Checks a declared record of an unmanaged Compose deployment, then reads docker inspect output of
 * the original containers to derive the inputs a migration needs. validate() runs the identity,
 * inventory and file checks in that order and stops at the first failure. matches() also requires
 * validate() to pass before it compares fields. legacyMySQLURL inspects the api and mysql
 * containers through reviewedMigrationContainer, reads the API's JWT_SECRET and DATABASE_URL with
 * envValues, and rewrites the URL host to MySQL's single address on a network the two containers
 * share. gatewayPKIMount and originalAPISecret take an already inspected container and pull one
 * mount source or one environment value out of it.
 */
#include "runtime/manager/legacy/unmanaged_source.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <tuple>

#include "base/crypto/random.hpp"
#include "base/text/paths.hpp"
#include "base/text/url.hpp"

namespace zorv::manager {

namespace {

constexpr std::string_view kSourceKind = "zorv-unmanaged-compose-source";
// The only role names a record may use; kCoreRoles must all be present and the two camera roles
// are optional.
constexpr std::array<std::string_view, 6> kRoles = {"web",   "api",        "gateway",
                                                    "mysql", "camera-app", "camera-mediamtx"};
constexpr std::array<std::string_view, 4> kCoreRoles = {"web", "api", "gateway", "mysql"};
// A runtime root may not equal, lie inside, or contain any of these locations.
constexpr std::array<std::string_view, 10> kProtected = {"/proc",
                                                         "/sys",
                                                         "/dev",
                                                         "/run",
                                                         "/etc",
                                                         "/usr",
                                                         "/var/lib/docker",
                                                         "/var/lib/zorv-runtime-manager",
                                                         "/var/lib/zorv-runtime/project",
                                                         "/opt/zorv-runtime/releases"};

bool hasLineBreakOrNul(std::string_view s) {
  // The explicit length of 3 keeps the NUL in the set; built from a plain char pointer, the view
  // would end at the first NUL and be empty.
  return s.find_first_of(std::string_view("\0\r\n", 3)) != s.npos;
}

bool fullId(std::string_view id) { return id.size() == 64 && sha256Pattern.matches(id); }

// Drops the 7-character "sha256:" prefix and requires the rest to be a full 64-hex id.
bool imageDigest(std::string_view image) { return image.starts_with("sha256:") && fullId(image.substr(7)); }

// Compares whole path components. "/run/x" overlaps "/run" and "/" never appears here, but
// "/runtime" does not overlap "/run" because the character after the shared prefix must be '/'.
bool overlaps(std::string_view root, std::string_view location) {
  auto below = [](std::string_view inner, std::string_view outer) {
    return inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/';
  };
  return root == location || below(root, location) || below(location, root);
}

bool cleanDeploymentPath(std::string_view path) {
  // Only ".env", "compose.yaml" or paths under releases/ are accepted, and only in their own
  // text::clean form: relative, with no backslash, line break or NUL.
  return (path == ".env" || path == "compose.yaml" || path.starts_with("releases/")) &&
         text::clean(path) == path && !path.starts_with("/") && path.find('\\') == path.npos &&
         !hasLineBreakOrNul(path);
}

Status validateIdentity(const UnmanagedComposeSource& s) {
  // Needs format version 1, the exact kind string, pattern-checked ids, and a protocol version of
  // 1 to 32 characters on a single line.
  if (s.formatVersion != 1 || s.kind != kSourceKind || !identifierPattern.matches(s.projectId) ||
      !identifierPattern.matches(s.profileId) || !identifierPattern.matches(s.buildId) ||
      !identifierPattern.matches(s.composeProject) || s.protocolVersion.empty() ||
      s.protocolVersion.size() > 32 || hasLineBreakOrNul(s.protocolVersion)) {
    return fail("explicit unmanaged Compose identity/build/protocol required");
  }
  const std::string& root = s.runtimeRoot;
  if (!root.starts_with("/") || text::clean(root) != root || root == "/" || root.find('\\') != root.npos ||
      hasLineBreakOrNul(root)) {
    return fail("canonical reviewed unmanaged Compose root required");
  }
  for (std::string_view location : kProtected) {
    if (overlaps(root, location))
      return fail("unmanaged Compose root overlaps protected or volatile system state");
  }
  return ok();
}

Status validateInventory(const UnmanagedComposeSource& s) {
  // Together with the core-role loop below and the unique keys of the map, this allows only two
  // shapes: exactly the four core roles, or all six roles.
  if ((s.containers.size() != 4 && s.containers.size() != 6) ||
      s.imageReferences.size() != s.containers.size()) {
    return fail("complete unmanaged core and optional camera pair required");
  }
  std::vector<std::string_view> seen;
  for (const auto& [role, pin] : s.containers) {
    auto reference = s.imageReferences.find(role);
    // Container ids must also be distinct across roles. For example, web and api pinned to the
    // same id fail here.
    if (std::ranges::find(kRoles, role) == kRoles.end() || !fullId(pin.id) || !imageDigest(pin.image) ||
        std::ranges::find(seen, pin.id) != seen.end() || reference == s.imageReferences.end() ||
        !imageReferencePattern.matches(reference->second)) {
      return fail("exact unmanaged container/image/reference inventory required");
    }
    seen.push_back(pin.id);
  }
  for (std::string_view role : kCoreRoles) {
    auto pin = s.containers.find(std::string(role));
    if (pin == s.containers.end() || pin->second.id.empty()) return fail("unmanaged core service is missing");
  }
  return ok();
}

Status validateFiles(const UnmanagedComposeSource& s) {
  auto env = s.deploymentFiles.find(".env");
  // The camera roles must both be present or both be absent. There must be 2 to 128 files,
  // including .env with a non-empty digest and compose.yaml.
  if (s.containers.contains("camera-app") != s.containers.contains("camera-mediamtx") ||
      s.deploymentFiles.size() < 2 || s.deploymentFiles.size() > 128 || env == s.deploymentFiles.end() ||
      env->second.empty() || !s.deploymentFiles.contains("compose.yaml")) {
    return fail("reviewed unmanaged deployment files and complete camera pair required");
  }
  for (const auto& [path, digest] : s.deploymentFiles) {
    if (!cleanDeploymentPath(path) || !fullId(digest))
      return fail("exact unmanaged deployment leaf/hash required");
  }
  if (s.transientDirectories.size() > 2)
    return fail("bounded known unmanaged transient directories required");
  // The first name is compared against an empty view, so an empty name fails. Requiring each name
  // to be strictly greater than the last rejects both duplicates and unsorted lists.
  std::string_view previous;
  for (const std::string& name : s.transientDirectories) {
    if (!legacyTransientDirectories.contains(name) || name <= previous) {
      return fail("exact sorted unmanaged transient directories required");
    }
    previous = name;
  }
  return ok();
}

// The entries of `env` named `name`, values only.
std::vector<std::string_view> envValues(const migrationContainer& c, std::string_view name) {
  // Only entries of the form name=value match, so JWT_SECRET_FILE=x is not a JWT_SECRET. Every
  // match is returned so callers can reject duplicates. The views point into c's strings, so c
  // must outlive them.
  std::vector<std::string_view> values;
  if (!c.Config.Env) return values;
  for (const std::string& entry : *c.Config.Env) {
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      values.push_back(std::string_view(entry).substr(name.size() + 1));
    }
  }
  return values;
}

std::span<const std::uint8_t> bytesOf(std::string_view s) {
  // A view over the same characters with no copy, valid only as long as s is.
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

bool equalFold(std::string_view a, std::string_view b) {
  // ASCII-only case folding; ranges::equal also returns false when the lengths differ.
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; };
    return lower(x) == lower(y);
  });
}

bool usableAddress(const std::string& address) {
  std::array<unsigned char, 16> raw{};
  std::size_t size = 0;
  if (inet_pton(AF_INET, address.c_str(), raw.data()) == 1) {
    size = 4;
  } else if (inet_pton(AF_INET6, address.c_str(), raw.data()) == 1) {
    size = 16;
  } else {
    return false;
  }
  return std::any_of(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(size),
                     [](unsigned char b) { return b != 0; });
}

bool designates(std::string_view host, const migrationContainer& mysql, const migrationNetwork& network) {
  // Docker reports container names with a leading '/', which is stripped before the
  // case-insensitive comparison.
  std::string_view name = mysql.Name;
  if (name.starts_with("/")) name.remove_prefix(1);
  // IP addresses must match exactly. An empty GlobalIPv6Address is skipped so it cannot match by
  // accident.
  if (equalFold(host, name) || host == network.IPAddress ||
      (!network.GlobalIPv6Address.empty() && host == network.GlobalIPv6Address)) {
    return true;
  }
  if (!network.Aliases) return false;
  return std::ranges::any_of(*network.Aliases, [&](const std::string& a) { return equalFold(host, a); });
}

// The addresses the URL's host names for the MySQL container on the
// networks it shares with the API.
Result<std::vector<std::string>> sharedAddresses(std::string_view host, const migrationContainer& api,
                                                 const migrationContainer& mysql) {
  std::vector<std::string> taken;
  // If either container has no network map, the result is empty, and legacyMySQLURL then rejects
  // the URL because it needs exactly one address.
  if (!mysql.NetworkSettings.Networks || !api.NetworkSettings.Networks) return taken;
  for (const auto& [name, network] : *mysql.NetworkSettings.Networks) {
    if (!api.NetworkSettings.Networks->contains(name) || !designates(host, mysql, network)) continue;
    // The IPv4 address is used when present; otherwise the global IPv6 address. One unusable
    // address on any matching network fails the whole call.
    std::string address = network.IPAddress.empty() ? network.GlobalIPv6Address : network.IPAddress;
    if (!usableAddress(address)) return fail("source database network address invalid");
    taken.push_back(std::move(address));
  }
  return taken;
}

Status checkSourceQuery(const text::URL& url) {
  auto query = text::parseQuery(url.rawQuery);
  if (!query) return fail("invalid original database source query");
  // Allows no query at all or exactly "tls=true". For example, "tls=false" or "tls=true&x=1"
  // fails.
  if (query->size() > 1 ||
      (query->size() == 1 && ((*query)[0].first != "tls" || (*query)[0].second != "true"))) {
    return fail("only verified optional source TLS is supported");
  }
  return ok();
}

}  // namespace

Status UnmanagedComposeSource::validate() const {
  ZORV_TRY(validateIdentity(*this));
  ZORV_TRY(validateInventory(*this));
  return validateFiles(*this);
}

bool UnmanagedComposeSource::matches(std::string_view project, std::string_view profile,
                                     std::string_view build, std::string_view protocol,
                                     const std::map<std::string, LegacyPin>& pins,
                                     std::string_view compose) const {
  // A record that fails validation never matches, even when every field is equal.
  return validate().has_value() && projectId == project && profileId == profile && buildId == build &&
         protocolVersion == protocol && composeProject == compose && containers == pins;
}

Result<migrationContainer> reviewedMigrationContainer(const Context& ctx, std::string_view id,
                                                      std::string_view image, std::string_view service,
                                                      const containerInspector& inspect,
                                                      const LegacyPolicy& policy) {
  // A missing inspector is folded into the same failure as an inspection that did not succeed.
  Result<std::string> raw = inspect ? inspect(ctx, id) : fail("no inspector");
  if (!raw) return fail("reviewed migration source container inspection unavailable");
  std::vector<migrationContainer> list;
  // The size limit is checked before decoding, and the JSON must be a list with exactly one
  // container.
  if (raw->size() > kContainerInspectionLimit ||
      !json::decodePlain(*raw, list, json::PlainOptions().onlySpaceAfter("trailing content")) ||
      list.size() != 1) {
    return fail("invalid bounded source container inspection");
  }
  migrationContainer c = std::move(list.front());
  auto label = [&](const std::string& key) -> std::optional<std::string_view> {
    if (!c.Config.Labels) return std::nullopt;
    auto it = c.Config.Labels->find(key);
    if (it == c.Config.Labels->end()) return std::nullopt;
    return it->second;
  };
  // A missing label yields nullopt, which compares unequal to any value, so an unlabelled
  // container fails this check.
  if (c.ID != id || c.Image != image || label("com.docker.compose.project") != policy.composeProject ||
      label("com.docker.compose.service") != service || c.State.Dead || c.State.OOMKilled ||
      c.State.Restarting) {
    return fail("reviewed migration source identity changed");
  }
  if (c.Mounts) {
    // Sorting mounts and aliases makes the returned record independent of the order in which
    // inspect reported them.
    std::ranges::sort(*c.Mounts, {},
                      [](const migrationMount& m) { return std::tie(m.Destination, m.Type, m.Source); });
  }
  if (c.NetworkSettings.Networks) {
    for (auto& [name, network] : *c.NetworkSettings.Networks) {
      if (network.Aliases) std::ranges::sort(*network.Aliases);
    }
  }
  return c;
}

Result<std::string> legacyMySQLURL(const Context& ctx, std::string_view mysqlId, std::string_view mysqlImage,
                                   std::string_view expectedSecret, const containerInspector& inspect,
                                   const LegacyPolicy& policy) {
  if (!fullId(mysqlId) || !imageDigest(mysqlImage) || expectedSecret.size() < 32) {
    return fail("reviewed MySQL container/image and authentication secret required");
  }
  auto apiPin = policy.containers.find("api");
  if (apiPin == policy.containers.end()) return fail("reviewed migration source identity changed");
  // An api inspection failure is returned as-is, while any mysql failure below is reported as not
  // running.
  migrationContainer api = ZORV_TRY(
      reviewedMigrationContainer(ctx, apiPin->second.id, apiPin->second.image, "api", inspect, policy));
  auto mysql = reviewedMigrationContainer(ctx, mysqlId, mysqlImage, "mysql", inspect, policy);
  if (!mysql || !mysql->State.Running || mysql->State.Status != "running") {
    return fail("reviewed MySQL source is not running");
  }
  auto secrets = envValues(api, "JWT_SECRET");
  // There must be exactly one non-empty secret of at most 8192 characters, compared in constant
  // time against the enrolled one.
  if (secrets.size() != 1 || secrets[0].empty() || secrets[0].size() > 8192 ||
      !crypto::constantTimeEqual(bytesOf(secrets[0]), bytesOf(expectedSecret))) {
    return fail("enrolled authentication secret differs from original API");
  }
  auto urls = envValues(api, "DATABASE_URL");
  if (urls.size() != 1 || urls[0].empty() || urls[0].size() > 8192) {
    return fail("reviewed API source environment is missing or ambiguous");
  }
  auto url = text::parseURL(urls[0]);
  // The URL must use the mysql scheme, carry user info, have a host, no fragment, a single
  // identifier as its path, and either no port or port 3306.
  if (!url || url->scheme != "mysql" || !url->rawUserInfo || url->host.empty() || url->hasFragment ||
      !url->opaque.empty() || !url->path.starts_with("/") ||
      !identifierPattern.matches(std::string_view(url->path).substr(1)) ||
      (!url->port.empty() && url->port != "3306")) {
    return fail("original API must use the reviewed internal MySQL source");
  }
  ZORV_TRY(checkSourceQuery(*url));
  std::vector<std::string> taken = ZORV_TRY(sharedAddresses(url->host, api, *mysql));
  // If two shared networks both name the MySQL container, this fails even when their addresses
  // differ.
  if (taken.size() != 1) {
    return fail("original API database host does not uniquely identify reviewed MySQL on a shared network");
  }
  std::string host = taken[0].find(':') != std::string::npos ? "[" + taken[0] + "]" : taken[0];
  std::string out = url->scheme + "://" + *url->rawUserInfo + "@" + host + ":3306" + url->rawPath;
  if (url->hasQuery) out += "?" + url->rawQuery;
  return out;
}

Result<std::string> gatewayPKIMount(const migrationContainer& gateway) {
  auto dirs = envValues(gateway, "OPCUA_PKI_DIR");
  if (dirs.size() != 1 || !dirs[0].starts_with("/") || text::clean(dirs[0]) != dirs[0] || dirs[0] == "/") {
    return fail("explicit original gateway PKI directory required");
  }
  const std::string dir(dirs[0]);
  std::string source;
  int count = 0;
  if (!gateway.Mounts) return fail("unambiguous persistent gateway PKI source required");
  // Any mount below the PKI directory fails at once. For example, dir "/pki" with a mount at
  // "/pki/own" is rejected even when "/pki" is also mounted.
  for (const migrationMount& m : *gateway.Mounts) {
    if (m.Destination.size() > dir.size() && m.Destination.starts_with(dir) &&
        m.Destination[dir.size()] == '/') {
      return fail("nested gateway PKI mounts require explicit migration review");
    }
    if (m.Destination != dir) continue;
    if ((m.Type != "volume" && m.Type != "bind") || !m.Source.starts_with("/") ||
        text::clean(m.Source) != m.Source || m.Source == "/") {
      return fail("reviewed persistent gateway PKI mount required");
    }
    ++count;
    source = m.Source;
  }
  // Zero or several mounts at exactly the directory both fail; only a single volume or bind source
  // is returned.
  if (count != 1) return fail("unambiguous persistent gateway PKI source required");
  return source;
}

Result<std::string> originalAPISecret(const migrationContainer& api) {
  auto secrets = envValues(api, "JWT_SECRET");
  // This path bounds the secret at 32 to 4096 characters on one line, unlike the 8192 limit in
  // legacyMySQLURL.
  if (secrets.size() != 1 || secrets[0].size() < 32 || secrets[0].size() > 4096 ||
      hasLineBreakOrNul(secrets[0])) {
    return fail("bounded unique original API authentication secret required");
  }
  return std::string(secrets[0]);
}

}  // namespace zorv::manager
