#include "runtime/manager/provisioning/provision_request.hpp"

#include <string>

#include "core/wirepatterns/patterns.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/releases/manifest.hpp"
#include "runtime/manager/state/state_mysql.hpp"
#include "runtime/manager/sudoers_rule.hpp"
#include "runtime/manager/supervision/environment.hpp"

namespace zorv::manager {
namespace {

constexpr std::size_t kMinSecret = 32;
constexpr std::size_t kMaxSecret = 4096;
constexpr std::size_t kMaxProtocols = 16;
constexpr std::size_t kMaxProtocolName = 64;
constexpr std::size_t kMaxTrustedKeys = 32;

const wirepatterns::Pattern accountNamePattern("^[A-Za-z_][A-Za-z0-9_.-]{0,63}$");

bool singleLine(std::string_view s) { return s.find_first_of(std::string_view("\0\r\n", 3)) == s.npos; }

bool secret(std::string_view s) { return s.size() >= kMinSecret && s.size() <= kMaxSecret && singleLine(s); }

bool localAccount(std::string_view name) {
  return accountNamePattern.matches(name) && name != kBackendAccount;
}

// The derivation refuses an operator that the sudo rule cannot name only
// after the receipt and the account exist; refusing it here keeps a host
// from being half provisioned for a request that can never complete.
bool identityAndPort(const ProvisionRequest& r) {
  return r.formatVersion == 1 && identifierPattern.matches(r.projectId) &&
         identifierPattern.matches(r.profileId) && localAccount(r.operatorAccount) &&
         localAccount(r.renderer) && SudoersRule(r.operatorAccount).has_value() && r.port >= 1024 &&
         r.port <= 65535;
}

Status validateMySQL(const std::optional<MySQLProvision>& mysql) {
  if (!mysql) return ok();
  // The runtime URL becomes a backend setting and the admin URL is held to
  // the same bound: a longer one would pass here and then keep serve from
  // ever starting the installation.
  if (mysql->runtimeUrl.size() > kBackendSettingLimit || mysql->adminUrl.size() > kBackendSettingLimit) {
    return fail("unsupported backend environment setting");
  }
  const BackendEnvironment environment{{"ZORV_GO_DATABASE_URL", mysql->runtimeUrl}};
  ZORV_TRY(mysqlURLs(environment, mysql->adminUrl));
  return ok();
}

Status validateProtocols(const ProvisionRequest& r) {
  const std::size_t native = r.nativeProtocols ? r.nativeProtocols->size() : 0;
  if (r.backendProtocols.empty() || r.backendProtocols.size() > kMaxProtocols || native > kMaxProtocols) {
    return fail("supported protocol inventory required");
  }
  for (const std::string& p : r.backendProtocols) {
    if (p.empty() || p.size() > kMaxProtocolName || !singleLine(p)) return fail("invalid backend protocol");
  }
  if (r.nativeProtocols) {
    for (json::Int p : *r.nativeProtocols) {
      if (p < 1 || p > 65535) return fail("invalid native protocol");
    }
  }
  return ok();
}

// The map is walked in key byte order, so the first refusal of a request
// is the same on every run.
Status validateTrustedKeys(const std::map<std::string, std::string>& keys) {
  if (keys.empty() || keys.size() > kMaxTrustedKeys) return fail("company signing enrollment required");
  for (const auto& [id, pem] : keys) {
    if (!identifierPattern.matches(id)) return fail("invalid signing key identity");
    ZORV_TRY(publicKey(pem));
  }
  return ok();
}

}  // namespace

Result<ProvisionRequest> DecodeProvisionRequest(std::string_view bytes) {
  ProvisionRequest request;
  if (bytes.empty() || bytes.size() > kProvisionRequestLimit || !strictJSON(bytes, request)) {
    return fail("strict bounded provisioning request required");
  }
  ZORV_TRY(Validate(request));
  return request;
}

Status Validate(const ProvisionRequest& r) {
  if (!identityAndPort(r))
    return fail("explicit project/profile/operator/desktop and unprivileged port required");
  if (!secret(r.authSecret) || !secret(r.backupPassphrase)) {
    return fail("private authentication and off-device recovery secrets required");
  }
  ZORV_TRY(validateInitialRemoteWeb(r.remoteWeb, r.port));
  ZORV_TRY(validateMySQL(r.mysql));
  ZORV_TRY(validateProtocols(r));
  return validateTrustedKeys(r.trustedKeys);
}

Status validateInitialRemoteWeb(const std::optional<remoteweb::Setup>& setup, json::Int port) {
  if (!setup) return ok();
  remoteweb::Config listener;
  listener.formatVersion = setup->formatVersion;
  listener.address = setup->address;
  listener.origins = setup->origins;
  ZORV_TRY(remoteweb::Authorities(listener));
  const std::string_view address = setup->address;
  if (address.substr(address.rfind(':') + 1) == std::to_string(port)) {
    return fail("remote HTTPS and local control ports must be distinct");
  }
  return ok();
}

std::string provisionRequestDigest(const ProvisionRequest& request) {
  return manifestDigest(json::encode(request));
}

}  // namespace zorv::manager
