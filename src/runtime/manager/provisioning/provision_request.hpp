#pragma once

// The provisioning request: the one private document, written by whoever
// installs the device, from which every file of a first installation is
// derived. It carries only what differs between devices.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "core/remoteweb/config.hpp"

namespace zorv::manager {

inline constexpr std::size_t kProvisionRequestLimit = 1048576;
// The dedicated account the Runtime backend runs under.
inline constexpr std::string_view kBackendAccount = "zorv-runtime";

struct MySQLProvision {
  std::string runtimeUrl;
  std::string adminUrl;
  friend bool operator==(const MySQLProvision&, const MySQLProvision&) = default;
};

constexpr auto jsonFields(json::Tag<MySQLProvision>) {
  using namespace json;
  using M = MySQLProvision;
  return record<M>("MySQLProvision", field("runtimeUrl", &M::runtimeUrl), field("adminUrl", &M::adminUrl));
}

struct ProvisionRequest {
  json::Int formatVersion = 0;
  std::string projectId;
  std::string profileId;
  std::string operatorAccount;
  std::string renderer;
  json::Int port = 0;
  std::map<std::string, std::string> trustedKeys;
  std::vector<std::string> backendProtocols;
  // Absent and empty stay apart, as in the enrollment they are copied to.
  std::optional<std::vector<json::Int>> nativeProtocols;
  std::string authSecret;
  std::string backupPassphrase;
  std::optional<remoteweb::Setup> remoteWeb;
  std::optional<MySQLProvision> mysql;
};

constexpr auto jsonFields(json::Tag<ProvisionRequest>) {
  using namespace json;
  using R = ProvisionRequest;
  return record<R>(
      "ProvisionRequest", field("formatVersion", &R::formatVersion), field("projectId", &R::projectId),
      field("profileId", &R::profileId), field("operator", &R::operatorAccount),
      field("renderer", &R::renderer), field("port", &R::port), field("trustedKeys", &R::trustedKeys),
      field("backendProtocols", &R::backendProtocols), field("nativeProtocols", &R::nativeProtocols),
      field("authSecret", &R::authSecret), field("backupPassphrase", &R::backupPassphrase),
      field("remoteWeb", &R::remoteWeb, omitEmpty), field("mysql", &R::mysql, omitEmpty));
}

// Strict decoding of 1 to kProvisionRequestLimit bytes, then Validate.
Result<ProvisionRequest> DecodeProvisionRequest(std::string_view bytes);

// The request's own rules, in a fixed order; the first broken one is
// returned. Reads nothing but the request.
Status Validate(const ProvisionRequest& request);

// The remote HTTPS listener asked for at provisioning, when any, must be a
// valid one apart from the backend's loopback port.
Status validateInitialRemoteWeb(const std::optional<remoteweb::Setup>& setup, json::Int port);

// Lower-case hex SHA-256 of the compact encoding of the decoded request:
// equal content gives an equal digest whatever the file's layout.
std::string provisionRequestDigest(const ProvisionRequest& request);

}  // namespace zorv::manager
